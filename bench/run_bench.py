#!/usr/bin/env python3
"""Measures what one reading and one cycle of klx74b cost, beside libmodbus and
mbpoll, against the simulated sensor on pseudo-terminals, and prints one
Markdown table (also written to the given file). Nothing here passes or fails.

    run_bench.py [--short] BIN_DIR SANDBOX RESULTS_FILE BASELINE_PROGRAM BASELINE_COMMIT

BASELINE_PROGRAM is klx74b as it was before it could publish (built from
BASELINE_COMMIT), beside which a run that does not publish is measured.

--short takes a few samples of each, for CI: the figures are rougher, but
every measurement runs.
"""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

READINGS = 50
MBPOLL_RUNS = 20
ONCE_RUNS = 20
CYCLES = 20
IDLE_SECONDS = 10
IDLE_OFFSET_SECONDS = 5
CRC_REPETITIONS = 5
HOLDER_LOOKUPS = 50
PUBLISH_READINGS = 100
PUBLISH_RUNS = 3
SHORT = {"READINGS": 10, "MBPOLL_RUNS": 5, "ONCE_RUNS": 5, "CYCLES": 5, "IDLE_SECONDS": 3,
         "IDLE_OFFSET_SECONDS": 2, "CRC_REPETITIONS": 2, "HOLDER_LOOKUPS": 10, "PUBLISH_READINGS": 30,
         "PUBLISH_RUNS": 1}
TURNAROUND_MS = 10.0            # the program's mandated pause after a request
CHAR_MS = 10 * 1000 / 9600      # one 8N1 character at 9600 baud
SIM_TURNAROUND_MS = 3.5 * 11 * 1000 / 9600   # the simulator's, as a real slave's
WIRE_MS = (8 + 7) * CHAR_MS     # request and answer on the wire


class Lab:
    """The programs under measurement: simulators on pseudo-terminals in a
    scratch folder, and klx74b in the sandbox. Everything it starts is stopped,
    and the folder removed, by close()."""

    def __init__(self, bin_dir, sandbox):
        self.bin = bin_dir
        self.sandbox = sandbox
        self.work = tempfile.mkdtemp(prefix="klx74b-bench-")
        self.procs = []

    def start(self, cmd, **kwargs):
        p = subprocess.Popen(cmd, **kwargs)
        self.procs.append(p)
        return p

    def sim(self, name, *options, log=False):
        """Starts a simulator on a new pseudo-terminal and returns the link's
        path; with log, also the list that a thread fills with the arrival
        time of every request the simulator takes."""
        link = os.path.join(self.work, name)
        p = self.start([f"{self.bin}/klx74b-sim", "--pty", link, *([] if log else ["--quiet"]), *options],
                       stdin=subprocess.DEVNULL, stderr=subprocess.PIPE if log else None)
        requests = []
        if log:
            def take():
                for line in p.stderr:
                    if b" rx " in line:
                        requests.append(time.perf_counter())
            threading.Thread(target=take, daemon=True).start()
        for _ in range(100):
            if os.path.islink(link):
                return (link, requests) if log else link
            time.sleep(0.05)
        raise SystemExit(f"simulator {name} did not start")

    def program(self, link, *issue, args=()):
        return self.start(["bash", self.sandbox, "--tty", link, *issue, "--", f"{self.bin}/klx74b", *args],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        subprocess.run(["rm", "-rf", self.work])


def spread(values):
    """median (min to max)"""
    return statistics.median(values), min(values), max(values)


def fmt(values, unit="ms"):
    m, lo, hi = spread(values)
    return f"{m:.2f} {unit} ({lo:.2f} to {hi:.2f})"


def timed_lines(cmd):
    out = subprocess.run(cmd, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True, check=True).stderr
    return [int(line.split()[0]) / 1000.0 for line in out.splitlines() if line and line[0].isdigit()]


def mbpoll_once_ms(link):
    times = []
    for _ in range(MBPOLL_RUNS):
        start = time.perf_counter()
        subprocess.run(["mbpoll", "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-0", "-r", "0", "-c", "1",
                        "-1", link], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - start) * 1000)
    return times


def run_cpu(bin_dir, cmd):
    """One whole run of cmd: its processor time (user + system) in ms and its
    peak resident memory in KiB, from the kernel's account of that process
    alone (measured_run starts it)."""
    out = subprocess.run([f"{bin_dir}/measured_run", *cmd], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, text=True, check=True).stderr.split()
    cpu_us, rss_kib, status = (int(v) for v in out[-3:])
    if status != 0:
        raise SystemExit(f"{cmd[0]} failed with status {status}")
    return cpu_us / 1000, rss_kib


