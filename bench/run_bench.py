#!/usr/bin/env python3
"""Measures what a reading and a cycle of klx74b cost as a user sees them,
beside mbpoll, libmodbus and a floor (a bare loop of the program's own system
calls), against the simulated sensor on pseudo-terminals, and prints one
Markdown table of goals and the figures behind them (also written to the
given file). Each goal is printed beside its figure, met or not met; nothing
here passes or fails.

    run_bench.py [--short] BIN_DIR SANDBOX RESULTS_FILE BASELINE_PROGRAM BASELINE_COMMIT

BASELINE_PROGRAM is klx74b as it was before it could publish (built from
BASELINE_COMMIT), beside which a run that does not publish is measured.

--short takes a few samples of each, for CI: the figures are rougher, but
every measurement runs.
"""
import contextlib
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

READINGS = 240           # readings of each master at the short interval, over ROUNDS rounds
ROUNDS = 24
SLOW_CYCLES = 15         # cycles at the default interval, beside the idle programs
ONCE_RUNS = 20
LIBRARY_READINGS = 50
TRACED_READINGS = 4
FOOTPRINT_READINGS = 10   # readings traced by lackey, beyond the first three
IDLE_SECONDS = 10
IDLE_OFFSET_SECONDS = 5
CRC_REPETITIONS = 5
HOLDER_LOOKUPS = 50
PUBLISH_READINGS = 100
PUBLISH_RUNS = 3
PUBLISH_CYCLES = 20
SHORT = {"READINGS": 120, "ROUNDS": 12, "SLOW_CYCLES": 4, "LIBRARY_READINGS": 10, "TRACED_READINGS": 2,
         "FOOTPRINT_READINGS": 5,
         "IDLE_SECONDS": 3, "IDLE_OFFSET_SECONDS": 2, "CRC_REPETITIONS": 2, "HOLDER_LOOKUPS": 10,
         "PUBLISH_READINGS": 30, "PUBLISH_RUNS": 1, "PUBLISH_CYCLES": 5}

# The line as the simulator paces it with --line-timing: 9600 baud 8N1, the
# sensor answering 3.5 characters (reckoned at 11 bits) after the request;
# between two frames the master keeps 3.5 characters of the line's own
# format silent (t3.5).
BAUD = 9600
CHAR_MS = 10 * 1000 / BAUD
SENSOR_TURNAROUND_MS = 3.5 * 11 * 1000 / BAUD
SILENCE_MS = 3.5 * CHAR_MS
REQUEST_BYTES, ANSWER_BYTES = 8, 7
EXCHANGE_WIRE_MS = (REQUEST_BYTES + ANSWER_BYTES) * CHAR_MS + SENSOR_TURNAROUND_MS
TURNAROUND_MS = 10.0                     # the program's pause after its 8-byte request (direction line)
BYTE_TIMEOUT_MS = 100                    # the program's inter-byte time-out
SHORT_INTERVAL_S, LONG_INTERVAL_S = 0.1, 2
PRESSURE_REQUEST = bytes.fromhex("010300000001840a")   # register 0x0000 at address 1
MBPOLL = ["mbpoll", "-m", "rtu", "-a", "1", "-b", str(BAUD), "-P", "none", "-0", "-r", "0", "-c", "1"]
# The two ways a user reads without writing: the address asked, and given.
ADDRESS_READER = "--address 1 --read-only"
READERS = {"--read-only": ["--read-only"], ADDRESS_READER: ["--address", "1", "--read-only"]}

# Goals: a reading's processor time at most mbpoll's poll and at most 1.1 of
# the floor; the cycle period within 1 % of interval plus wire time; a whole
# --once --address run's wall time at most 1.05 of mbpoll -1's.
GOAL_FLOOR, GOAL_MBPOLL, GOAL_PERIOD, GOAL_ONCE_WALL = 1.10, 1.00, 0.01, 1.05


def at_most(value, limit):
    return f"at most {limit:.2f}: {'met' if value <= limit else 'not met'}"


def below(value, limit):
    return f"below {limit:.2f}: {'met' if value < limit else 'not met'}"


def within(ratio, share):
    return f"within {share:.0%}: {'met' if abs(ratio - 1) <= share else 'not met'}"


class Sim:
    """A simulator on a pseudo-terminal. With log, every request it takes is
    kept: when this process read it (perf_counter) and the simulator's own
    stamp of it (seconds of the day), and on_request, when set, is called at
    each."""

    def __init__(self, proc, link, log):
        self.proc, self.link = proc, link
        self.requests = []
        self.on_request = None
        if log:
            threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        for line in self.proc.stderr:
            if b" rx " not in line:
                continue
            h, m, s = line.split()[0].split(b":")
            self.requests.append((time.perf_counter(), int(h) * 3600 + int(m) * 60 + float(s)))
            if self.on_request is not None:
                self.on_request()

    def between(self, start, end):
        return [r for r in self.requests if start <= r[0] < end]


