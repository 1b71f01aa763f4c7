#!/usr/bin/env python3
"""The board test's checker against small made-up boots: a sound run passes,
and each fault the board test exists to catch fails the check that names it.
Run by scripts/test-board before it boots anything."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_board as cb  # noqa: E402

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_board.py")
ADDRESS, PRESSURE = 252, 1.0
BIT27, BIT22 = 1 << cb.TXDEN_1, 1 << cb.TXDEN_2
BOTH_OUTPUTS = cb.FSEL_OUTPUT << (cb.TXDEN_1 % 10 * 3) | cb.FSEL_OUTPUT << (cb.TXDEN_2 % 10 * 3)
DEBUGFS_HELD = [
    "gpiochip0: GPIOs 458-511, parent: platform/3f200000.gpio, pinctrl-bcm2835:",
    " gpio-480 (GPIO22              |klx74b              ) out hi ",
    " gpio-485 (GPIO27              |klx74b              ) out hi ",
]
DEBUGFS_FREE = [DEBUGFS_HELD[0], " gpio-480 (GPIO22              )", " gpio-485 (GPIO27              )"]


def sound_run():
    """Writes and console of a run that does everything right: two cycles."""
    lines, requests = cb.expected_cycles(ADDRESS, PRESSURE, 2)
    events = [(cb.GPSET0, BIT27), (cb.GPFSEL2, BIT27 >> 6), (cb.GPSET0, BIT22), (cb.GPFSEL2, BOTH_OUTPUTS)]
    for request in requests:
        events += [(cb.GPCLR0, BIT27)] + [(cb.PL011_DR, b) for b in request] + [(cb.GPSET0, BIT27)]
    events += [(cb.GPSET0, BIT27), (cb.GPFSEL2, 0)]
    stdout = ("set wiringPi lib success  !!! \r\nCurrent environment: Raspbian\r\nset uart success  !!! \r\n"
              "set uart success  !!! \r\n" + "".join(lines) + "\r\nHandler:Program stop\r\n")
    return {"case": "run", "events": events, "stdout": stdout, "stderr": "", "status": "0", "requests": requests,
            "extra": ["@@ cycles done"]}


def interrupted_send():
    """SIGINT during the turnaround of the second cycle's first request: the
    exit, not the exchange, sets 27 high."""
    boot = sound_run()
    lines, requests = cb.expected_cycles(ADDRESS, PRESSURE, 2)
    events = boot["events"][:4 + 3 * (len(requests[0]) + 2)]
    events += [(cb.GPCLR0, BIT27)] + [(cb.PL011_DR, b) for b in requests[3]] + [(cb.GPSET0, BIT27), (cb.GPFSEL2, 0)]
    boot.update(case="interrupt", events=events, extra=["@@ interrupted low"], requests=requests[:4],
                stdout=boot["stdout"].replace("".join(lines[3:]), ""))
    return boot


def held_run():
    return {"case": "held", "events": [(cb.GPSET0, BIT27), (cb.GPFSEL2, BIT27 >> 6)], "requests": [],
            "stdout": "set wiringPi lib success  !!! \r\n", "status": "1", "extra": ["@@ elapsed 40"],
            "stderr": 'klx74b: GPIO line 27 of /dev/gpiochip0 is in use by "hold_line"\n'}


def run_checker(boot):
    with tempfile.TemporaryDirectory() as tmp:
        trace, console, sim_log = (os.path.join(tmp, n) for n in ("trace.log", "console.log", "sim.log"))
        with open(trace, "w") as f:
            for addr, value in boot["events"]:
                f.write(f"1@1.0:memory_region_ops_write cpu 0 mr 0x55aa addr {addr:#x} value {value:#x} size 4 "
                        f"name 'x'\n")
        with open(console, "w") as f:
            rows = [f"@@ case {boot['case']} issue raspbian model Raspberry Pi 3 Model B"] + boot["extra"]
            rows += ["@@ gpio-while-running"] + DEBUGFS_HELD
            rows += [f"@@ status {boot['status']}", "@@ stdout " + boot["stdout"].encode("latin-1").hex(),
                     "@@ stderr " + boot["stderr"].encode("latin-1").hex(), "@@ gpio-after-exit"] + DEBUGFS_FREE
            f.write("\r\n".join(rows + ["@@ end", ""]))
        with open(sim_log, "w") as f:
            f.writelines(f"12:00:00.000 rx {cb.hexbytes(r)}\n" for r in boot["requests"])
        result = subprocess.run([sys.executable, CHECKER, "--case", boot["case"], "--issue", "raspbian",
                                 "--address", str(ADDRESS), "--pressure", str(PRESSURE), "--trace", trace,
                                 "--console", console, "--sim-log", sim_log], capture_output=True, text=True)
        failed = [line.split("FAILED: ", 1)[1] for line in result.stdout.splitlines() if "FAILED: " in line]
        return result.returncode, failed


def late_byte(boot):
    """The last byte of the second request written after 27 went high again."""
    events = boot["events"]
    first_set = [i for i, (a, v) in enumerate(events) if a == cb.GPSET0 and v == BIT27][2]  # end of request 2
    byte = events.pop(first_set - 1)
    events.insert(first_set, byte)


def one_pulse_for_two(boot):
    """Requests 1 and 2 sent inside one low pulse."""
    events = boot["events"]
    end_of_first = [i for i, (a, v) in enumerate(events) if a == cb.GPSET0 and v == BIT27][1]
    del events[end_of_first:end_of_first + 2]


def left_low(boot):
    """27 left low after the last request: the transceiver keeps the bus."""
    events = boot["events"]
    while events[-1] != (cb.GPCLR0, BIT27) and events[-1][0] != cb.PL011_DR:
        events.pop()


def output_while_low(boot):
    """27 driven low before it became an output: the transceiver sends at start."""
    boot["events"][0] = (cb.GPCLR0, BIT27)


def pins_untouched(boot):
    """Levels held in memory: no GPIO write at all, the bytes still sent."""
    boot["events"] = [(a, v) for a, v in boot["events"] if a == cb.PL011_DR]


def second_line_driven(boot):
    """TXDEN_2 switched along with TXDEN_1."""
    boot["events"] = [(a, v | BIT22) if a == cb.GPCLR0 else (a, v) for a, v in boot["events"]]


def line_without_return(boot):
    boot["stdout"] = boot["stdout"].replace("addr= 253 \r\n", "addr= 253 \n")


def exit_leaves_low(boot):
    """The stop ends the process without setting 27 high."""
    del boot["events"][-2]


def signal_after_the_send(boot):
    boot["extra"] = ["@@ interrupted "]


def sent_while_held(boot):
    boot["events"] += [(cb.PL011_DR, 0xFF), (cb.GPCLR0, BIT27)]


def killed_at_hard_stop(boot):
    boot["status"], boot["extra"] = str(cb.KILLED_STATUS), ["@@ elapsed 1002"]


def silent_failure(boot):
    boot["stderr"] = ""


class CheckerTest(unittest.TestCase):
    def test_sound_boots_pass(self):
        for make in (sound_run, interrupted_send, held_run):
            with self.subTest(make.__name__):
                self.assertEqual(run_checker(make()), (0, []))

    def test_each_fault_fails_its_check(self):
        cases = [
            (sound_run, late_byte, ["every byte on the PL011 written while BCM 27 is low",
                                    "one low pulse of BCM 27 around each request"]),
            (sound_run, one_pulse_for_two, ["one low pulse of BCM 27 around each request"]),
            (sound_run, left_low, ["BCM 27 high (receive) at SIGINT and after"]),
            (sound_run, output_while_low, ["BCM 27 set high (receive) before it became an output"]),
            (sound_run, pins_untouched, ["BCM 27 and 22 outputs (GPFSEL2 fields 001) before the first byte",
                                         "every byte on the PL011 written while BCM 27 is low"]),
            (sound_run, second_line_driven, ["BCM 22 made an output and left alone"]),
            (sound_run, line_without_return, ["the console lines exact"]),
            (interrupted_send, exit_leaves_low, ["the interrupted send ended by the exit setting BCM 27 high",
                                                 "BCM 27 high (receive) after the stop"]),
            (interrupted_send, signal_after_the_send, ["SIGINT came while BCM 27 was low"]),
            (held_run, sent_while_held, ["nothing sent on the PL011", "BCM 27 never driven low"]),
            (held_run, killed_at_hard_stop, ["exit status 1", "ended within 5 s"]),
            (held_run, silent_failure, ["standard error names line 27"]),
        ]
        for make, fault, expected in cases:
            with self.subTest(fault.__name__):
                boot = make()
                fault(boot)
                status, failed = run_checker(boot)
                self.assertEqual(status, 1)
                for what in expected:
                    self.assertTrue(any(f.startswith(what) for f in failed), f"{what!r} not in {failed}")


if __name__ == "__main__":
    unittest.main()
