#!/usr/bin/env python3
"""Checks one boot of the board test (scripts/test-board) from the host.

Reads qemu's trace of memory_region_ops_write (every write the guest made to
the GPIO block and to the PL011's data register, in the order the emulated
CPUs made them), the guest's console (the "@@ " lines of tests/board/init)
and the simulator's frame log, and prints one line per check: "ok" or
"FAILED" with what was seen. Exits 1 if any check failed.

The order of writes is checked, never their durations: under TCG the guest
runs slower than real time.
"""
import argparse
import re
import sys

# BCM2835/2837 peripherals as the ARM cores see them (bus 0x7e000000).
GPIO_BASE = 0x3F200000
GPFSEL2 = GPIO_BASE + 0x08  # function select of GPIO 20 to 29, three bits each
GPSET0 = GPIO_BASE + 0x1C  # a 1 drives that GPIO high
GPCLR0 = GPIO_BASE + 0x28  # a 1 drives that GPIO low
PL011_DR = 0x3F201000  # the PL011's data register: one byte sent per write
FSEL_OUTPUT = 0b001

TXDEN_1 = 27  # transceiver direction: low sends, high receives
TXDEN_2 = 22  # made an output and left alone
CONSUMER = "klx74b"
CHIP_LABEL = "pinctrl-bcm2835"
HELD_EXIT_LIMIT_CS = 500  # a held line must end the program within 5 s
KILLED_STATUS = 137  # what the guest's hard stop leaves

TRACE_WRITE = re.compile(r"(?:@([\d.]+):)?memory_region_ops_write cpu \d+ mr 0x[0-9a-f]+ "
                         r"addr 0x([0-9a-f]+) value 0x([0-9a-f]+) size \d+")
LINE_BAUD = 9600
BITS_PER_BYTE = 10  # 8N1: start, eight data bits, stop