class Lab:
    """The programs under measurement: simulators on pseudo-terminals in a
    scratch folder, and klx74b in the sandbox. Everything it starts is stopped,
    and the folder removed, by close()."""

    def __init__(self, bin_dir, sandbox):
        self.bin = bin_dir
        self.sandbox = sandbox
        self.work = tempfile.mkdtemp(prefix="klx74b-bench-")
        self.procs = []

    def start(self, cmd, cpu=None, **kwargs):
        """Starts cmd; with cpu, it and what it starts run on that processor
        alone."""
        if cpu is not None:
            kwargs["preexec_fn"] = lambda: os.sched_setaffinity(0, {cpu})
        p = subprocess.Popen(cmd, **kwargs)
        self.procs.append(p)
        return p

    def sim(self, name, *options, log=False, cpu=None):
        """Starts a simulator on a new pseudo-terminal; with log, it keeps the
        requests it takes."""
        link = os.path.join(self.work, name)
        p = self.start([f"{self.bin}/klx74b-sim", "--pty", link, *([] if log else ["--quiet"]), *options],
                       cpu=cpu, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE if log else None)
        for _ in range(100):
            if os.path.islink(link):
                return Sim(p, link, log)
            time.sleep(0.05)
        raise SystemExit(f"simulator {name} did not start")

    def program_cmd(self, link, *issue, args=()):
        """klx74b in the sandbox, the board's direction line driven as on the
        Pi."""
        return ["bash", self.sandbox, "--tty", link, *issue, "--", f"{self.bin}/klx74b", *args]

    def floor_cmd(self, link, steps):
        return [f"{self.bin}/bench_floor", link, ",".join(steps)]

    @staticmethod
    def mbpoll_cmd(link, interval_s):
        return [*MBPOLL, "-l", str(int(interval_s * 1000)), link]

    def master(self, cmd, **kwargs):
        """A master whose console lines come on a pipe."""
        return self.start(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                          **kwargs)

    def program(self, link, *issue, args=(), cpu=None):
        return self.master(self.program_cmd(link, *issue, args=args), cpu=cpu)

    def floor(self, link, steps, cpu=None):
        return self.master(self.floor_cmd(link, steps), cpu=cpu)

    def mbpoll(self, link, interval_s, cpu=None):
        return self.master(self.mbpoll_cmd(link, interval_s), cpu=cpu)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                # A traced master leads a process group of its own: the
                # signal goes to the master through its tracer.
                if os.getpgid(p.pid) == p.pid:
                    os.killpg(p.pid, signal.SIGINT)
                else:
                    p.send_signal(signal.SIGINT)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        subprocess.run(["rm", "-rf", self.work])


# --- Figures ---------------------------------------------------------------------------

def spread(values):
    """median (min to max)"""
    return statistics.median(values), min(values), max(values)


def fmt(values, unit="ms", digits=2):
    m, lo, hi = spread(values)
    return f"{m:.{digits}f} {unit} ({lo:.{digits}f} to {hi:.{digits}f})"


def median(values):
    return statistics.median(values)


# --- Processes ------------------------------------------------------------------------

def process_cpu_s(pid):
    """Processor time (user + system) of all the process's threads so far, to
    the nanosecond: the scheduler's own count (/proc/PID/task/*/schedstat;
    /proc/PID/stat has only 10 ms ticks). The MQTT client has a thread of its
    own."""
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


def run_measured(bin_dir, cmd):
    """One whole run of cmd, from the kernel's account of that process alone
    (measured_run starts it): its processor time (user + system) in ms, its
    peak resident memory in KiB and its wall time in ms."""
    out = subprocess.run([f"{bin_dir}/measured_run", *cmd], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, text=True, check=True).stderr.split()
    cpu_us, rss_kib, status, wall_us = (int(v) for v in out[-4:])
    if status != 0:
        raise SystemExit(f"{cmd[0]} failed with status {status}")
    return {"cpu": cpu_us / 1000, "rss": rss_kib, "wall": wall_us / 1000}


def timed_lines(cmd):
    out = subprocess.run(cmd, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True, check=True).stderr
    return [int(line.split()[0]) / 1000.0 for line in out.splitlines() if line and line[0].isdigit()]


class Follower:
    """Samples a master's processor time at each of its readings: at each
    console line that starts with marker, or, with marker None, at each
    request its simulator takes (mbpoll's own lines wait in its buffer).
    wait(n) returns once n readings are in."""

    def __init__(self, proc, sim, marker):
        self.proc, self.sim = proc, sim
        self.samples = []          # (perf_counter, processor time in s)
        self.ended = threading.Event()
        self.lock = threading.Condition()
        if marker is None:
            sim.on_request = self._sample
        else:
            threading.Thread(target=self._read, args=(marker,), daemon=True).start()

    def _sample(self):
        try:
            sample = (time.perf_counter(), process_cpu_s(self.proc.pid))
        except (FileNotFoundError, ProcessLookupError):
            return
        with self.lock:
            self.samples.append(sample)
            self.lock.notify_all()

    def _read(self, marker):
        for line in self.proc.stdout:
            if line.startswith(marker):
                self._sample()
        with self.lock:
            self.ended.set()
            self.lock.notify_all()

    def wait(self, n):
        with self.lock:
            while len(self.samples) < n and not self.ended.is_set():
                self.lock.wait(1)
        if len(self.samples) < n:
            raise SystemExit(f"{self.proc.args[0]} stopped early")

    def figures(self, interval_s=None):
        """Processor time a reading, exchanges a reading (the simulator's
        requests over the readings) and, where the simulator logged, the
        period from the frames' times: the first request of each reading."""
        s = self.samples
        cpu = [(b[1] - a[1]) * 1e6 for a, b in zip(s, s[1:])]
        out = {"cpu_us": cpu, "peak_kib": proc_peak_kib(self.proc.pid)}
        if self.sim.requests:
            out["exchanges"] = len(self.sim.between(s[0][0], s[-1][0])) / (len(s) - 1)
            starts = [w[0][1] for w in (self.sim.between(a[0], b[0]) for a, b in zip(s, s[1:])) if w]
            out["periods"] = [((b - a) % 86400) * 1000 for a, b in zip(starts, starts[1:])]
            out["interval_s"] = interval_s
        return out


def wire_ms(exchanges):
    """A cycle's time on the wire: each exchange's request, the sensor's
    turnaround and its answer, and the silence between frames."""
    return exchanges * EXCHANGE_WIRE_MS + max(exchanges - 1, 0) * SILENCE_MS


# --- The program's own system calls ---------------------------------------------------

SYSCALL = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")


def strace_string(text):
    """The bytes of a string as strace -x prints it."""
    body = text[text.index('"') + 1:text.rindex('"')]
    escapes = {"n": 10, "r": 13, "t": 9, '"': 34, "\\": 92}
    out, i = bytearray(), 0
    while i < len(body):
        if body[i] == "\\" and body[i + 1] == "x":
            out.append(int(body[i + 2:i + 4], 16))
            i += 4
        elif body[i] == "\\":
            out.append(escapes.get(body[i + 1], ord(body[i + 1])))
            i += 2
        else:
            out.append(ord(body[i]))
            i += 1
    return bytes(out)


