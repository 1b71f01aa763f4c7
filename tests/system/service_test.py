#!/usr/bin/env python3
"""The packaged klx74b service under a real systemd, checked from outside.

scripts/test-service makes the guest's disk (Debian 12, the package installed
and enabled, ttyS1 linked to /dev/ttySC1, /etc/issue as on the board's own
system) and runs this. It boots the guest with qemu-system-x86_64 on the
guest's kernel, puts klx74b-sim on the host end of ttyS1, a second one at
another address on the host end of ttyS2, the second port, where an instance
of the template unit (klx74b@ttyS2.service) reads, and drives the guest
through a small agent on a virtio port (tests/system/guest-agent). The
guest's network card leads only to a mosquitto broker on this machine's
loopback, which the service reaches with the drop-in of docs/watching.md.
"""

import argparse
import base64
import fcntl
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import tty
import time

# Generous bounds: the guest is emulated (TCG) where KVM does not boot it, and
# a CI machine may have two cores.
KVM_FIRST_LINE_S = 20
BOOT_S = 300
COMMAND_S = 120
READINGS_S = 90
RESTART_S = 60
# With the sensor silent the address query waits out the 1 s response
# time-out, then the bus's silence of three response time-outs after it (the
# 1 s pause passes within it): 4 s between requests. A second time-out
# would add as much again; the bound leaves the emulated guest 900 ms.
RESPONSE_TIMEOUT_S = 1.0
LATE_ANSWER_GUARD_TIMEOUTS = 3
SILENT_RETRY_S = (1 + LATE_ANSWER_GUARD_TIMEOUTS) * RESPONSE_TIMEOUT_S
SILENT_RETRY_MIN_S = SILENT_RETRY_S - 0.1
SILENT_RETRY_MAX_S = SILENT_RETRY_S + 0.9
SILENT_S = 2 * SILENT_RETRY_MAX_S + 10

RESTART_SEC = 5            # the unit's RestartSec=
HIGHEST_EXPOSURE = 1.0     # systemd's "safe"
DYNAMIC_UIDS = range(61184, 65520)
GUEST_PACKAGE = "/var/cache/klx74b-test/klx74b.deb"  # where scripts/test-service leaves it
REQUEST_LENGTH = 8  # address, function, register, count or value, CRC
ADDRESS_QUERY = bytes.fromhex("ff03000f0001a1d7")  # register 0x000F at 0xFF
PRESSURE_READ_252 = bytes.fromhex("fc030000000191e7")  # register 0x0000 at 252

MAIN_UNIT = "klx74b.service"
# The shipped /etc/default/klx74b.
MAIN_COMMAND = ["/usr/bin/klx74b", "--read-only"]
# The template's instance on the second port, with an options file of its own
# whose options come before the instance's device.
SECOND_PORT = "ttyS2"
INSTANCE_UNIT = f"klx74b@{SECOND_PORT}.service"
INSTANCE_OPTIONS_FILE = f"/etc/default/klx74b@{SECOND_PORT}"
INSTANCE_OPTIONS = ["--read-only", "--direction", "none", "--timeout", "900"]
INSTANCE_COMMAND = ["/usr/bin/klx74b", *INSTANCE_OPTIONS, "--device", f"/dev/{SECOND_PORT}"]

# The console lines as printed, each ending in a carriage return.
STARTUP_LINES = ["set wiringPi lib success  !!! \r", "Current environment: Raspbian\r",
                 "set uart success  !!! \r", "set uart success  !!! \r"]
# The simulator starts at address 252 holding 800 counts. The service reads
# without writing the address (klx74b --read-only): the sensor stays at 252.
FIRST_SENSOR = ["--address", "252"]
FIRST_CYCLES = ["addr= 252 \r", "pressure= 1.00000Mpa\r",
                "addr= 252 \r", "pressure= 1.00000Mpa\r"]
# The sensor on the second port: another address and pressure, so that its
# lines tell which port the instance reads.
SECOND_SENSOR = ["--address", "17", "--raw", "1600"]
SECOND_CYCLES = ["addr= 17 \r", "pressure= 2.00000Mpa\r",
                 "addr= 17 \r", "pressure= 2.00000Mpa\r"]
# A read-only cycle ends with its pressure line.
CYCLE_END = "pressure= "
# "\r\nHandler:Program stop\r\n": a line of its own after whatever was printed.
STOP_LINES = ["\r", "Handler:Program stop\r"]

# The drop-in, options and password file for --mqtt and --textfile, read from
# the section of docs/watching.md that gives them and tried as they are there,
# with the broker at the address where the guest sees this machine's broker
# (qemu's guestfwd, port 1883 as in the docs' URL).
DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "watching.md")
DOCS_SECTION = "## The service: a drop-in for `--mqtt` and `--textfile`"
DOCS_BROKER = "192.0.2.10"
DOCS_PASSWORD = '"the password"'
GUEST_BROKER = "10.0.2.100"
MQTT_USER = "pi"  # the docs' URL's
MQTT_PASSWORD = "klx74b-test-secret"
DROP_IN = "/etc/systemd/system/klx74b.service.d/override.conf"
OPTIONS_FILE = "/etc/default/klx74b"
SAVED_OPTIONS = "/root/klx74b-test-default"
# The default id: the guest's host name, the port's name and 12 hex digits
# of a hash of the machine id and the port's stable name, found at the broker.
MQTT_ID_FORM = re.compile(r"klx74b/(klx74b-test-ttySC1-[0-9a-f]{12})/state")


def mqtt_topics(mqtt_id):
    """The state, availability and discovery topics of the id."""
    return (f"klx74b/{mqtt_id}/state", f"klx74b/{mqtt_id}/availability",
            f"homeassistant/sensor/{mqtt_id}_pressure/config")
TEXTFILE = "/run/klx74b/klx74b.prom"
# The first sensor's 800 counts.
PRESSURE_KPA = 1000.0
PRESSURE_PA = 1e6