def crc16_modbus(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def frame(*body):
    return bytes(body) + crc16_modbus(body)


def fsel(value, pin):
    return (value >> (pin % 10 * 3)) & 0b111


def read_trace(path):
    """The GPIO and PL011 writes in order, (register, value), and the host's
    time of each in seconds (None where the trace has none)."""
    events, times = [], []
    with open(path, errors="replace") as f:
        for line in f:
            m = TRACE_WRITE.search(line)
            if not m:
                continue
            addr, value = int(m.group(2), 16), int(m.group(3), 16)
            if addr in (GPFSEL2, GPSET0, GPCLR0, PL011_DR):
                events.append((addr, value))
                times.append(float(m.group(1)) if m.group(1) else None)
    return events, times


def send_windows_ms(events, times):
    """For each low pulse of BCM 27 that carries bytes: the time from its
    first byte written to the PL011 to 27 going high again, in ms."""
    windows, first = [], None
    for (addr, value), t in zip(events, times):
        if addr == PL011_DR and first is None:
            first = t
        elif addr == GPSET0 and value >> TXDEN_1 & 1 and first is not None:
            if t is not None:
                windows.append((t - first) * 1000)
            first = None
    return windows


def read_console(path):
    """The "@@ " lines: key -> value, and the lines that follow a bare key."""
    values, sections, current = {}, {}, None
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", errors="replace")
    for raw in text.splitlines():
        line = raw.rstrip("\r")
        m = re.search(r"@@ ([\w-]+) ?(.*)$", line)
        if m:
            key, value = m.group(1), m.group(2)
            values[key] = value
            current = key if value == "" else None
            sections.setdefault(key, [])
        elif current:
            sections[current].append(line)
    return values, sections


def held_lines(debugfs, chip_label):
    """Offsets on the chip -> (consumer, direction) from /sys/kernel/debug/gpio."""
    lines, base, in_chip = {}, None, False
    for line in debugfs:
        m = re.match(r"gpiochip\d+: GPIOs (\d+)-\d+, .*?, ([\w-]+):?", line)
        if m:
            in_chip = m.group(2) == chip_label
            base = int(m.group(1))
            continue
        m = re.match(r"\s*gpio-(\d+) \(([^|)]*)\|([^)]*?)\s*\) (in|out)", line)
        if in_chip and m:
            lines[int(m.group(1)) - base] = (m.group(3).strip(), m.group(4))
    return lines


def expected_cycles(address, pressure, count):
    """Console lines and requests of `count` cycles from a sensor at `address`."""
    raw = round(pressure / 0.00125)
    shown = raw * 2.5 / 2000.0
    lines, requests = [], []
    for _ in range(count):
        following = address + 1 if address <= 252 else 1
        lines += [f"addr= {address} \r\n", f"pressure= {shown:.5f}Mpa\r\n", f"set addr to {following}\r\n"]
        requests += [frame(0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01), frame(address, 0x03, 0x00, 0x00, 0x00, 0x01),
                     frame(address, 0x06, 0x00, 0x0F, 0x00, following)]
        address = following
    return lines, requests


def hexbytes(data):
    return " ".join(f"{b:02X}" for b in data)


class Checks:
    def __init__(self):
        self.failed = 0

    def check(self, passed, what, seen=""):
        if passed:
            print(f"  ok: {what}")
        else:
            self.failed += 1
            print(f"  FAILED: {what}" + (f"\n          seen: {seen}" if seen else ""))


def direction_line_history(events):
    """Walks the writes keeping BCM 27's level and both pins' functions.

    Returns the low pulses of 27 (the bytes sent in each), the bytes sent
    while 27 was not low, whether 27 was set high before it became an
    output, the last level written to 27, and whether both pins became
    outputs before the first byte.
    """
    gpfsel2, level = None, None
    pulses, stray, current = [], [], None
    high_before_output, outputs_before_first_byte, saw_byte = None, None, False
    for addr, value in events:
        if addr == GPFSEL2:
            was_output = gpfsel2 is not None and fsel(gpfsel2, TXDEN_1) == FSEL_OUTPUT
            gpfsel2 = value
            if fsel(value, TXDEN_1) == FSEL_OUTPUT and not was_output and high_before_output is None:
                high_before_output = level == 1
        elif addr == GPSET0 and value >> TXDEN_1 & 1:
            if current is not None:
                pulses.append(bytes(current))
                current = None
            level = 1
        elif addr == GPCLR0 and value >> TXDEN_1 & 1:
            if current is None:
                current = []
            level = 0
        elif addr == PL011_DR:
            if not saw_byte:
                saw_byte = True
                outputs_before_first_byte = gpfsel2 is not None and all(
                    fsel(gpfsel2, pin) == FSEL_OUTPUT for pin in (TXDEN_1, TXDEN_2))
            if current is not None:
                current.append(value & 0xFF)
            else:
                stray.append(value & 0xFF)
    if current is not None:
        pulses.append(bytes(current))
    return pulses, stray, high_before_output, level, outputs_before_first_byte


STOP_LINE = "\r\nHandler:Program stop\r\n"


def start_up_lines(issue):
    word = {"raspbian": "Raspbian", "debian": "Debian"}[issue]
    return ["set wiringPi lib success  !!! \r\n", f"Current environment: {word}\r\n",
            "set uart success  !!! \r\n", "set uart success  !!! \r\n"]


def program_output(values):
    """The program's standard output and standard error as the guest dumped them."""
    return tuple(bytes.fromhex(values.get(k, "")).decode("latin-1") for k in ("stdout", "stderr"))


def check_run(c, args, events, values, sections, times):
    header, stop = start_up_lines(args.issue), STOP_LINE
    stdout, stderr = program_output(values)
    c.check(values.get("status") == "0", "exit status 0 after SIGINT", f"status {values.get('status')}")
    c.check("cycles" in values, "two whole cycles printed before SIGINT", repr(stdout))

    cycles = None
    for count in range(2, 20):
        lines, _ = expected_cycles(args.address, args.pressure, count)
        if stdout == "".join(header + lines) + stop:
            cycles = count
            break
    c.check(cycles is not None, "the console lines exact: start-up, whole cycles from the sensor's answers, the stop "
            "line last", repr(stdout))
    c.check(stderr == "", "nothing on standard error", repr(stderr))

    running = held_lines(sections.get("gpio-while-running", []), CHIP_LABEL)
    for pin in (TXDEN_1, TXDEN_2):
        c.check(running.get(pin) == (CONSUMER, "out"), f"BCM {pin} requested as an output by {CONSUMER} through the "
                f"GPIO character device ({CHIP_LABEL})", f"debugfs: {running.get(pin)}")
    after = held_lines(sections.get("gpio-after-exit", []), CHIP_LABEL)
    c.check(after.get(TXDEN_1, ("", ""))[0] != CONSUMER, f"BCM {TXDEN_1} released after exit",
            f"debugfs: {after.get(TXDEN_1)}")

    pulses, stray, high_first, last_level, outputs_first = direction_line_history(events)
    c.check(outputs_first is True, f"BCM {TXDEN_1} and {TXDEN_2} outputs (GPFSEL2 fields 001) before the first byte "
            "on the PL011", f"{outputs_first}")
    c.check(high_first is True, f"BCM {TXDEN_1} set high (receive) before it became an output", f"{high_first}")
    c.check(not stray, f"every byte on the PL011 written while BCM {TXDEN_1} is low",
            f"{len(stray)} bytes outside a low pulse: {hexbytes(stray[:16])}")
    _, requests = expected_cycles(args.address, args.pressure, max(cycles or 2, 2))
    c.check(len(pulses) >= len(requests) and all(p == r for p, r in zip(pulses, requests)),
            f"one low pulse of BCM {TXDEN_1} around each request, the three requests of each cycle in order",
            "; ".join(f"[{hexbytes(p)}]" for p in pulses[:len(requests) + 1]) or "no low pulse")
    extra = pulses[len(requests):]
    _, next_cycle = expected_cycles(args.address, args.pressure, len(requests) // 3 + 1)
    c.check(all(p == r for p, r in zip(extra, next_cycle[len(requests):])) and len(extra) <= 3,
            "no pulse beyond the printed cycles but the start of the next one",
            "; ".join(f"[{hexbytes(p)}]" for p in extra))
    c.check(last_level == 1, f"BCM {TXDEN_1} high (receive) at SIGINT and after: the last level written to it",
            f"last level {last_level}")
    second_low = sum(1 for a, v in events if a == GPCLR0 and v >> TXDEN_2 & 1)
    c.check(second_low == 0, f"BCM {TXDEN_2} made an output and left alone: never driven low",
            f"{second_low} writes to GPCLR0 with bit {TXDEN_2}")

    final_fsel = [v for a, v in events if a == GPFSEL2][-1:]
    if high_first is not None and final_fsel and fsel(final_fsel[0], TXDEN_1) != FSEL_OUTPUT:
        # No process can keep a line driven after it ends: releasing the
        # request returns the pin to an input, and the board's pull sets it.
        print(f"  note: after exit the kernel made BCM {TXDEN_1} an input again (GPFSEL2 {final_fsel[0]:#010x})")
    windows = sorted(send_windows_ms(events, times))
    if windows:
        # Not a check (the guest runs slower than real time), but on a real
        # line the last byte of a request leaves the UART this long after the
        # first one is written: a window shorter than that cuts the request.
        line_ms = max(len(r) for r in requests) * BITS_PER_BYTE * 1000 / LINE_BAUD
        print(f"  note: from the first request byte to BCM {TXDEN_1} high: {windows[len(windows) // 2]:.1f} ms "
              f"median, {windows[0]:.1f} to {windows[-1]:.1f} ms; an 8-byte request takes {line_ms:.2f} ms "
              f"at {LINE_BAUD} baud")
    if args.sim_log:
        with open(args.sim_log, errors="replace") as f:
            received = b"".join(bytes.fromhex(m.group(1)) for m in re.finditer(r" rx ((?:[0-9A-F]{2} ?)+)", f.read()))
        sent = bytes(v & 0xFF for a, v in events if a == PL011_DR)
        c.check(received == sent, "every byte written to the PL011 reached the simulator, in order",
                f"sent {hexbytes(sent[:24])}; received {hexbytes(received[:24])}")


def check_interrupt(c, args, events, values, sections, times):
    stdout, stderr = program_output(values)
    c.check(values.get("status") == "0", "exit status 0 after SIGINT in the middle of a send",
            f"status {values.get('status')}")
    c.check(values.get("interrupted") == "low", f"SIGINT came while BCM {TXDEN_1} was low (stopped there, seen in "
            "debugfs)", repr(values.get("interrupted")))
    lines, _ = expected_cycles(args.address, args.pressure, 3)
    header = start_up_lines(args.issue)
    whole = [m for m in range(3, len(lines) + 1) if stdout == "".join(header + lines[:m]) + STOP_LINE]
    c.check(bool(whole), "the console lines exact up to the interrupted exchange, the stop line last", repr(stdout))
    c.check(stderr == "", "nothing on standard error", repr(stderr))

    lows = [i for i, (a, v) in enumerate(events) if a == GPCLR0 and v >> TXDEN_1 & 1]
    after = events[lows[-1] + 1:] if lows else []
    sets = [i for i, (a, v) in enumerate(after) if a == GPSET0 and v >> TXDEN_1 & 1]
    c.check(len(sets) == 1, f"the interrupted send ended by the exit setting BCM {TXDEN_1} high, once",
            f"{len(sets)} writes of GPSET0 bit {TXDEN_1} after its last GPCLR0" if lows else "27 never driven low")
    late = [v & 0xFF for a, v in after[sets[-1]:] if a == PL011_DR] if sets else []
    c.check(not late, "nothing sent on the PL011 after that", hexbytes(late))
    last_level = direction_line_history(events)[3]
    c.check(last_level == 1, f"BCM {TXDEN_1} high (receive) after the stop: the last level written to it",
            f"last level {last_level}")


def check_held(c, args, events, values, sections, times):
    _, stderr = program_output(values)
    status = values.get("status")
    elapsed = int(values.get("elapsed", "0") or 0)
    c.check(status == "1", "exit status 1 while another process holds BCM 27",
            f"status {status}" + (" (killed after 10 s)" if status == str(KILLED_STATUS) else ""))
    c.check(elapsed < HELD_EXIT_LIMIT_CS, "ended within 5 s", f"{elapsed / 100:.2f} s")
    c.check(re.search(r"\b27\b", stderr) is not None and re.search(r"busy|in use", stderr, re.I) is not None,
            "standard error names line 27 and says it is in use", repr(stderr))
    sent = [v & 0xFF for a, v in events if a == PL011_DR]
    c.check(not sent, "nothing sent on the PL011", hexbytes(sent[:16]))
    lows = sum(1 for a, v in events if a == GPCLR0 and v >> TXDEN_1 & 1)
    c.check(lows == 0, f"BCM {TXDEN_1} never driven low", f"{lows} writes to GPCLR0 with bit 27")


def check_notpi(c, args, events, values, sections, times):
    stdout, _ = program_output(values)
    expected = ("set wiringPi lib success  !!! \r\nCurrent environment: Debian\r\n"
                "Device read failed or unrecognized!!!\r\n\r\nHandler:Program stop\r\n")
    c.check(values.get("status") == "0", "exit status 0 after SIGINT", f"status {values.get('status')}")
    c.check(stdout == expected, "refused and halted: the console lines exact", repr(stdout))
    sent = [v & 0xFF for a, v in events if a == PL011_DR]
    c.check(not sent, "nothing sent on the PL011", hexbytes(sent[:16]))
    outputs = [v for a, v in events if a == GPFSEL2 and any(fsel(v, p) == FSEL_OUTPUT for p in (TXDEN_1, TXDEN_2))]
    c.check(not outputs, f"BCM {TXDEN_1} and {TXDEN_2} not made outputs", " ".join(f"{v:#x}" for v in outputs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", choices=["run", "interrupt", "held", "notpi"], required=True)
    parser.add_argument("--issue", choices=["raspbian", "debian"], required=True)
    parser.add_argument("--address", type=int, required=True, help="the simulated sensor's address at start")
    parser.add_argument("--pressure", type=float, required=True, help="the simulated sensor's pressure in MPa")
    parser.add_argument("--trace", required=True)
    parser.add_argument("--console", required=True)
    parser.add_argument("--sim-log", help="the simulator's frame log, when it was the sensor")
    args = parser.parse_args()

    events, times = read_trace(args.trace)
    values, sections = read_console(args.console)
    c = Checks()
    c.check("end" in values, "the guest ran the case to its end", f"console keys: {sorted(values)}")
    cases = {"run": check_run, "interrupt": check_interrupt, "held": check_held, "notpi": check_notpi}
    cases[args.case](c, args, events, values, sections, times)
    if c.failed:
        stdout, stderr = program_output(values)
        print(f"  {c.failed} checks failed; stdout {stdout!r}, stderr {stderr!r}")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