def measure_once(lab, baseline):
    """A whole --once run of klx74b, as on a PC with a USB adapter (the
    program alone, no sandbox, no GPIO), beside one poll of mbpoll and beside
    the same run of the program before it could publish: the processor time
    of the process from its start to its end, and its peak memory. Then the
    start-up alone (--version) of both programs, and what the start-up's look
    for another program on the port costs by itself. The runs take turns, so
    that a change in the machine's load meets all of them."""
    link = lab.sim("once")
    runs = {"klx74b": [], "mbpoll": [], "baseline": [], "start": [], "baseline_start": []}
    for _ in range(ONCE_RUNS):
        runs["klx74b"].append(run_cpu(lab.bin, [f"{lab.bin}/klx74b", "--device", link, "--direction", "none", "--once",
                                       "--read-only"]))
        runs["mbpoll"].append(run_cpu(lab.bin, ["mbpoll", "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-0", "-r",
                                       "0", "-c", "1", "-1", link]))
        runs["baseline"].append(run_cpu(lab.bin, [baseline, "--device", link, "--direction", "none", "--once",
                                         "--read-only"]))
        runs["start"].append(run_cpu(lab.bin, [f"{lab.bin}/klx74b", "--version"]))
        runs["baseline_start"].append(run_cpu(lab.bin, [baseline, "--version"]))
    out = subprocess.run([f"{lab.bin}/bench_holder", link, str(HOLDER_LOOKUPS)], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr.split()
    runs["holder_ms"] = float(out[-1]) / 1000
    return runs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_broker(lab):
    """A mosquitto of the bench's own on a free loopback port; its URL."""
    port = free_port()
    lab.start(["mosquitto", "-p", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    else:
        raise SystemExit("mosquitto did not start")
    return f"mqtt://127.0.0.1:{port}/bench"


def measure_publish(lab, url):
    """What publishing adds to a reading, in the library's path alone
    (bench_publish), then in the program itself: two --read-only cycles at
    once, each on a simulator of its own, one of them with --mqtt; every
    thread of each counted from one cycle line to the next. The first cycle
    is left out: it holds the connection and the discovery config."""
    link = lab.sim("publish")
    figures = []
    for _ in range(PUBLISH_RUNS):
        out = subprocess.run([f"{lab.bin}/bench_publish", link, url,
                              os.path.join(lab.work, "klx74b.prom"), str(PUBLISH_READINGS)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True).stderr
        figures.append({name: float(value) for name, value in (line.split() for line in out.splitlines())})

    programs = {"plain": lab.program(lab.sim("cycle-plain"), args=["--read-only"]),
                "mqtt": lab.program(lab.sim("cycle-mqtt"), args=["--read-only", "--mqtt", url, "--mqtt-id", "cycle"])}
    cycles = {}

    def follow(name, program):
        samples = []
        while len(samples) < CYCLES + 2:
            line = program.stdout.readline()
            if not line:
                return
            if line.startswith(b"addr= "):
                samples.append(process_cpu_s(program.pid))
        cycles[name] = [(b - a) * 1e6 for a, b in zip(samples[1:], samples[2:])]

    followers = [threading.Thread(target=follow, args=item) for item in programs.items()]
    for t in followers:
        t.start()
    for t in followers:
        t.join()
    for program in programs.values():
        stop(program)
    if len(cycles) != len(programs):
        raise SystemExit("klx74b stopped early")
    return figures, cycles


def proc_cpu_s(pid):
    """Processor time of the process's one thread so far, to the nanosecond
    (the scheduler's own count; /proc/PID/stat has only 10 ms ticks)."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def process_cpu_s(pid):
    """Processor time of all the process's threads so far (the MQTT client
    has a thread of its own)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def proc_peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def stop(p):
    p.send_signal(signal.SIGINT)
    p.wait(timeout=10)


def measure_readings(lab):
    """1 and 2: one reading, on a pseudo-terminal as it is, then paced like a
    real 9600-baud line."""
    readings = {}
    for timing in ("pty", "line"):
        options = ["--line-timing"] if timing == "line" else []
        link = lab.sim(f"reading-{timing}", *options)
        readings[timing] = {
            "klx74b": timed_lines([f"{lab.bin}/bench_reading", link, str(READINGS)]),
            "libmodbus": timed_lines([f"{lab.bin}/bench_libmodbus", link, str(READINGS)]),
            "mbpoll": mbpoll_once_ms(link),
        }
    return readings


def measure_cycle_and_idle(lab):
    """3 and 4 at once: a whole cycle beside mbpoll polling once a second, and
    the program idle while halted and while waiting on a silent sensor."""
    cycle_link = lab.sim("cycle")
    mbpoll_link, polls = lab.sim("mbpoll", log=True)
    silent_link = lab.sim("silent", "--silent-every", "1")
    halted_link = lab.sim("halted")
    cycling = lab.program(cycle_link, args=["--read-only"])
    halted = lab.program(halted_link, "--issue", "Debian GNU/Linux 12 \\n \\l")
    waiting = lab.program(silent_link)
    poller = lab.start(["mbpoll", "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-0", "-r", "0", "-c", "1",
                        "-l", "1000", mbpoll_link], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # Counting starts at the first cycle line: the process's earlier time is
    # the sandbox's set-up and the program's start-up. At every cycle line the
    # processor time of klx74b and of mbpoll is taken, so that each cycle has
    # its own figure and mbpoll's polls in the same window are set beside it.
    def cycle_line():
        while True:
            line = cycling.stdout.readline()
            if not line:
                raise SystemExit("klx74b stopped early")
            if line.startswith(b"addr= "):
                return time.perf_counter(), proc_cpu_s(cycling.pid), proc_cpu_s(poller.pid)

    # The idle programs are sampled once a second on a thread of their own,
    # from some seconds after their start: the silent sensor's waiter wakes
    # once per 10 s read time-out, and the window then holds one such wake-up
    # wherever the start-up put it.
    idle = []

    def sample_idle():
        time.sleep(IDLE_OFFSET_SECONDS)
        for _ in range(IDLE_SECONDS + 1):
            idle.append((proc_cpu_s(halted.pid), proc_cpu_s(waiting.pid)))
            time.sleep(1)

    samples = [cycle_line()]
    idle_sampler = threading.Thread(target=sample_idle)
    idle_sampler.start()
    while len(samples) < CYCLES + 1:
        samples.append(cycle_line())
    idle_sampler.join()
    cycle_peak = proc_peak_kib(cycling.pid)
    poller_peak = proc_peak_kib(poller.pid)
    for p in (cycling, halted, waiting):
        stop(p)

    stamps = [t for t, _, _ in samples]
    windows = list(zip(samples, samples[1:]))
    poll_counts = [sum(1 for t in polls if a[0] <= t < b[0]) for a, b in windows]
    poller_window_us = [(b[2] - a[2]) * 1e6 for a, b in windows]
    return {
        "elapsed": stamps[-1] - stamps[0],
        "periods": [(b - a) * 1000 for a, b in zip(stamps, stamps[1:])],
        "cycle_cpu_us": [(b[1] - a[1]) * 1e6 for a, b in windows],
        "poll_counts": poll_counts,
        "poller_window_us": poller_window_us,
        "poller_poll_us": [cpu / n for cpu, n in zip(poller_window_us, poll_counts) if n],
        "cycle_cpu_total": samples[-1][1] - samples[0][1],
        "poller_cpu_total": samples[-1][2] - samples[0][2],
        "cycle_peak": cycle_peak,
        "poller_peak": poller_peak,
        "idle_halted_us": [(b[0] - a[0]) * 1e6 for a, b in zip(idle, idle[1:])],
        "idle_waiting_us": [(b[1] - a[1]) * 1e6 for a, b in zip(idle, idle[1:])],
    }


def measure_crc(bin_dir):
    """5: the CRC, table-driven beside bitwise."""
    return json.loads(subprocess.run([f"{bin_dir}/bench_crc", "--benchmark_format=json", "--benchmark_min_time=0.1",
                                      f"--benchmark_repetitions={CRC_REPETITIONS}"],
                                     stdout=subprocess.PIPE, check=True, text=True).stdout)


def reading_tables(readings):
    lines = []
    for timing, title in (("pty", "One reading, pseudo-terminal"), ("line", "One reading, 9600-baud line timing")):
        r = readings[timing]
        lm = statistics.median(r["libmodbus"])
        over = [t - TURNAROUND_MS for t in r["klx74b"]]
        lines += [f"## {title}", "", "| what | time |", "|---|---|",
                  f"| klx74b `KLX74B_get_pressure`, {READINGS} readings | {fmt(r['klx74b'])} |",
                  f"| of that beyond its {TURNAROUND_MS:.0f} ms turnaround | {fmt(over)} |",
                  f"| libmodbus `modbus_read_registers`, {READINGS} readings | {fmt(r['libmodbus'])} |",
                  f"| `mbpoll` single read, whole process, {MBPOLL_RUNS} runs | {fmt(r['mbpoll'])} |"]
        if timing == "line":
            limit = WIRE_MS + SIM_TURNAROUND_MS
            lines.append(f"| physical limit: request and answer on the wire ({WIRE_MS:.1f} ms) "
                         f"+ the sensor's turnaround ({SIM_TURNAROUND_MS:.1f} ms) | {limit:.2f} ms |")
        lines += [f"| **klx74b overhead beyond its turnaround / libmodbus whole transaction** | "
                  f"**{statistics.median(over) / lm:.2f}** |", ""]
    return lines


def comparison_table(c, once):
    """The goals side by side: a reading against mbpoll's poll of one
    register, a whole --once run against mbpoll's whole single poll."""
    reading_us = statistics.median([v / 2 for v in c["cycle_cpu_us"]])
    poll_us = statistics.median(c["poller_poll_us"])
    once_ms = [cpu for cpu, _ in once["klx74b"]]
    mbpoll_ms = [cpu for cpu, _ in once["mbpoll"]]
    once_kib = [rss for _, rss in once["klx74b"]]
    mbpoll_kib = [rss for _, rss in once["mbpoll"]]
    return ["## Processor time and memory beside mbpoll", "", "| what | klx74b | mbpoll | ratio | goal |",
            "|---|---|---|---|---|",
            f"| one reading in the running cycle (an exchange of --read-only's two) / one poll | "
            f"{reading_us:.1f} us | {poll_us:.1f} us | {reading_us / poll_us:.2f} | at most 0.70 |",
            f"| a whole `--once --read-only` run / a whole single poll (`mbpoll -1`), {ONCE_RUNS} runs | "
            f"{fmt(once_ms)} | {fmt(mbpoll_ms)} | {statistics.median(once_ms) / statistics.median(mbpoll_ms):.2f} | "
            f"at most 1.00 |",
            f"| of that run, the start-up's look for another program on the port (a walk of /proc), "
            f"{HOLDER_LOOKUPS} times | {once['holder_ms']:.2f} ms | | | |",
            f"| peak resident memory of those runs | {statistics.median(once_kib):.0f} KiB | "
            f"{statistics.median(mbpoll_kib):.0f} KiB | "
            f"{statistics.median(once_kib) / statistics.median(mbpoll_kib):.2f} | below 1.00 |", ""]


def publish_table(once, publish):
    """Publishing: nothing spent without it, bounded with it."""
    def row(what, now, before, unit, goal):
        now_m, before_m = statistics.median(now), statistics.median(before)
        value = (lambda v: f"{fmt(v)}") if unit == "ms" else (lambda v: f"{statistics.median(v):.0f} KiB")
        return f"| {what} | {value(now)} | {value(before)} | {now_m / before_m:.2f} | {goal} |"

    library, cycles = publish

    def figure(name):
        return [f[name] for f in library]

    alone, with_mqtt = figure("reading_alone_us"), figure("reading_with_mqtt_us")
    return ["## Publishing (MQTT, the text file)", "",
            f"| without `--mqtt`: this klx74b / the one before publishing ({once['baseline_commit']}) | now | before | ratio | goal |",
            "|---|---|---|---|---|",
            row(f"start-up alone (`--version`), processor time, {ONCE_RUNS} runs", [c for c, _ in once["start"]],
                [c for c, _ in once["baseline_start"]], "ms", "at most 1.05"),
            row(f"a whole `--once --read-only` run, processor time, {ONCE_RUNS} runs", [c for c, _ in once["klx74b"]],
                [c for c, _ in once["baseline"]], "ms", "at most 1.05"),
            row("peak resident memory of those runs", [r for _, r in once["klx74b"]],
                [r for _, r in once["baseline"]], "KiB", "at most 1.05"), "",
            f"| with `--mqtt`, every thread counted | figure |", "|---|---|",
            f"| the program's `--read-only` cycle (two exchanges, its lines), {CYCLES} cycles | "
            f"{fmt(cycles['plain'], 'us')} |",
            f"| the same beside it with `--mqtt`, each reading acknowledged by a local mosquitto | "
            f"{fmt(cycles['mqtt'], 'us')} |",
            f"| **ratio** (goal: at most 1.50) | "
            f"**{statistics.median(cycles['mqtt']) / statistics.median(cycles['plain']):.2f}** |",
            f"| bench_publish ({PUBLISH_RUNS} x {PUBLISH_READINGS} readings): the library's path alone, "
            f"no console lines | |",
            f"| processor time of a reading alone | {fmt(alone, 'us')} |",
            f"| of a reading handed to the MQTT client, acknowledged by a local mosquitto | {fmt(with_mqtt, 'us')} |",
            f"| ratio | {statistics.median(with_mqtt) / statistics.median(alone):.2f} |",
            f"| of that, the hand-over on the measuring thread | "
            f"{fmt(figure('hand_over_on_the_measuring_thread_us'), 'us')} |",
            f"| the text file replaced after a reading (written, flushed to disk, renamed) | "
            f"{fmt(figure('textfile_write_us'), 'us')} |", ""]


def cycle_tables(c, reading_ms):
    expected_period = 2000 + 2 * reading_ms
    return ["## A whole cycle", "", "| what | figure |", "|---|---|",
            f"| cycle period, {CYCLES} cycles | {fmt(c['periods'])} |",
            f"| the 2000 ms pause + two exchanges of the median reading above | {expected_period:.2f} ms |",
            f"| klx74b --read-only processor time (user + system) per cycle of two exchanges | "
            f"{fmt(c['cycle_cpu_us'], 'us')} |",
            f"| of that per exchange | {fmt([v / 2 for v in c['cycle_cpu_us']], 'us')} |",
            f"| mbpoll polling once a second beside it: processor time per poll of one exchange, "
            f"{sum(c['poll_counts'])} polls | {fmt(c['poller_poll_us'], 'us')} |",
            f"| mbpoll in the same windows as klx74b's cycles | {fmt(c['poller_window_us'], 'us')} |",
            f"| processor time over the same {c['elapsed']:.1f} s: klx74b / mbpoll | "
            f"{c['cycle_cpu_total'] * 1000:.2f} ms / {c['poller_cpu_total'] * 1000:.2f} ms = "
            f"{c['cycle_cpu_total'] / c['poller_cpu_total']:.2f} |",
            f"| klx74b peak resident memory | {c['cycle_peak']} KiB |",
            f"| mbpoll peak resident memory | {c['poller_peak']} KiB |", "",
            "## Waiting costs nothing", "", "| what | processor time per second | in all |", "|---|---|---|",
            f"| klx74b halted on a rejected platform, {IDLE_SECONDS} s | {fmt(c['idle_halted_us'], 'us')} | "
            f"{sum(c['idle_halted_us']):.0f} us |",
            f"| klx74b waiting on a silent sensor, {IDLE_SECONDS} s | {fmt(c['idle_waiting_us'], 'us')} | "
            f"{sum(c['idle_waiting_us']):.0f} us |", "",
            "Processor time is the scheduler's count for the process (/proc/PID/schedstat).", ""]


def crc_table(crc):
    def per_byte(name, size):
        return [b["real_time"] / size for b in crc["benchmarks"]
                if b["name"] == f"{name}/{size}" and b.get("run_type", "iteration") == "iteration"]

    lines = [f"## CRC16, {CRC_REPETITIONS} repetitions", "", "| input | table-driven | bitwise | ratio of medians |",
             "|---|---|---|---|"]
    for size in (5, 6, 4096):
        t, b = per_byte("BM_Crc16Table", size), per_byte("BM_Crc16Bitwise", size)
        lines.append(f"| {size} bytes | {fmt(t, 'ns/byte')} | {fmt(b, 'ns/byte')} | "
                     f"{statistics.median(b) / statistics.median(t):.1f}x |")
    return lines


def main(argv):
    args = argv[1:]
    if args[:1] == ["--short"]:
        globals().update(SHORT)
        args = args[1:]
    if len(args) != 5:
        raise SystemExit(__doc__)
    bin_dir, sandbox, results, baseline, baseline_commit = args
    lab = Lab(bin_dir, sandbox)
    try:
        readings = measure_readings(lab)
        once = measure_once(lab, baseline)
        once["baseline_commit"] = baseline_commit
        publish = measure_publish(lab, start_broker(lab))
        cycle = measure_cycle_and_idle(lab)
        crc = measure_crc(bin_dir)
    finally:
        lab.close()

    lines = ["# klx74b benchmarks", "",
             f"{time.strftime('%Y-%m-%d %H:%M')} on {os.uname().nodename} ({os.cpu_count()} CPUs, "
             f"{os.uname().machine}); each figure: median (min to max).", ""]
    lines += comparison_table(cycle, once)
    lines += publish_table(once, publish)
    lines += reading_tables(readings)
    lines += cycle_tables(cycle, statistics.median(readings["pty"]["klx74b"]))
    lines += crc_table(crc)
    text = "\n".join(lines) + "\n"
    os.makedirs(os.path.dirname(results), exist_ok=True)
    with open(results, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main(sys.argv)