def journaled(line):
    """A console line as journald keeps it: without its trailing blanks and
    carriage return, except a line of nothing but a carriage return."""
    return line.rstrip(" \r") or line


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def docs_drop_in():
    """The docs' drop-in, the KLX74B_OPTIONS line and the commands that make
    the password file, with the test's broker address and password."""
    with open(DOCS, encoding="utf-8") as f:
        text = f.read()
    expect(DOCS_SECTION in text, f"no section {DOCS_SECTION!r} in {DOCS}")
    section = text.split(DOCS_SECTION, 1)[1].split("\n## ", 1)[0]
    ini = re.search(r"^```ini\n(.*?)^```", section, re.M | re.S)
    options = re.search(r"^    (KLX74B_OPTIONS=.*)$", section, re.M)
    commands = re.search(r"The password file itself, as root:\n\n((?:    .*\n)+)", section)
    expect(ini and options and commands, "the drop-in, the options or the password's commands not found")
    expect(DOCS_BROKER in ini.group(1) and DOCS_BROKER in options.group(1) and DOCS_PASSWORD in commands.group(1),
           f"{DOCS_BROKER} or {DOCS_PASSWORD} not where they were")
    password_commands = commands.group(1).replace(DOCS_PASSWORD, f'"{MQTT_PASSWORD}"')
    return (ini.group(1).replace(DOCS_BROKER, GUEST_BROKER), options.group(1).replace(DOCS_BROKER, GUEST_BROKER),
            [line.strip() for line in password_commands.splitlines()])


def wait_for(what, seconds, probe, interval=0.5):
    """Calls probe until it returns something true; fails after the time."""
    deadline = time.monotonic() + seconds
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failed(f"{what}: not within {seconds} s")
        time.sleep(interval)