def trace(lab, cmd, sim, marker):
    """The system calls of a master over whole readings: cmd run under strace
    (its parent, as any user may trace) on sim until it has made
    TRACED_READINGS readings beyond its first two, then stopped with SIGINT
    to its process group (strace itself holds on until it has ended).
    Returns the calls (name, arguments, result) of the process that sent
    the pressure request, from its second send to its third, that one
    included; and the calls a reading over the traced readings from the
    second on."""
    out = os.path.join(lab.work, f"trace-{len(os.listdir(lab.work))}")
    traced = lab.master(["strace", "-f", "-x", "-s", "256", "-o", out, "--", *cmd], start_new_session=True)
    Follower(traced, sim, marker).wait(TRACED_READINGS + 3)
    os.killpg(traced.pid, signal.SIGINT)
    traced.wait(timeout=10)
    calls = []
    with open(out) as f:
        for line in f:
            m = SYSCALL.match(line)
            if m:
                calls.append((int(m.group(1)), m.group(2), m.group(3), int(m.group(4))))
    sender = next(pid for pid, name, args, _ in calls
                  if name == "write" and '"' in args and strace_string(args) == PRESSURE_REQUEST)
    calls = [(name, args, result) for pid, name, args, result in calls if pid == sender]
    sends = [i for i, (name, args, _) in enumerate(calls)
             if name == "write" and '"' in args and strace_string(args) == PRESSURE_REQUEST]
    if len(sends) < 3:
        raise SystemExit(f"no whole reading in the trace of {cmd}")
    return calls[sends[1] + 1:sends[2] + 1], (sends[-1] - sends[1]) / (len(sends) - 2)


def poll_fds(args):
    return [(int(fd), events) for fd, events in re.findall(r"\{fd=(-?\d+)(?:, events=(\w+))?", args)]


def floor_steps(calls):
    """The floor's steps (see bench/floor_bench.c) for one reading's calls;
    and the calls it has no step for."""
    line_fd = next(int(args.split(",")[0]) for name, args, _ in calls
                   if name == "write" and strace_string(args) == PRESSURE_REQUEST)
    steps, unknown, i = [], [], 0
    while i < len(calls):
        name, args, result = calls[i]
        fd = int(args.split(",")[0]) if args[:1].isdigit() else None
        if name == "poll":
            fds = poll_fds(args)
            timeout = int(args.rsplit(",", 1)[1])
            def watches_line(k):
                return calls[k][0] == "poll" and any(f == line_fd for f, _ in poll_fds(calls[k][1]))
            if watches_line(i) and result > 0 and i + 1 < len(calls) and calls[i + 1][0] == "read":
                got = 0
                while i + 1 < len(calls) and watches_line(i) and calls[i + 1][0] == "read":
                    got += max(calls[i + 1][2], 0)
                    i += 2
                steps.append(f"recv:{got}:{timeout}")
                continue
            if any(f == line_fd for f, _ in fds):
                steps.append(f"poll:{timeout}")
            elif any(events == "POLLOUT" for _, events in fds):
                steps.append(f"pollout:{timeout}")
            else:
                steps.append(f"pause:{timeout}")
        elif name == "read" and fd == line_fd:
            # A read without a poll first (the rest of a frame after its
            # wire time): what came, and the rest waited for as recv does.
            steps.append(f"take:{max(result, 0)}:{BYTE_TIMEOUT_MS}")
        elif name == "write" and fd == line_fd:
            steps.append(f"send:{strace_string(args).hex()}")
        elif name == "write":
            steps.append(f"write:{strace_string(args).hex()}")
        elif name == "ioctl" and fd == line_fd and "TCFLSH" in args:
            steps.append("flush")
        elif name == "ioctl" and fd == line_fd and "TCSBRK" in args:
            steps.append("drain")
        else:
            unknown.append(name)
        i += 1
    # The loop starts after the reading's last console line: with the pause.
    last = max(k for k, step in enumerate(steps) if step.startswith("write:"))
    return steps[last + 1:] + steps[:last + 1], unknown


def syscall_counts(calls):
    counts = {}
    for name, _, _ in calls:
        counts[name] = counts.get(name, 0) + 1
    return ", ".join(f"{n} {c}" for n, c in sorted(counts.items(), key=lambda kv: -kv[1]))


def derive_floors(lab):
    """Each reader's floor, from one trace of the program's cycle at the
    short interval on a paced line; the floor itself and mbpoll traced the
    same way, so that the counts stand side by side."""
    def traced(name, cmd_of, marker):
        sim = lab.sim(f"trace-{name}", "--line-timing", log=marker is None)
        found = trace(lab, cmd_of(sim.link), sim, marker)
        sim.proc.send_signal(signal.SIGINT)
        sim.proc.wait(timeout=10)
        return found

    floors = {}
    for k, (name, args) in enumerate(READERS.items()):
        calls, per_reading = traced(f"reader{k}", lambda link: lab.program_cmd(
            link, args=[*args, "--interval", str(SHORT_INTERVAL_S)]), b"pressure= ")
        steps, unknown = floor_steps(calls)
        floor_calls, floor_per_reading = traced(f"floor{k}", lambda link: lab.floor_cmd(link, steps), b"pressure= ")
        floors[name] = {"steps": steps, "unknown": unknown, "calls": per_reading, "counts": syscall_counts(calls),
                        "floor_calls": floor_per_reading, "floor_counts": syscall_counts(floor_calls)}
    calls, per_reading = traced("mbpoll", lambda link: lab.mbpoll_cmd(link, SHORT_INTERVAL_S), None)
    floors["mbpoll"] = {"calls": per_reading, "counts": syscall_counts(calls)}
    return floors


# --- Measurements ---------------------------------------------------------------------