class Guest:
    """The guest: qemu, its console log, its ttyS1 pty and the agent."""

    def __init__(self, args):
        self.workdir = args.workdir
        self.console = os.path.join(args.workdir, "console.log")
        self.agent_path = os.path.join(args.workdir, "agent.sock")
        self.args = args
        self.qemu = None
        self.sock = None
        self.pending = b""
        self.next_id = 0
        self.pty = None
        self.pty2 = None
        self.broker_port = None  # this machine's broker, at 10.0.2.100:1883 in the guest

    def _start(self, accel):
        for path in (self.console, self.agent_path):
            if os.path.exists(path):
                os.unlink(path)
        command = [
            "qemu-system-x86_64", "-accel", accel, "-m", "1024", "-smp", "2",
            "-display", "none", "-monitor", "none", "-no-reboot",
            # A network card that leads nowhere but to this machine's
            # broker, for the service not to see without the drop-in. Each
            # connection to 10.0.2.100:1883 gets a socat of its own (a tcp:
            # chardev would be one connection for qemu's whole run).
            "-nic", "user,model=virtio-net-pci,restrict=on,"
                    f"guestfwd=tcp:{GUEST_BROKER}:1883-cmd:socat - TCP:127.0.0.1:{self.broker_port}",
            "-kernel", self.args.kernel, "-initrd", self.args.initrd,
            "-append", "root=/dev/vda rw console=ttyS0 panic=-1",
            "-drive", f"file={self.args.disk},if=virtio,format=raw,snapshot=on",
            "-chardev", f"file,id=console,path={self.console}", "-serial", "chardev:console",
            "-chardev", "pty,id=sc1", "-serial", "chardev:sc1",
            # ttyS2, the second port: of group dialout like ttySC1, closed
            # to klx74b.service, the port of the template's instance.
            "-chardev", "pty,id=s2", "-serial", "chardev:s2",
            "-device", "virtio-serial-pci",
            "-chardev", f"socket,id=agent,path={self.agent_path},server=on,wait=off",
            "-device", "virtserialport,chardev=agent,name=klx74b-test",
        ]
        log = open(os.path.join(self.workdir, f"qemu-{accel}.log"), "w+b")
        self.qemu = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
        self.qemu_log = log

        def pty_name(label):
            log.seek(0)
            m = re.search(rb"char device redirected to (/dev/pts/\d+) \(label " + label + rb"\)", log.read())
            return m and m.group(1).decode()
        self.pty = wait_for("qemu's pty for ttyS1", 30, lambda: pty_name(b"sc1"), 0.1)
        self.pty2 = wait_for("qemu's pty for ttyS2", 30, lambda: pty_name(b"s2"), 0.1)

    def _console_has(self, text):
        try:
            with open(self.console, "rb") as f:
                return text in f.read()
        except FileNotFoundError:
            return False

    def start(self):
        """Boots with KVM where it reaches the kernel's first line, else TCG."""
        if os.access("/dev/kvm", os.R_OK | os.W_OK):
            self._start("kvm")
            try:
                wait_for("kernel", KVM_FIRST_LINE_S, lambda: self._console_has(b"Linux version"), 0.2)
                print("guest: KVM", flush=True)
                return
            except Failed:
                print(f"guest: KVM printed nothing in {KVM_FIRST_LINE_S} s; TCG instead", flush=True)
                self.stop()
        else:
            print("guest: no usable /dev/kvm; TCG", flush=True)
        self._start("tcg")

    def connect(self):
        started = time.monotonic()

        def answers():
            try:
                if self.sock is None:
                    self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    self.sock.connect(self.agent_path)
                return self.run("echo ready", timeout=3, check=False)[1] == "ready"
            except (OSError, Failed):
                if self.sock is not None:
                    self.sock.close()
                    self.sock = None
                expect(self.qemu.poll() is None, "qemu ended: " + self.tail())
                return False
        wait_for("the guest's agent", BOOT_S, answers, 1)
        print(f"guest: up after {time.monotonic() - started:.0f} s", flush=True)

    def run(self, command, timeout=COMMAND_S, check=True):
        """Runs a shell command in the guest; returns its status and output."""
        self.next_id += 1
        request_id = str(self.next_id)
        line = f"{request_id} {base64.b64encode(command.encode()).decode()}\n"
        self.sock.sendall(line.encode())
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.pending:
                answer, self.pending = self.pending.split(b"\n", 1)
                parts = answer.decode(errors="replace").split(" ")
                if len(parts) >= 3 and parts[0] == "===" and parts[1] == request_id:
                    status = int(parts[2])
                    output = base64.b64decode(parts[3]).decode(errors="replace") if len(parts) > 3 else ""
                    if check and status != 0:
                        raise Failed(f"in the guest, {command!r} gave status {status}: {output}")
                    return status, output
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failed(f"in the guest, {command!r} did not end within {timeout} s")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise Failed("the guest's agent went away")
            self.pending += data

    def out(self, command, timeout=COMMAND_S):
        return self.run(command, timeout)[1]

    def show(self, prop, unit=MAIN_UNIT):
        return self.out(f"systemctl show -p {prop} --value {unit}").strip()

    def tail(self):
        try:
            with open(self.console, "rb") as f:
                return f.read()[-3000:].decode(errors="replace")
        except FileNotFoundError:
            return "(no console output)"

    def stop(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        if self.qemu is not None and self.qemu.poll() is None:
            self.qemu.terminate()
            try:
                self.qemu.wait(10)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait()


class Journal:
    """A unit's journal in the guest, read on from where it was."""

    def __init__(self, guest, unit):
        self.guest = guest
        self.unit = unit
        self.entries = []
        self.cursor = None

    def update(self):
        after = f"--after-cursor='{self.cursor}'" if self.cursor else ""
        text = self.guest.out(f"journalctl -b -u {self.unit} -o json --no-pager {after}")
        for line in text.splitlines():
            if not line.startswith("{"):
                continue
            entry = json.loads(line)
            message = entry.get("MESSAGE", "")
            if isinstance(message, list):
                message = bytes(message).decode(errors="replace")
            entry["MESSAGE"] = message
            self.entries.append(entry)
            self.cursor = entry["__CURSOR"]
        return self

    def lines(self, pid=None):
        """What the program printed (standard output and error), in order."""
        return [e["MESSAGE"] for e in self.entries
                if e.get("_TRANSPORT") == "stdout" and (pid is None or e.get("_PID") == str(pid))]

    def manager(self):
        """What systemd itself said about the unit."""
        return [e["MESSAGE"] for e in self.entries if e.get("_PID") == "1"]


class Simulator:
    def __init__(self, binary, pty, workdir, name, options):
        self.binary = binary
        self.pty = pty
        self.workdir = workdir
        self.name = name
        self.options = options
        self.process = None
        self.runs = 0

    def start(self):
        self.runs += 1
        self.log = os.path.join(self.workdir, f"{self.name}-{self.runs}.log")
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen([self.binary, "--device", self.pty, *self.options],
                                            stdout=subprocess.DEVNULL, stderr=log)
        wait_for("the simulator", 10, lambda: b"serving" in open(self.log, "rb").read(), 0.1)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def received(self):
        frames = []
        for line in open(self.log, "rb").read().decode(errors="replace").splitlines():
            m = re.match(r"\S+ rx ((?:[0-9A-F]{2} ?)+)", line)
            if m:
                frames.append(bytes.fromhex(m.group(1)))
        return frames


class Broker:
    """Debian's mosquitto on a free port of this machine's loopback, with a
    password file made by mosquitto_passwd and no anonymous clients."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.process = None
        self.port = None
        self.log = os.path.join(workdir, "mosquitto.log")
        self.subscriber = None
        self.received_file = os.path.join(workdir, "mosquitto_sub.out")

    def start(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        passwords = os.path.join(self.workdir, "mosquitto.passwd")
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, MQTT_USER, MQTT_PASSWORD],
                       check=True, capture_output=True)
        config = os.path.join(self.workdir, "mosquitto.conf")
        with open(config, "w") as f:
            # Started as root it would become user mosquitto, who may not
            # read this run's folder.
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous false\npassword_file {passwords}\n"
                    f"persistence false\nuser root\nlog_dest file {self.log}\nlog_type all\n")
        self.process = subprocess.Popen(["mosquitto", "-c", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.STDOUT)

        def listening():
            if self.process.poll() is not None:
                raise Failed(f"mosquitto ended, status {self.process.returncode} (see {self.log})")
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_for("mosquitto", 10, listening, 0.1)

    def client(self, *options):
        return ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-u", MQTT_USER, "-P", MQTT_PASSWORD,
                "-F", "%r %t %p", *options]

    def subscribe(self):
        """Records what is published from now on to klx74b's topics and
        the discovery configs, as the docs watch it by hand."""
        subscribed = self.subscriptions()
        with open(self.received_file, "wb") as out:
            self.subscriber = subprocess.Popen(
                self.client("-q", "1", "-t", "klx74b/#", "-t", "homeassistant/sensor/+/config"), stdout=out)
        wait_for("the subscription", 10, lambda: self.subscriptions() > subscribed, 0.1)

    def subscriptions(self):
        with open(self.log, "rb") as f:
            return f.read().count(b"Sending SUBACK")

    def received(self):
        """(retained, topic, payload) of each message the subscriber got."""
        with open(self.received_file, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
        return [(parts[0] == "1", parts[1], parts[2] if len(parts) > 2 else "")
                for parts in (line.split(" ", 2) for line in lines) if len(parts) >= 2]

    def retained(self, *topics):
        """What the broker keeps on these topics, for a client that comes now."""
        result = subprocess.run(self.client("--retained-only", "-C", str(len(topics)), "-W", "10",
                                            *[a for t in topics for a in ("-t", t)]),
                                capture_output=True, timeout=30)
        kept = {}
        for line in result.stdout.decode(errors="replace").splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[0] == "1":
                kept[parts[1]] = parts[2]
        return kept

    def unsubscribe(self):
        stop_process(self.subscriber)
        self.subscriber = None

    def stop(self):
        self.unsubscribe()
        stop_process(self.process)


def stop_process(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class LineListener(threading.Thread):
    """Stands on the host end of ttyS1 while the simulator is away: records
    when each request arrives, and leaves the second one waiting unread for
    the simulator that comes back."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd = fd
        self.frames = []       # (arrival, bytes)
        self.second_at = None  # when a second frame was waiting
        self.done = threading.Event()

    def waiting(self):
        return struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0\0\0\0"))[0]

    def run(self):
        deadline = time.monotonic() + SILENT_S
        chunk, began = b"", 0.0
        while time.monotonic() < deadline:
            if self.frames:
                # The first whole request is in: now only watch for the next.
                if self.waiting() >= REQUEST_LENGTH:
                    self.second_at = time.monotonic()
                    break
                time.sleep(0.05)
            elif self.waiting() > 0:
                if not chunk:
                    began = time.monotonic()
                chunk += os.read(self.fd, 64)
            elif chunk and time.monotonic() - began > 0.5:
                # The rest of a request that the simulator had begun to read
                # when it stopped is no request.
                if len(chunk) == REQUEST_LENGTH:
                    self.frames.append((began, chunk))
                chunk = b""
            else:
                time.sleep(0.02)
        self.done.set()


class Unit:
    """One unit in the guest: its process, its journal and its stop."""

    def __init__(self, guest, name):
        self.guest = guest
        self.name = name
        self.journal = Journal(guest, name)

    def show(self, prop):
        return self.guest.show(prop, self.name)

    def main_pid(self):
        return int(self.show("MainPID"))

    def command_line(self):
        """The running program's arguments, read as soon as it runs: once
        systemd's child (named "(klx74b)" until then) has become it."""
        out = self.guest.out(f"for i in $(seq 400); do p=$(systemctl show -p MainPID --value {self.name}); "
                             f"a=$(tr '\\0' '\\n' </proc/$p/cmdline 2>/dev/null); "
                             f"case $a in /*) echo \"$a\"; break;; esac; sleep 0.05; done")
        return out.splitlines()

    def wait_lines(self, what, predicate, seconds=READINGS_S):
        return wait_for(what, seconds, lambda: predicate(self.journal.update().lines()), 1)

    def readings_after(self, count):
        """Waits for a whole cycle printed after the first count lines."""
        def cycle(lines):
            return any(line.startswith(CYCLE_END) for line in lines[count:])
        self.wait_lines(f"a reading of {self.name}", cycle)

    def wait_cycles(self, cycles):
        """Waits for these console lines in a row."""
        cycles = [journaled(line) for line in cycles]
        self.wait_lines(f"cycles of {self.name}",
                        lambda lines: any(lines[i:i + len(cycles)] == cycles for i in range(len(lines))))
        return self.journal.lines()

    def expect_clean_stop(self, pid, said_before):
        """The process printed the stop line last and systemd saw it end with
        status 0 (said_before: how much systemd had said about the unit)."""
        lines = self.journal.update().lines(pid)
        expect(lines[-2:] == [journaled(line) for line in STOP_LINES], f"{self.name}: last lines {lines[-3:]!r}")
        said = self.journal.manager()[said_before:]
        expect(any("Deactivated successfully" in line for line in said) and
               not any("status=" in line for line in said), f"{self.name}: journal: {said}")

    def said(self):
        return len(self.journal.update().manager())


class ServiceTest:
    def __init__(self, args):
        self.args = args
        self.guest = Guest(args)
        self.main = Unit(self.guest, MAIN_UNIT)
        self.instance = Unit(self.guest, INSTANCE_UNIT)
        self.journal = self.main.journal
        self.sim = None
        self.sim2 = None
        self.broker = Broker(args.workdir)
        self.line_fd = None
        self.failures = 0
        # The instance as it was before a package operation (see before()).
        self.instance_before_upgrade = None
        self.instance_before_purge = None
        # The docs' KLX74B_OPTIONS line and the process that publishes.
        self.docs_options = None
        self.publishing_pid = None
        self.mqtt_id = None  # the program's default id, as the broker saw it

    def check(self, name, function):
        try:
            detail = function()
            print(f"ok   {name}" + (f": {detail}" if detail else ""), flush=True)
        except Failed as failure:
            self.failures += 1
            print(f"FAIL {name}: {failure}", flush=True)

    # --- helpers ---

    def main_pid(self):
        return self.main.main_pid()

    def wait_lines(self, what, predicate, seconds=READINGS_S):
        return self.main.wait_lines(what, predicate, seconds)

    def readings_after(self, count):
        self.main.readings_after(count)

    # --- the checks ---

    def boot(self):
        # The broker first: the guest's card leads to its port.
        self.broker.start()
        self.guest.broker_port = self.broker.port
        self.guest.start()
        # The simulator is there from the start, like a sensor on the line.
        # Held open for the whole run, raw, so that the line stays connected
        # while the simulator is away and what the guest sends can be read.
        self.line_fd = os.open(self.guest.pty, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.line_fd)
        self.sim = Simulator(self.args.sim, self.guest.pty, self.args.workdir, "sim", FIRST_SENSOR)
        self.sim.start()
        self.sim2 = Simulator(self.args.sim, self.guest.pty2, self.args.workdir, "sim2", SECOND_SENSOR)
        self.sim2.start()
        self.guest.connect()

    def started_at_boot(self):
        expect(self.guest.out("systemctl is-enabled klx74b.service").strip() == "enabled", "not enabled")
        cycles = [journaled(line) for line in FIRST_CYCLES]
        lines = self.main.wait_cycles(FIRST_CYCLES)
        expect(self.guest.show("NRestarts") == "0", f"restarted at boot: {lines}")
        command = self.main.command_line()
        expect(command == MAIN_COMMAND, f"command line {command}, not the options of /etc/default/klx74b")
        first = lines.index(cycles[0])
        expect(lines[first:first + len(cycles)] == cycles, f"cycle lines: {lines[first:]!r}")
        # In order; a notice of the program's own may come between them.
        startup = iter(lines[:first])
        expect(all(journaled(line) in startup for line in STARTUP_LINES), f"start-up lines: {lines[:first]!r}")
        return f"{len(lines)} lines, first start"

    def gpio_group(self):
        group = self.guest.out("getent group gpio").strip()
        expect(group.startswith("gpio:"), "no gpio group")
        return group

    def sandboxed_process(self):
        pid = self.main_pid()
        status = dict(line.split(":", 1) for line in self.guest.out(f"cat /proc/{pid}/status").splitlines()
                      if ":" in line)
        uids = status["Uid"].split()
        expect(len(set(uids)) == 1 and int(uids[0]) in DYNAMIC_UIDS, f"Uid {uids}")
        for cap in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            expect(int(status[cap], 16) == 0, f"{cap} {status[cap].strip()}")
        expect(status["NoNewPrivs"].strip() == "1", "NoNewPrivs not set")
        expect(status["Seccomp"].strip() == "2", "no system call filter")
        groups = status["Groups"].split()
        for name in ("dialout", "gpio"):
            gid = self.guest.out(f"getent group {name} | cut -d: -f3").strip()
            expect(gid in groups, f"not in group {name}: {groups}")
        def interfaces(proc):
            return [line.split(":")[0].strip() for line in self.guest.out(f"cat {proc}/net/dev").splitlines()[2:]]
        expect(len(interfaces("/proc/1")) > 1, f"the guest has no network card: {interfaces('/proc/1')}")
        expect(interfaces(f"/proc/{pid}") == ["lo"], f"network interfaces {interfaces(f'/proc/{pid}')}")
        # As root inside the service's own mount namespace: the mounts refuse
        # what permissions alone would not.
        for path in ("/etc", "/home"):
            rc, out = self.guest.run(f"nsenter -t {pid} -m touch {path}/klx74b-probe", check=False)
            expect(rc != 0, f"{path} writable inside the service")
        self.guest.out(f"nsenter -t {pid} -m touch /tmp/klx74b-probe")
        expect(self.guest.run("test -e /tmp/klx74b-probe", check=False)[0] != 0, "the service's /tmp is the host's")
        return f"uid {uids[0]}, groups {groups}, capabilities 0, only lo"

    def probe(self, unit_file="klx74b.service", probe_unit="klx74b-probe.service", ports=None):
        """The probe started by the unit in unit_file, with its program
        replaced, as probe_unit; ports: what it may open and what not."""
        if ports is None:
            # The second port, while its instance does not hold it; the
            # service's own port is held by the service.
            ports = {"open /dev/ttyS2": "refused"}
        path = "/run/systemd/system/" + probe_unit.replace(SECOND_PORT, "")
        self.guest.out("sed -e 's|^ExecStart=.*|ExecStart=/usr/local/sbin/klx74b-test-probe|' "
                       "-e 's|^Restart=.*|Restart=no|' -e '/^\\[Install\\]/,$d' "
                       f"/usr/lib/systemd/system/{unit_file} >{path} && systemctl daemon-reload && "
                       f"systemctl start {probe_unit}")
        wait_for("the probe", 60, lambda: self.guest.show("ActiveState", probe_unit) != "active")
        out = self.guest.out(f"journalctl -b -u {probe_unit} -o cat _TRANSPORT=stdout")
        results = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
        wanted = {"write /tmp": "allowed", "write /var/tmp": "allowed", "read /etc/issue": "allowed",
                  "internet socket": "refused", "local socket": "refused", **ports}
        for what, result in wanted.items():
            expect(results.get(what) == result, f"{what}: {results.get(what)} ({out})")
        for path in ("/tmp", "/var/tmp"):
            expect(self.guest.run(f"test -e {path}/klx74b-probe", check=False)[0] != 0,
                   f"the probe's {path} is the host's")
        expect(int(results["uid"]) in DYNAMIC_UIDS, f"uid {results['uid']}")
        return ", ".join(f"{k} {v}" for k, v in results.items())

    def exposure(self, unit=MAIN_UNIT):
        out = self.guest.out(f"systemd-analyze security {unit}")
        m = re.search(r"Overall exposure level for " + re.escape(unit) + r": ([0-9.]+)", out)
        expect(m is not None, out[-500:])
        return m.group(1)

    def rating_inside(self, unit=MAIN_UNIT):
        exposure = self.exposure(unit)
        expect(float(exposure) <= HIGHEST_EXPOSURE, f"exposure {exposure}")
        said = self.guest.out(f"systemd-analyze verify {unit}")
        expect(said == "", f"systemd-analyze verify: {said}")
        return f"exposure {exposure}, verified"

    def restart_after_kill(self):
        pid = self.main_pid()
        restarts = int(self.guest.show("NRestarts"))
        count = len(self.journal.update().lines())
        # The clock read just before the kill: the delay measured is never
        # shorter than the real one.
        killed_at = float(self.guest.out(f"cut -d' ' -f1 /proc/uptime && kill -KILL {pid}"))

        def new_process():
            now = self.main_pid()
            return now if now not in (0, pid) else None
        new_pid = wait_for("a new process", RESTART_S, new_process)
        started_at = int(self.guest.show("ExecMainStartTimestampMonotonic")) / 1e6
        delay = started_at - killed_at
        expect(delay >= RESTART_SEC - 0.1, f"started again after {delay:.1f} s, before RestartSec")
        expect(int(self.guest.show("NRestarts")) == restarts + 1, "restart not counted")
        self.readings_after(count)
        said = self.journal.manager()
        expect(any("status=9/KILL" in line for line in said), f"no kill in the journal: {said}")
        return f"pid {pid} -> {new_pid} after {delay:.1f} s"

    def silent_sensor(self):
        """The simulator stopped: the program retries, systemd leaves it be."""
        pid = self.main_pid()
        restarts = self.guest.show("NRestarts")
        count = len(self.journal.update().lines())
        # Stopped in the pause after a cycle, so the next request is whole:
        # the pressure at the address the first cycle found (--read-only asks
        # the address once, and again only after failed reads).
        self.wait_lines("a cycle", lambda lines: lines[-1].startswith(CYCLE_END) and len(lines) > count)
        self.sim.stop()
        count = len(self.journal.update().lines())
        listener = LineListener(self.line_fd)
        listener.start()
        # The other checks while the program waits on its time-outs.
        self.check("the process: dynamic user, no capabilities, no network, read-only system",
                   self.sandboxed_process)
        self.check("the unit's sandbox, probed from inside", self.probe)
        self.check("systemd-analyze security and verify inside the guest", self.rating_inside)
        listener.done.wait(SILENT_S + 10)
        expect(listener.frames, "no request on the line while the sensor was silent")
        expect(listener.second_at is not None, f"no second request within {SILENT_S} s")
        first_at, request = listener.frames[0]
        interval = listener.second_at - first_at
        expect(SILENT_RETRY_MIN_S <= interval <= SILENT_RETRY_MAX_S, f"request repeated after {interval:.1f} s")
        expect(self.main_pid() == pid and self.guest.show("NRestarts") == restarts,
               "the program was restarted while the sensor was silent")
        expect(self.guest.show("ActiveState") == "active", "the service is not active")
        silent_lines = self.journal.update().lines()[count:]
        expect(request == PRESSURE_READ_252,
               f"after a read-only cycle's pause {request.hex(' ')}, not the pressure read at 252")
        expect(any("no answer from the sensor" in line for line in silent_lines),
               f"the silent sensor not named in the journal: {silent_lines!r}")
        # Back again: the waiting request is the same one, and is answered.
        self.sim.start()
        self.readings_after(len(self.journal.lines()))
        received = self.sim.received()
        expect(received and received[0] == request, f"resent {received[:1]}, first sent {request.hex()}")
        expect(self.main_pid() == pid, "restarted")
        return f"{request.hex(' ')} sent again after {interval:.1f} s, same process; printed {silent_lines!r}"

    def port_away_and_back(self):
        count = len(self.journal.update().lines())
        pid, said = self.main_pid(), len(self.journal.manager())
        self.guest.out("udevadm trigger --settle --action=remove /sys/class/tty/ttyS1")
        wait_for("the stop", 30, lambda: self.guest.show("ActiveState") == "inactive")
        expect(self.guest.run("test -e /dev/ttySC1", check=False)[0] != 0, "/dev/ttySC1 still there")
        self.expect_clean_stop(pid, said)
        # Asked to start while the port is missing, it waits for it.
        self.guest.out("systemctl start --no-block klx74b.service; sleep 3")
        expect(self.guest.show("MainPID") == "0", "started without its port")
        jobs = self.guest.out("systemctl list-jobs --no-legend")
        expect("klx74b.service" in jobs, f"no start waiting: {jobs}")
        self.guest.out("udevadm trigger --settle --action=add /sys/class/tty/ttyS1")
        wait_for("the start", 60, lambda: self.guest.show("ActiveState") == "active")
        self.readings_after(len(self.journal.update().lines()))
        return f"stopped cleanly when /dev/ttySC1 went, waited for it, {len(self.journal.lines()) - count} lines since"

    def expect_clean_stop(self, pid, said_before):
        self.main.expect_clean_stop(pid, said_before)

    def clean_stop(self):
        pid = self.main_pid()
        said = len(self.journal.update().manager())
        self.guest.out("systemctl stop klx74b.service")
        self.expect_clean_stop(pid, said)
        code, status = self.guest.show("ExecMainCode"), self.guest.show("ExecMainStatus")
        expect(code == "1" and status == "0", f"exit code {code}, status {status}")
        return "stop line last, status 0"

    # --- the drop-in of docs/watching.md for --mqtt and --textfile ---

    def drop_in(self):
        """The docs' drop-in, password file and options: the service
        publishes to this machine's broker and writes its text file. Taken
        away again, the unit is as strict as before and runs as before."""
        strict = self.exposure()
        drop_in, self.docs_options, password_commands = docs_drop_in()
        unit_file = base64.b64encode(drop_in.encode()).decode()
        options_line = base64.b64encode(f"{self.docs_options}\n".encode()).decode()
        try:
            self.guest.out(f"mkdir -p {os.path.dirname(DROP_IN)} && echo {unit_file} | base64 -d >{DROP_IN} && " +
                           " && ".join(password_commands) + f" && cp -p {OPTIONS_FILE} {SAVED_OPTIONS} && "
                           f"grep -v '^KLX74B_OPTIONS=' {SAVED_OPTIONS} >{OPTIONS_FILE} && "
                           f"echo {options_line} | base64 -d >>{OPTIONS_FILE} && systemctl daemon-reload")
            opened = self.exposure()
            self.broker.subscribe()
            self.guest.out("systemctl restart klx74b.service")
            self.check("the drop-in: readings at this machine's broker, online and the discovery retained",
                       self.mqtt_published)
            self.check("the drop-in: the text file in the runtime folder, replaced after each reading",
                       self.textfile)
            self.check("the drop-in: systemctl stop, offline retained", self.mqtt_offline)
        finally:
            self.broker.unsubscribe()
            self.guest.out(f"systemctl stop klx74b.service && rm -rf {os.path.dirname(DROP_IN)} /etc/klx74b && "
                           f"if [ -e {SAVED_OPTIONS} ]; then mv {SAVED_OPTIONS} {OPTIONS_FILE}; fi && "
                           "systemctl daemon-reload")
            count = len(self.journal.update().lines())
            self.guest.out("systemctl start klx74b.service")
        expect(self.guest.show("DropInPaths") == "", f"drop-ins left: {self.guest.show('DropInPaths')}")
        after = self.exposure()
        expect(after == strict, f"exposure {after} after the drop-in, {strict} before it")
        said = self.guest.out("systemd-analyze verify klx74b.service")
        expect(said == "", f"systemd-analyze verify: {said}")
        command = self.main.command_line()
        expect(command == MAIN_COMMAND, f"command line {command}, not {MAIN_COMMAND}")
        self.readings_after(count)
        sandbox = self.sandboxed_process()
        expect(self.guest.run("test -e /run/klx74b", check=False)[0] != 0, "/run/klx74b there without the drop-in")
        return f"exposure {strict}, {opened} with the drop-in, {after} again; {sandbox}"

    def mqtt_published(self):
        self.publishing_pid = self.main_pid()
        command = self.main.command_line()
        options = self.docs_options.split("=", 1)[1].strip('"').split()
        expect(command == ["/usr/bin/klx74b", *options], f"command line {command}, not the docs' options")

        def states():
            return [json.loads(payload) for _, topic, payload in self.broker.received()
                    if MQTT_ID_FORM.fullmatch(topic)]
        wait_for("two state messages at the broker", READINGS_S, lambda: len(states()) >= 2, 1)
        ids = {MQTT_ID_FORM.fullmatch(topic).group(1) for _, topic, _ in self.broker.received()
               if MQTT_ID_FORM.fullmatch(topic)}
        expect(len(ids) == 1, f"state messages under ids {ids}")
        self.mqtt_id = ids.pop()
        STATE_TOPIC, AVAILABILITY_TOPIC, DISCOVERY_TOPIC = mqtt_topics(self.mqtt_id)
        received = self.broker.received()
        expect((False, AVAILABILITY_TOPIC, "online") in received, f"no online on {AVAILABILITY_TOPIC}: {received}")
        readings = states()
        expect(all(r.get("pressure_kpa") == PRESSURE_KPA and r.get("address") == 252 for r in readings),
               f"state messages {readings}")
        kept = self.broker.retained(AVAILABILITY_TOPIC, DISCOVERY_TOPIC)
        expect(kept.get(AVAILABILITY_TOPIC) == "online", f"retained availability {kept.get(AVAILABILITY_TOPIC)!r}")
        expect(DISCOVERY_TOPIC in kept, f"no retained {DISCOVERY_TOPIC}: {kept}")
        config = json.loads(kept[DISCOVERY_TOPIC])
        wanted = {"state_topic": STATE_TOPIC, "unit_of_measurement": "kPa", "device_class": "pressure"}
        expect(all(config.get(k) == v for k, v in wanted.items()), f"discovery config {config}")
        expect(AVAILABILITY_TOPIC in [a.get("topic") for a in config.get("availability", [])],
               f"{AVAILABILITY_TOPIC} not in the config's availability: {config}")
        return (f"{len(readings)} state messages of {PRESSURE_KPA:g} kPa on {STATE_TOPIC}; "
                f"retained: online, the discovery config on {DISCOVERY_TOPIC}")

    def textfile(self):
        def read():
            rc, out = self.guest.run(f"stat -c '%i %a' {TEXTFILE} && cat {TEXTFILE}", check=False)
            first, _, text = out.partition("\n")
            pascals = re.search(r"^klx74b_pressure_pascals\{[^}]*\} (\S+)$", text, re.M)
            at = re.search(r"^klx74b_last_reading_timestamp_seconds\{[^}]*\} (\S+)$", text, re.M)
            if rc != 0 or not (pascals and at):
                return None
            return first.split(), float(pascals.group(1)), float(at.group(1))
        (inode, mode), pascals, at = wait_for(f"{TEXTFILE} with a reading", READINGS_S, read, 1)

        def replaced():
            now = read()
            return now if now and now[0][0] != inode and now[2] > at else None
        (new_inode, _), _, new_at = wait_for(f"{TEXTFILE} replaced", READINGS_S, replaced, 1)
        expect(pascals == PRESSURE_PA, f"klx74b_pressure_pascals {pascals}")
        expect(mode == "644", f"mode {mode}")
        # Readable by the collector's user, here nobody.
        self.guest.out(f"runuser -u nobody -- cat {TEXTFILE} >/dev/null")
        return f"{pascals:.0f} Pa, mode {mode}, inode {inode} -> {new_inode}, reading's time {at:.0f} -> {new_at:.0f}"

    def mqtt_offline(self):
        pid, said = self.main_pid(), self.main.said()
        expect(pid == self.publishing_pid, f"restarted while publishing: pid {self.publishing_pid} -> {pid}")
        self.guest.out("systemctl stop klx74b.service")
        self.main.expect_clean_stop(pid, said)
        expect(self.mqtt_id is not None, "no id seen at the broker")
        _, AVAILABILITY_TOPIC, _ = mqtt_topics(self.mqtt_id)
        kept = self.broker.retained(AVAILABILITY_TOPIC)
        expect(kept.get(AVAILABILITY_TOPIC) == "offline", f"retained availability {kept.get(AVAILABILITY_TOPIC)!r}")
        availability = [payload for _, topic, payload in self.broker.received() if topic == AVAILABILITY_TOPIC]
        expect(availability == ["online", "offline"], f"availability {availability}")
        notices = [line for line in self.journal.lines(pid) if "MQTT" in line]
        expect(not notices, f"the broker's problems in the journal: {notices}")
        expect(self.guest.run("test -e /run/klx74b", check=False)[0] != 0, "/run/klx74b left after the stop")
        return "offline retained, no MQTT notice in the journal, /run/klx74b gone"

    # --- the template's instance on the second port (klx74b.service stopped) ---

    def instance_bound(self):
        """Enabled with its options file: bound to its port's device as
        klx74b.service is to ttySC1, and wanted by it."""
        options = " ".join(INSTANCE_OPTIONS)
        self.guest.out(f"printf 'KLX74B_OPTIONS=\"%s\"\\n' '{options}' >{INSTANCE_OPTIONS_FILE} && "
                       f"systemctl enable --now {INSTANCE_UNIT}")
        device = f"dev-{SECOND_PORT}.device"
        for prop in ("BindsTo", "After"):
            expect(device in self.instance.show(prop).split(), f"{prop}={self.instance.show(prop)}")
        wanted = self.guest.show("Wants", device)
        expect(INSTANCE_UNIT in wanted.split(), f"{device} wants {wanted}")
        return f"BindsTo and After {device}, wanted by it"

    def instance_command(self):
        command = self.instance.command_line()
        expect(command == INSTANCE_COMMAND, f"command line {command}, not {INSTANCE_COMMAND}")
        return " ".join(command)

    def instance_reads_its_port(self):
        """The sensor on the second port answers the instance, and only the
        instance asks it."""
        lines = self.instance.wait_cycles(SECOND_CYCLES)
        expect(ADDRESS_QUERY in self.sim2.received(), "no request reached the second port's sensor")
        expect(self.instance.show("NRestarts") == "0", f"restarted: {lines}")
        return f"{len(lines)} lines from the sensor at address 17"

    def instance_sandbox(self):
        """Its own port open to it and the board's port not (free while
        klx74b.service is stopped); rated and verified as klx74b.service."""
        self.guest.out(f"systemctl stop {INSTANCE_UNIT}")
        detail = self.probe("klx74b@.service", f"klx74b-probe@{SECOND_PORT}.service",
                            {f"open /dev/{SECOND_PORT}": "allowed", "open /dev/ttySC1": "refused"})
        self.guest.out(f"systemctl start {INSTANCE_UNIT}")
        return detail + "; " + self.rating_inside(INSTANCE_UNIT)

    def instance_port_away_and_back(self):
        """Its port gone: the clean stop; back: started again, as its device
        wants it."""
        unit = self.instance
        unit.readings_after(len(unit.journal.update().lines()))
        pid, said = unit.main_pid(), unit.said()
        self.guest.out(f"udevadm trigger --settle --action=remove /sys/class/tty/{SECOND_PORT}")
        wait_for("the stop", 30, lambda: unit.show("ActiveState") == "inactive")
        unit.expect_clean_stop(pid, said)
        count = len(unit.journal.update().lines())
        self.guest.out(f"udevadm trigger --settle --action=add /sys/class/tty/{SECOND_PORT}")
        wait_for("the start", 60, lambda: unit.show("ActiveState") == "active")
        unit.readings_after(count)
        return f"stopped cleanly when /dev/{SECOND_PORT} went, started again when it came back"

    # --- the package under both ---

    def before(self, unit):
        """What a check after a package operation compares with."""
        unit.journal.update()
        return {"pid": unit.main_pid(), "count": len(unit.journal.lines()), "said": len(unit.journal.manager())}

    def went_on(self, unit, before):
        """The unit stopped cleanly and goes on with a new process."""
        expect(before is not None, f"{unit.name}: not looked at before")
        unit.expect_clean_stop(before["pid"], before["said"])
        new_pid = unit.main_pid()
        expect(new_pid not in (0, before["pid"]), f"{unit.name} not restarted: pid {new_pid}")
        unit.readings_after(before["count"])
        return f"pid {before['pid']} -> {new_pid}"

    def upgrade(self):
        """The package installed over itself: the running service goes on
        with the new program, and an options file changed here is kept."""
        self.guest.out("systemctl start klx74b.service")
        self.readings_after(len(self.journal.update().lines()))
        changed = "# changed on this machine"
        self.guest.out(f"echo '{changed}' >>/etc/default/klx74b")
        main = self.before(self.main)
        self.instance_before_upgrade = self.before(self.instance)
        self.guest.out(f"dpkg -i {GUEST_PACKAGE}")
        detail = self.went_on(self.main, main)
        options = self.guest.out("cat /etc/default/klx74b")
        expect(changed in options and 'KLX74B_OPTIONS="--read-only"' in options, f"/etc/default/klx74b: {options}")
        return detail + ", /etc/default/klx74b kept as changed"

    def instance_upgraded(self):
        return self.went_on(self.instance, self.instance_before_upgrade)

    def purge(self):
        self.instance_before_purge = self.before(self.instance)
        pid, said = self.main_pid(), len(self.journal.update().manager())
        self.guest.out("dpkg --purge klx74b")
        self.expect_clean_stop(pid, said)
        for path in ("/usr/lib/systemd/system/klx74b.service",
                     "/etc/systemd/system/dev-ttySC1.device.wants/klx74b.service", "/etc/default/klx74b"):
            expect(self.guest.run(f"test -e {path}", check=False)[0] != 0, f"{path} left behind")
        expect(self.guest.show("LoadState") == "not-found", "the unit is still known")
        expect(self.guest.out("getent group gpio").startswith("gpio:"), "the gpio group went too")
        return "stopped cleanly, the unit, its enabling and its options gone, the gpio group kept"

    def instance_purged(self):
        before = self.instance_before_purge
        expect(before is not None, "not looked at before the purge")
        self.instance.expect_clean_stop(before["pid"], before["said"])
        for path in ("/usr/lib/systemd/system/klx74b@.service",
                     f"/etc/systemd/system/dev-{SECOND_PORT}.device.wants/{INSTANCE_UNIT}"):
            expect(self.guest.run(f"test -e {path}", check=False)[0] != 0, f"{path} left behind")
        self.guest.out("systemctl daemon-reload")
        expect(self.instance.show("LoadState") == "not-found", "the instance is still known")
        return "stopped cleanly, the template and the instance's enabling gone"

    def run(self):
        try:
            self.boot()
            self.check("started at boot, readings in the journal", self.started_at_boot)
            self.check("the package made the gpio group", self.gpio_group)
            self.check("SIGKILL: started again after RestartSec", self.restart_after_kill)
            self.check("silent sensor: retries, no restart", self.silent_sensor)
            self.check("port gone and back", self.port_away_and_back)
            self.check("the drop-in of docs/watching.md for --mqtt and --textfile, then taken away",
                       self.drop_in)
            self.check("systemctl stop", self.clean_stop)
            self.check(f"{INSTANCE_UNIT}: bound to its port", self.instance_bound)
            self.check(f"{INSTANCE_UNIT}: its options file and its device on the command line",
                       self.instance_command)
            self.check(f"{INSTANCE_UNIT}: reads the sensor on its port", self.instance_reads_its_port)
            self.check(f"{INSTANCE_UNIT}: the unit's sandbox, probed from inside; rated and verified",
                       self.instance_sandbox)
            self.check(f"{INSTANCE_UNIT}: port gone and back", self.instance_port_away_and_back)
            self.check("the package upgraded under the running service", self.upgrade)
            self.check(f"{INSTANCE_UNIT}: restarted by the upgrade", self.instance_upgraded)
            self.check("the package purged", self.purge)
            self.check(f"{INSTANCE_UNIT}: stopped by the purge", self.instance_purged)
        except Failed as failure:
            self.failures += 1
            print(f"FAIL {failure}\nguest console:\n{self.guest.tail()}", flush=True)
        finally:
            for sim in (self.sim, self.sim2):
                if sim:
                    sim.stop()
            self.guest.stop()
            self.broker.stop()
            if self.line_fd is not None:
                os.close(self.line_fd)
        if self.failures:
            print(f"service test: {self.failures} failed (logs in {self.args.workdir})", flush=True)
        return 1 if self.failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("kernel", "initrd", "disk", "sim", "workdir"):
        parser.add_argument(f"--{name}", required=True)
    return ServiceTest(parser.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