def bench_cpus():
    """The two processors on which every master compared runs, the master on
    the first and its simulator on the second. Master and simulator wake each
    other for every byte: their wake-ups cross processors, as the wake-ups
    of a UART's interrupt do on a Pi, and cost what they cost on these two
    processors for every master alike (two runs of one and the same loop on
    other pairs of processors of this virtual machine differ by half). The
    first processor, where the interrupts land, is left out where there are
    enough."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 3:
        return cpus[1], cpus[2]
    return cpus[-1], cpus[0]


@contextlib.contextmanager
def processors_awake():
    """While it lasts, no processor of the machine sleeps deeper than a
    poll when idle (a PM QoS request of no wake-up latency, held open on
    /dev/cpu_dma_latency, as latency benchmarks hold it); yields whether it
    could be had (root only). On this virtual machine a processor that halts
    between two readings hands its physical core back to the host, and wakes
    with caches and TLB that the host has used meanwhile: every line and page
    a reading touches is then fetched again, and a reading costs about 2.5
    times what it costs with the caches kept, for every master alike. A Pi's
    core idles in WFI with its caches kept."""
    try:
        fd = os.open("/dev/cpu_dma_latency", os.O_WRONLY)
    except OSError:
        yield False
        return
    try:
        os.write(fd, struct.pack("i", 0))
        yield True
    finally:
        os.close(fd)


def measure_readings(lab, floors):
    """A reading as the user sees it on a paced line at the short interval:
    each reader of klx74b, its floor, and mbpoll polling the same register
    at the same rate, each on a simulator of its own. Each runs alone, all on
    the same two processors (bench_cpus), in turn, in ROUNDS rounds each in
    an order of its own, and the readings of its rounds are pooled: alone, none of
    them pays for another's wake-ups or for what another evicted from the
    caches, and the many short turns spread what the machine does meanwhile,
    and where each run's memory happened to land, over all of them (in three
    long turns, two runs of one and the same floor still differed by a
    sixth)."""
    cpu, sim_cpu = bench_cpus()
    starts = {}
    for name, args in READERS.items():
        starts[name] = (lambda link, args=args: lab.program(
            link, args=[*args, "--interval", str(SHORT_INTERVAL_S)], cpu=cpu), b"pressure= ")
        starts[f"floor of {name}"] = (lambda link, name=name: lab.floor(link, floors[name]["steps"], cpu=cpu),
                                      b"pressure= ")
    starts["mbpoll"] = (lambda link: lab.mbpoll(link, SHORT_INTERVAL_S, cpu=cpu), None)
    names = list(starts)
    per_round = -(-READINGS // ROUNDS)
    figures = {}
    # Each round in an order of its own, the same in every run: a master
    # then starts after every other in turn, and no master always pays, or
    # gains, for what one particular master before it left behind.
    orders = random.Random(ROUNDS)
    for _ in range(ROUNDS):
        for name in orders.sample(names, len(names)):
            start, marker = starts[name]
            sim = lab.sim(f"reading-{len(lab.procs)}", "--line-timing", log=True, cpu=sim_cpu)
            f = Follower(start(sim.link), sim, marker)
            # Counting starts at the first reading: before it is the start-up.
            f.wait(per_round + 1)
            got = f.figures(SHORT_INTERVAL_S)
            stop(f.proc)
            stop(sim.proc)
            pooled = figures.setdefault(name, {"cpu_us": [], "periods": [], "exchanges": [], "peak_kib": 0,
                                               "interval_s": SHORT_INTERVAL_S})
            pooled["cpu_us"] += got["cpu_us"]
            pooled["periods"] += got.get("periods", [])
            pooled["exchanges"].append(got.get("exchanges", 0))
            pooled["peak_kib"] = max(pooled["peak_kib"], got["peak_kib"])
    for pooled in figures.values():
        pooled["exchanges"] = statistics.mean(pooled["exchanges"])
    return figures


def measure_readings_both_ways(lab, floors):
    """The readings twice: with the processors kept awake (the work of a
    reading: its instructions, the kernel's paths, the wake-ups), where that
    can be had, and as the machine idles (that work, and the caches the
    virtual machine's host leaves cold after each halt). Returns the awake
    figures, or None, and the idle ones."""
    with processors_awake() as awake:
        kept = measure_readings(lab, floors) if awake else None
    return kept, measure_readings(lab, floors)


# Valgrind loads a position-independent program at this address (amd64).
VALGRIND_PIE_BASE = 0x108000
CACHE_LINE, PAGE = 64, 4096


def symbol_offset(path, name):
    """The offset of the first symbol of path whose demangled name starts with
    name, or of its PLT entry name@plt; None where there is none."""
    for line in subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True, text=True).stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[2].startswith(name):
            return int(parts[0], 16)
    for line in subprocess.run(["objdump", "-d", path], capture_output=True, text=True).stdout.splitlines():
        if line.endswith(f"<{name}@plt>:"):
            return int(line.split()[0], 16)
    return None


def footprint(lab, name, cmd, binary, marker):
    """What one reading of cmd touches, as valgrind's lackey traces every
    fetch and every access: the instructions, and the distinct cache lines
    and pages of code and of data, from one fetch of the marker (a function
    run once a reading) to the next; the median over the traced readings
    from the third on. The same for every run of the same binary whatever
    the machine does meanwhile."""
    offset = symbol_offset(binary, marker)
    if offset is None:
        return None
    log = os.path.join(lab.work, f"footprint-{name}.log")
    traced = lab.master(cmd(["valgrind", "--tool=lackey", "--trace-mem=yes", f"--log-file={log}"]))
    got = 0
    for line in traced.stdout:
        got += line.startswith(b"pressure= ")
        if got == FOOTPRINT_READINGS + 3:
            break
    stop(traced)
    mark, windows, current = VALGRIND_PIE_BASE + offset, [], None
    with open(log) as f:
        for line in f:
            kind, _, rest = line.strip().partition(" ")
            if kind not in ("I", "L", "S", "M"):
                continue
            address = int(rest.strip().split(",")[0], 16)
            if kind == "I" and address == mark:
                if current is not None:
                    windows.append(current)
                current = {"instructions": 0, "code": set(), "data": set()}
            elif current is not None:
                if kind == "I":
                    current["instructions"] += 1
                    current["code"].add(address // CACHE_LINE)
                else:
                    current["data"].add(address // CACHE_LINE)
    windows = windows[2:]
    if not windows:
        return None
    lines_per_page = PAGE // CACHE_LINE
    return {"instructions": median([w["instructions"] for w in windows]),
            "code_lines": median([len(w["code"]) for w in windows]),
            "data_lines": median([len(w["data"]) for w in windows]),
            "code_pages": median([len({a // lines_per_page for a in w["code"]}) for w in windows]),
            "data_pages": median([len({a // lines_per_page for a in w["data"]}) for w in windows])}


def measure_footprints(lab, floors):
    """What a reading of klx74b --address 1 --read-only touches beside its
    floor's, each under lackey on a paced simulator of its own."""
    if os.uname().machine != "x86_64" or shutil.which("valgrind") is None:
        return None
    args = [*READERS[ADDRESS_READER], "--interval", str(SHORT_INTERVAL_S)]
    program = f"{lab.bin}/klx74b"
    floor = f"{lab.bin}/bench_floor"
    program_link = lab.sim("lackey-program", "--line-timing").link
    floor_link = lab.sim("lackey-floor", "--line-timing").link
    return {
        "klx74b": footprint(lab, "program", lambda v: ["bash", lab.sandbox, "--tty", program_link, "--", *v, program,
                                                       *args], program, "app::append_pressure_line"),
        "floor": footprint(lab, "floor", lambda v: [*v, floor, floor_link, ",".join(floors[ADDRESS_READER]["steps"])],
                           floor, "tcdrain"),
    }


def measure_slow_cycle_and_idle(lab):
    """At once: the --address cycle at the default interval on a paced line,
    for its period and what its pause costs, mbpoll polling at the same
    rate beside it, and the program idle while halted and while waiting on a
    silent sensor."""
    sim = lab.sim("slow", "--line-timing", log=True)
    cycling = Follower(lab.program(sim.link, args=[*READERS[ADDRESS_READER], "--interval",
                                                   str(LONG_INTERVAL_S)]), sim, b"pressure= ")
    sim = lab.sim("slow-poller", "--line-timing", log=True)
    polling = Follower(lab.mbpoll(sim.link, LONG_INTERVAL_S), sim, None)
    halted = lab.program(lab.sim("halted").link, "--issue", "Debian GNU/Linux 12 \\n \\l")
    waiting = lab.program(lab.sim("silent", "--silent-every", "1").link)
    # The idle programs are sampled once a second from some seconds after
    # their start: the waiter on the silent sensor wakes once per response
    # time-out and its pause, and the window holds such wake-ups wherever the
    # start-up put them.
    time.sleep(IDLE_OFFSET_SECONDS)
    idle = []
    for _ in range(IDLE_SECONDS + 1):
        idle.append((process_cpu_s(halted.pid), process_cpu_s(waiting.pid)))
        time.sleep(1)
    for f in (cycling, polling):
        f.wait(SLOW_CYCLES + 1)
    slow = {ADDRESS_READER: cycling.figures(LONG_INTERVAL_S), "mbpoll": polling.figures(LONG_INTERVAL_S)}
    for p in (cycling.proc, polling.proc, halted, waiting):
        stop(p)
    return slow, {"halted_us": [(b[0] - a[0]) * 1e6 for a, b in zip(idle, idle[1:])],
                  "waiting_us": [(b[1] - a[1]) * 1e6 for a, b in zip(idle, idle[1:])]}


def measure_once(lab, baseline):
    """Whole runs, as on a PC with a USB adapter (the program alone, no
    sandbox, no GPIO), taking turns so that a change in the machine's load
    meets all of them: a --once --address run and mbpoll -1 on a paced line
    (the wall time a user waits), and on a bare pseudo-terminal a
    --once --read-only run, mbpoll -1, the same run of the program before it
    could publish, and the start-up alone (--version) of both. Then what the
    start-up's look for another program on the port costs by itself."""
    paced, bare = lab.sim("once-line", "--line-timing").link, lab.sim("once").link
    program = [f"{lab.bin}/klx74b", "--direction", "none", "--once"]
    commands = {
        "address_line": [*program, "--device", paced, "--address", "1", "--read-only"],
        "mbpoll_line": [*MBPOLL, "-1", paced],
        "klx74b": [*program, "--device", bare, "--read-only"],
        "mbpoll": [*MBPOLL, "-1", bare],
        "baseline": [baseline, "--device", bare, "--direction", "none", "--once", "--read-only"],
        "start": [f"{lab.bin}/klx74b", "--version"],
        "baseline_start": [baseline, "--version"],
    }
    runs = {name: [] for name in commands}
    for _ in range(ONCE_RUNS):
        for name, cmd in commands.items():
            runs[name].append(run_measured(lab.bin, cmd))
    out = subprocess.run([f"{lab.bin}/bench_holder", bare, str(HOLDER_LOOKUPS)], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr.split()
    runs["holder_ms"] = float(out[-1]) / 1000
    return runs


def measure_library(lab):
    """One exchange of the sensor code alone (bench_reading) beside
    libmodbus's, on a pseudo-terminal as it is and paced like a 9600-baud
    line."""
    figures = {}
    for timing, options in (("pty", []), ("line", ["--line-timing"])):
        link = lab.sim(f"library-{timing}", *options).link
        figures[timing] = {
            "klx74b": timed_lines([f"{lab.bin}/bench_reading", link, str(LIBRARY_READINGS)]),
            "libmodbus": timed_lines([f"{lab.bin}/bench_libmodbus", link, str(LIBRARY_READINGS)]),
        }
    return figures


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
    once at the default interval, each on a simulator of its own, one of them
    with --mqtt; every thread of each counted from one reading to the next.
    The first reading is left out: it holds the connection and the discovery
    config."""
    link = lab.sim("publish").link
    library = []
    for _ in range(PUBLISH_RUNS):
        out = subprocess.run([f"{lab.bin}/bench_publish", link, url,
                              os.path.join(lab.work, "klx74b.prom"), str(PUBLISH_READINGS)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True).stderr
        library.append({name: float(value) for name, value in (line.split() for line in out.splitlines())})
    followers = {}
    for name, extra in (("plain", []), ("mqtt", ["--mqtt", url, "--mqtt-id", "cycle"])):
        sim = lab.sim(f"cycle-{name}")
        followers[name] = Follower(lab.program(sim.link, args=["--read-only", *extra]), sim, b"pressure= ")
    for f in followers.values():
        f.wait(PUBLISH_CYCLES + 2)
    cycles = {name: f.figures()["cpu_us"][1:] for name, f in followers.items()}
    for f in followers.values():
        stop(f.proc)
    return library, cycles


def measure_crc(bin_dir):
    """The CRC, table-driven beside bitwise."""
    return json.loads(subprocess.run([f"{bin_dir}/bench_crc", "--benchmark_format=json", "--benchmark_min_time=0.1",
                                      f"--benchmark_repetitions={CRC_REPETITIONS}"],
                                     stdout=subprocess.PIPE, check=True, text=True).stdout)


# --- Tables ---------------------------------------------------------------------------

def period_figures(f):
    """The mean period, interval plus wire time, and their ratio."""
    expected = f["interval_s"] * 1000 + wire_ms(round(f["exchanges"]))
    mean = statistics.mean(f["periods"])
    return mean, expected, mean / expected


def floor_us(figures, floors, name):
    """The floor a reader is held against: the readings of every floor that
    replays the same calls as its own, pooled (the two readers' floors are
    often one and the same loop, measured twice: what they differ by is the
    measurement's own spread, and both halve it)."""
    steps = floors[name]["steps"]
    return median([us for other in READERS if floors[other]["steps"] == steps
                   for us in figures[f"floor of {other}"]["cpu_us"]])


def goals_table(awake, readings, slow, once, idle, floors):
    lines = ["## Goals", "", "| figure | value | goal |", "|---|---|---|"]
    ways = ((awake, "processors kept awake"), (readings, "as the machine idles")) if awake else \
        ((readings, "as the machine idles (processors kept awake: needs root)"),)
    for name in READERS:
        for figures, way in ways:
            r = median(figures[name]["cpu_us"])
            floor = floor_us(figures, floors, name)
            mbpoll_us = median(figures["mbpoll"]["cpu_us"])
            lines += [f"| `{name}`: processor time a reading / its floor's, {way} | {r / floor:.2f} | "
                      f"{at_most(r / floor, GOAL_FLOOR)} |",
                      f"| `{name}`: processor time a reading / mbpoll's poll, {way} | {r / mbpoll_us:.2f} | "
                      f"{at_most(r / mbpoll_us, GOAL_MBPOLL)} |"]
    for name, f in (*((n, readings[n]) for n in READERS), (ADDRESS_READER, slow[ADDRESS_READER])):
        _, _, ratio = period_figures(f)
        lines.append(f"| `{name} --interval {f['interval_s']:g}`: period / (interval + wire time) | {ratio:.4f} | "
                     f"{within(ratio, GOAL_PERIOD)} |")
    wall = median([r["wall"] for r in once["address_line"]]) / median([r["wall"] for r in once["mbpoll_line"]])
    memory = median([r["rss"] for r in once["klx74b"]]) / median([r["rss"] for r in once["mbpoll"]])
    halted = sum(idle["halted_us"])
    lines += [f"| `--once --address 1 --read-only` wall time / `mbpoll -1`'s | {wall:.2f} | "
              f"{at_most(wall, GOAL_ONCE_WALL)} |",
              f"| peak resident memory of a `--once --read-only` run / `mbpoll -1`'s | {memory:.2f} | "
              f"{below(memory, 1.00)} |",
              f"| processor time halted on a rejected platform, {IDLE_SECONDS} s | {halted:.0f} us | "
              f"none: {'met' if halted == 0 else 'not met'} |",
              f"| processor time waiting on a silent sensor, {IDLE_SECONDS} s | {sum(idle['waiting_us']):.0f} us | "
              "its retries' only (no goal) |", ""]
    return lines


def reading_table(readings, floors, way, with_steps=True):
    mbpoll_us = median(readings["mbpoll"]["cpu_us"])
    lines = [f"## A reading as the user sees it, {way}: 9600-baud line timing, every {SHORT_INTERVAL_S:g} s, "
             "in turns", "", f"{READINGS} readings of each master, each on a simulator of its own, each alone, every "
             f"master on one processor and its simulator on another, the same two for all, in {ROUNDS} rounds of "
             "turns. Processor time is user + system of the process (the scheduler's count, "
             "/proc/PID/task/*/schedstat), from one console line (mbpoll: one request) to the next. The floor "
             "replays, in a bare C loop against the same simulator, the system calls that one strace of the "
             "program's cycle showed.", "",
             "| master | processor time a reading | exchanges a reading | an exchange | / floor | / mbpoll | "
             "peak memory | system calls a reading |", "|---|---|---|---|---|---|---|---|"]
    for name, r in readings.items():
        us = median(r["cpu_us"])
        ratio_floor = f"{us / floor_us(readings, floors, name):.2f}" if name in READERS else ""
        if name in floors:
            calls = f"{floors[name]['calls']:.0f} ({floors[name]['counts']})"
        elif name.startswith("floor of "):
            src = floors[name[len("floor of "):]]
            calls = f"{src['floor_calls']:.0f} ({src['floor_counts']})"
        else:
            calls = ""
        lines.append(f"| {'`' + name + '`' if name in READERS else name} | {fmt(r['cpu_us'], 'us', 1)} | "
                     f"{r['exchanges']:.2f} | {us / r['exchanges']:.1f} us | {ratio_floor} | "
                     f"{us / mbpoll_us:.2f} | {r['peak_kib']} KiB | {calls} |")
    lines.append("")
    if len({tuple(floors[name]["steps"]) for name in READERS}) == 1:
        lines += ["Both floors replay the same calls: each reader is held against the readings of both, pooled.", ""]
    for name in READERS if with_steps else ():
        f = floors[name]
        lines.append(f"Floor of `{name}`: {', '.join(s.split(':')[0] for s in f['steps'])}"
                     + (f"; not replayed: {', '.join(f['unknown'])}" if f["unknown"] else "") + ".")
    return lines + [""]


def footprint_table(footprints):
    if footprints is None or None in footprints.values():
        return ["## What a reading touches", "", "Not measured: needs valgrind on x86-64.", ""]
    program, floor = footprints["klx74b"], footprints["floor"]
    rows = [("instructions", "instructions"), ("code_lines", "cache lines of code"),
            ("data_lines", "cache lines of data (stack included)"), ("code_pages", "pages of code"),
            ("data_pages", "pages of data")]
    lines = ["## What a reading touches", "",
             f"`{ADDRESS_READER}` and its floor, each traced by valgrind's lackey (every fetch and every access) "
             f"over {FOOTPRINT_READINGS} readings after the first three, each a whole cycle (from one pass of the "
             "same point to the next): the same for every run of the same build, whatever the machine does. The kernel's side is "
             "not in it. A processor that slept between two readings, its caches used by other work meanwhile, "
             "fetches each of these lines again, and walks the page tables for each page: what the program "
             "touches beyond its floor costs more as the machine idles than with its processors kept awake.", "",
             "| per reading | klx74b | floor | klx74b beyond its floor |", "|---|---|---|---|"]
    for key, what in rows:
        lines.append(f"| {what} | {program[key]:.0f} | {floor[key]:.0f} | {program[key] - floor[key]:.0f} |")
    return lines + [""]


def period_table(readings, slow):
    lines = ["## The cycle's period at line timing", "",
             f"Wire time of an exchange: {REQUEST_BYTES} + {ANSWER_BYTES} characters and the simulated sensor's "
             f"turnaround ({SENSOR_TURNAROUND_MS:.2f} ms) = {EXCHANGE_WIRE_MS:.2f} ms; between two exchanges of a "
             f"cycle the line is silent t3.5 ({SILENCE_MS:.2f} ms) more. The period is taken from the simulator's "
             "times of the frames: the first request of each cycle.", "",
             "| cycle | cycles | period | mean | interval + wire time | ratio | goal |",
             "|---|---|---|---|---|---|---|"]
    rows = [*((n, readings[n], True) for n in READERS), (ADDRESS_READER, slow[ADDRESS_READER], True),
            ("mbpoll", readings["mbpoll"], False), ("mbpoll", slow["mbpoll"], False)]
    for name, f, goal in rows:
        mean, expected, ratio = period_figures(f)
        what = f"`{name} --interval {f['interval_s']:g}`" if name != "mbpoll" else \
            f"mbpoll `-l {f['interval_s'] * 1000:g}`"
        lines.append(f"| {what} | {len(f['periods'])} | {fmt(f['periods'])} | {mean:.2f} ms | {expected:.2f} ms | "
                     f"{ratio:.4f} | {within(ratio, GOAL_PERIOD) if goal else ''} |")
    return lines + [""]


def once_table(once):
    def column(name, key):
        return [r[key] for r in once[name]]

    def row(what, now, other, goal=None, unit="ms"):
        value = (lambda v: fmt(v, unit)) if unit == "ms" else (lambda v: f"{median(v):.0f} {unit}")
        ratio = median(now) / median(other)
        return f"| {what} | {value(now)} | {value(other)} | {ratio:.2f} | {goal(ratio) if goal else ''} |"

    return ["## Whole runs beside mbpoll", "", "| what | klx74b | mbpoll | ratio | goal |", "|---|---|---|---|---|",
            row(f"wall time of `--once --address 1 --read-only` / `mbpoll -1`, 9600-baud line timing, "
                f"{ONCE_RUNS} runs", column("address_line", "wall"), column("mbpoll_line", "wall"),
                lambda r: at_most(r, GOAL_ONCE_WALL)),
            row("processor time of those runs", column("address_line", "cpu"), column("mbpoll_line", "cpu")),
            row(f"processor time of `--once --read-only` / `mbpoll -1`, bare pseudo-terminal, {ONCE_RUNS} runs",
                column("klx74b", "cpu"), column("mbpoll", "cpu"), lambda r: at_most(r, 1.00)),
            f"| of that run, the start-up's look for another program on the port (a walk of /proc), "
            f"{HOLDER_LOOKUPS} times | {once['holder_ms']:.2f} ms | | | |",
            row("peak resident memory of those runs", column("klx74b", "rss"), column("mbpoll", "rss"),
                lambda r: below(r, 1.00), "KiB"), ""]


def publish_table(once, publish, baseline_commit):
    """Publishing: nothing spent without it, bounded with it."""
    def column(name, key):
        return [r[key] for r in once[name]]

    def row(what, now, before, unit="ms"):
        value = (lambda v: fmt(v)) if unit == "ms" else (lambda v: f"{median(v):.0f} KiB")
        ratio = median(now) / median(before)
        return f"| {what} | {value(now)} | {value(before)} | {ratio:.2f} | {at_most(ratio, 1.05)} |"

    library, cycles = publish

    def figure(name):
        return [f[name] for f in library]

    alone, with_mqtt = figure("reading_alone_us"), figure("reading_with_mqtt_us")
    mqtt_ratio = median(cycles["mqtt"]) / median(cycles["plain"])
    return ["## Publishing (MQTT, the text file)", "",
            f"| without `--mqtt`: this klx74b / the one before publishing ({baseline_commit}) | now | before | "
            f"ratio | goal |", "|---|---|---|---|---|",
            row(f"start-up alone (`--version`), processor time, {ONCE_RUNS} runs", column("start", "cpu"),
                column("baseline_start", "cpu")),
            row(f"a whole `--once --read-only` run, processor time, {ONCE_RUNS} runs", column("klx74b", "cpu"),
                column("baseline", "cpu")),
            row("peak resident memory of those runs", column("klx74b", "rss"), column("baseline", "rss"), "KiB"),
            "", "| with `--mqtt`, every thread counted | figure |", "|---|---|",
            f"| the program's `--read-only` cycle (its lines), {PUBLISH_CYCLES} cycles | "
            f"{fmt(cycles['plain'], 'us')} |",
            f"| the same beside it with `--mqtt`, each reading acknowledged by a local mosquitto | "
            f"{fmt(cycles['mqtt'], 'us')} |",
            f"| **ratio** | **{mqtt_ratio:.2f}** ({at_most(mqtt_ratio, 1.50)}) |",
            f"| bench_publish ({PUBLISH_RUNS} x {PUBLISH_READINGS} readings): the library's path alone, "
            f"no console lines | |",
            f"| processor time of a reading alone | {fmt(alone, 'us')} |",
            f"| of a reading handed to the MQTT client, acknowledged by a local mosquitto | {fmt(with_mqtt, 'us')} |",
            f"| ratio | {median(with_mqtt) / median(alone):.2f} |",
            f"| of that, the hand-over on the measuring thread | "
            f"{fmt(figure('hand_over_on_the_measuring_thread_us'), 'us')} |",
            f"| the text file replaced after a reading (written, flushed to disk, renamed) | "
            f"{fmt(figure('textfile_write_us'), 'us')} |", ""]


def library_table(library):
    lines = []
    for timing, title in (("pty", "pseudo-terminal"), ("line", "9600-baud line timing")):
        r = library[timing]
        over = [t - TURNAROUND_MS for t in r["klx74b"]]
        lines += [f"## One exchange of the sensor code beside libmodbus's, {title}", "", "| what | time |",
                  "|---|---|",
                  f"| klx74b `KLX74B_get_pressure`, {LIBRARY_READINGS} readings | {fmt(r['klx74b'])} |",
                  f"| of that beyond its {TURNAROUND_MS:.0f} ms turnaround | {fmt(over)} |",
                  f"| libmodbus `modbus_read_registers`, {LIBRARY_READINGS} readings | {fmt(r['libmodbus'])} |"]
        if timing == "line":
            lines.append(f"| physical limit: request and answer on the wire and the sensor's turnaround; with the "
                         f"silence t3.5 before the next request | {EXCHANGE_WIRE_MS:.2f} ms; "
                         f"{EXCHANGE_WIRE_MS + SILENCE_MS:.2f} ms |")
        lines += [""]
    return lines


def idle_table(idle, readings, slow):
    def pause_row(name, what):
        fast, slow_us = readings[name]["cpu_us"], slow[name]["cpu_us"]
        return (f"| {what} | {fmt(fast, 'us', 1)} | {fmt(slow_us, 'us', 1)} ({len(slow_us)} readings) | "
                f"{median(slow_us) / median(fast):.2f} |")

    return ["## Waiting costs nothing", "", "| what | processor time per second | in all |", "|---|---|---|",
            f"| klx74b halted on a rejected platform, {IDLE_SECONDS} s | {fmt(idle['halted_us'], 'us')} | "
            f"{sum(idle['halted_us']):.0f} us |",
            f"| klx74b waiting on a silent sensor, {IDLE_SECONDS} s | {fmt(idle['waiting_us'], 'us')} | "
            f"{sum(idle['waiting_us']):.0f} us |", "",
            f"| processor time a reading, the pause {SHORT_INTERVAL_S:g} s / {LONG_INTERVAL_S:g} s long | "
            f"{SHORT_INTERVAL_S:g} s | {LONG_INTERVAL_S:g} s | ratio |", "|---|---|---|---|",
            pause_row(ADDRESS_READER, f"klx74b `{ADDRESS_READER}`"),
            pause_row("mbpoll", "mbpoll beside it"), ""]


def crc_table(crc):
    def per_byte(name, size):
        return [b["real_time"] / size for b in crc["benchmarks"]
                if b["name"] == f"{name}/{size}" and b.get("run_type", "iteration") == "iteration"]

    lines = [f"## CRC16, {CRC_REPETITIONS} repetitions", "", "| input | table-driven | bitwise | ratio of medians |",
             "|---|---|---|---|"]
    for size in (5, 6, 4096):
        t, b = per_byte("BM_Crc16Table", size), per_byte("BM_Crc16Bitwise", size)
        lines.append(f"| {size} bytes | {fmt(t, 'ns/byte')} | {fmt(b, 'ns/byte')} | "
                     f"{median(b) / median(t):.1f}x |")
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
        floors = derive_floors(lab)
        awake, readings = measure_readings_both_ways(lab, floors)
        footprints = measure_footprints(lab, floors)
        slow, idle = measure_slow_cycle_and_idle(lab)
        once = measure_once(lab, baseline)
        publish = measure_publish(lab, start_broker(lab))
        library = measure_library(lab)
        crc = measure_crc(bin_dir)
    finally:
        lab.close()

    lines = ["# klx74b benchmarks", "",
             f"{time.strftime('%Y-%m-%d %H:%M')} on {os.uname().nodename} ({os.cpu_count()} CPUs, "
             f"{os.uname().machine}, {len([p for p in os.listdir('/proc') if p.isdigit()])} processes); "
             "each figure: median (min to max).", ""]
    lines += goals_table(awake, readings, slow, once, idle, floors)
    if awake:
        lines += reading_table(awake, floors, "processors kept awake")
    lines += reading_table(readings, floors, "as the machine idles", with_steps=not awake)
    lines += footprint_table(footprints)
    lines += period_table(readings, slow)
    lines += once_table(once)
    lines += publish_table(once, publish, baseline_commit)
    lines += library_table(library)
    lines += idle_table(idle, readings, slow)
    lines += crc_table(crc)
    text = "\n".join(lines) + "\n"
    os.makedirs(os.path.dirname(results), exist_ok=True)
    with open(results, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main(sys.argv)
