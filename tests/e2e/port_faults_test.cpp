// The real klx74b when its port, its console or a second copy misbehaves: a
// sensor's end that goes away, two copies on one port, a closed standard
// output, a port that is no terminal, and an endless first word in the issue
// file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include "DEV_Config_internal.h"
#include "harness.h"
#include "slave.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kRefused =
    "set wiringPi lib success  !!! \r\n"
    "Current environment: Raspbian\r\n"
    "set uart failed\t!!! \r\n";

// The bytes of a frame in the simulator's hex notation.
sim::Bytes parse_hex(const std::string &text) {
    sim::Bytes bytes;
    std::istringstream in(text);
    for (unsigned value = 0; in >> std::hex >> value;) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

bool has_good_crc(const sim::Bytes &frame) {
    return frame.size() > 2 && sim::with_crc(sim::Bytes(frame.begin(), frame.end() - 2)) == frame;
}

// The program's command with its standard output closed before it starts.
std::vector<std::string> with_stdout_closed(std::vector<std::string> argv) {
    const auto end_of_options = std::find(argv.begin(), argv.end(), "--");
    argv.insert(end_of_options + 1, {"/bin/sh", "-c", "exec \"$@\" >&-", "sh"});
    return argv;
}

class PortFaults : public EndToEnd {};

// A sensor on a plain pseudo-terminal, in a child process of its own: every
// 8 bytes that arrive are one request, answered at once by the simulated
// sensor's slave logic and written as a line "rx XX XX ..." to its standard
// output. Unlike klx74b-sim, which takes any close of its line for its client
// going away and drops the exchange in flight, it takes no notice of who
// opens or closes the line, as a real RS485 line would not: a copy that is
// refused after opening the device costs the running one nothing.
int serve_plain_sensor(const std::string &link) {
    constexpr std::size_t kRequestLength = 8;
    // 8 characters at 9600 baud 8N1 and the 3.5 of a slave's turnaround.
    constexpr auto kRequestAndTurnaround = std::chrono::microseconds((8 * 10 + 35) * 1000000 / 9600);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 10;
    const std::string path = ptsname(master);
    // Held open, so the line does not hang up between the program's opens.
    const int peer = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (peer < 0) return 11;
    support::make_raw(master);
    support::make_raw(peer);
    if (symlink(path.c_str(), link.c_str()) != 0) return 12;
    sim::Slave slave{sim::SlaveSettings{}};
    sim::Bytes pending;
    for (;;) {
        std::uint8_t buffer[64];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) continue;
        pending.insert(pending.end(), buffer, buffer + n);
        while (pending.size() >= kRequestLength) {
            const sim::Bytes request(pending.begin(), pending.begin() + kRequestLength);
            pending.erase(pending.begin(), pending.begin() + kRequestLength);
            const std::string line = "rx " + support::hex(request) + "\n";
            support::write_bytes(STDOUT_FILENO, sim::Bytes(line.begin(), line.end()));
            std::string why;
            // As a sensor on a real wire: the answer begins a turnaround after
            // the request's last bit, never while the request is still going out.
            std::this_thread::sleep_for(kRequestAndTurnaround);
            if (const auto answer = slave.handle(request, &why)) support::write_bytes(master, *answer);
        }
    }
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The sensor's end of the line closed in mid-run: the program ends, and
// says why, rather than taking every failed read for a silent sensor.
TEST_F(PortFaults, SensorEndClosedEndsTheProgram) {
    struct Case {
        const char *name;
        std::vector<std::string> sim_options;
        std::string reached;  // on the console when the end is closed
    };
    const Case cases[] = {
        {"in the pause", {}, "set addr to 2\r\n"},
        {"waiting for an answer", {"--silent-every", "1"}, kStartup},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_sim(c.sim_options);
        start_program_with({"--timeout", "10000"});
        if (!await(c.reached, 10s)) return;
        std::this_thread::sleep_for(300ms);
        const auto closed = Clock::now();
        stop_sim();
        const int status = program_->wait(10s);
        const auto took = Clock::now() - closed;
        EXPECT_EQ(support::exit_code(status), 1) << program_->err;
        // The loss ends the wait for an answer at once, and the pause (2 s)
        // at the next request, which finds it: not after a response
        // time-out, made 10 s here, so that 5 s tells the two apart with
        // room for a loaded machine.
        EXPECT_LT(took, 5s);
        EXPECT_NE(program_->err.find("klx74b: lost /dev/ttySC1: "), std::string::npos) << program_->err;
        EXPECT_EQ(count(program_->err, "klx74b: lost"), 1) << "one line:\n" << program_->err;
        EXPECT_EQ(program_->out.find("Handler"), std::string::npos);
    }
}

// Two copies started a few milliseconds apart on one port: one is refused at
// its open, the other goes on undisturbed, frame for frame.
TEST_F(PortFaults, SecondCopyIsRefusedAtTheOpen) {
    std::vector<std::string> expected;
    for (const Frame &f : cycle_frames(1, 800, 2))
        if (f.kind == "rx") expected.push_back("rx " + f.bytes);
    int round = 0;
    for (const auto apart : {4ms, 0ms, 4ms, 40ms}) {
        SCOPED_TRACE(std::to_string(apart.count()) + " ms apart");
        link_ = dir_.path() + "/ttySC1-" + std::to_string(++round);
        support::Child sensor([this] { return serve_plain_sensor(link_); });
        ASSERT_TRUE(sensor.wait_until([&] { return access(link_.c_str(), F_OK) == 0; }, 5s)) << sensor.err;
        auto first = std::make_unique<support::Child>(program_command(link_));
        std::this_thread::sleep_for(apart);
        auto second = std::make_unique<support::Child>(program_command(link_));
        // The one that reads: its first reading comes.
        support::Child *reading = nullptr;
        const auto end = Clock::now() + 15s;
        while (reading == nullptr && Clock::now() < end) {
            if (first->wait_for_stdout("addr= ", 20ms)) reading = first.get();
            if (second->wait_for_stdout("addr= ", 20ms)) reading = second.get();
        }
        ASSERT_NE(reading, nullptr) << first->out << first->err << second->out << second->err;
        support::Child &refused = reading == first.get() ? *second : *first;
        EXPECT_EQ(support::exit_code(refused.wait(5s)), 1);
        EXPECT_EQ(refused.out, kRefused);
        // Refused by the lock, or named by the lookup where the other copy
        // already had the port open: then as the copy that reads, by the
        // process number it runs under (the sandbox becomes the program;
        // under an emulator the process is the emulator's).
        const std::regex in_use("klx74b: cannot open /dev/ttySC1: in use by another program( \\([a-z0-9-]+, PID " +
                                std::to_string(reading->pid()) + "\\))?\n");
        EXPECT_TRUE(std::regex_search(refused.err, in_use)) << refused.err;

        ASSERT_TRUE(reading->wait_for_stdout("set addr to 2\r\n", 10s)) << reading->out;
        reading->signal(SIGINT);
        EXPECT_EQ(support::exit_code(reading->wait(5s)), 0);
        EXPECT_EQ(reading->out, kStartup + cycle_text(1, "1.00000", 2) + kStopLine);
        sensor.signal(SIGTERM);
        sensor.wait(5s);
        EXPECT_EQ(lines_of(sensor.out), expected);
    }
}

// Started with standard output closed: the console text goes nowhere, and
// the line carries only the protocol's frames.
TEST_F(PortFaults, ClosedStdoutKeepsTheLineClean) {
    start_sim({"--address", "1", "--raw", "800"});
    program_ = std::make_unique<support::Child>(with_stdout_closed(program_command(link_)));
    const bool two_cycles = sim_->wait_until([&] { return count(sim_->err, "tx 02 06 00 0F 00 03") == 1; }, 15s);
    EXPECT_TRUE(two_cycles) << sim_->err << program_->err;
    EXPECT_EQ(support::exit_code(interrupt()), 0) << program_->err;
    EXPECT_EQ(program_->out, "");
    const auto frames = stop_sim();
    for (const Frame &f : frames) EXPECT_TRUE(has_good_crc(parse_hex(f.bytes))) << f.kind << " " << f.bytes;
    auto expected = cycle_frames(1, 800, 2);
    const auto second = cycle_frames(2, 800, 3);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(bytes_of(frames), bytes_of(expected));
}

// A regular file, a FIFO or /dev/null in the sensor's place: refused at the
// open, nothing written to it.
TEST_F(PortFaults, PortThatIsNoTerminalIsRefused) {
    const std::string file = dir_.file("file", "");
    const std::string fifo = dir_.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &port : {file, fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(port);
        link_ = port;
        start_program();
        EXPECT_EQ(support::exit_code(program_->wait(10s)), 1);
        EXPECT_EQ(program_->out, kRefused);
        EXPECT_NE(program_->err.find("klx74b: cannot open /dev/ttySC1: not a terminal\n"), std::string::npos)
            << program_->err;
    }
    EXPECT_EQ(support::read_file(file), "");
}

// A damaged issue file whose first word never ends: a short echo, refused,
// halted as on any other platform.
TEST_F(PortFaults, EndlessFirstWordIsCutShort) {
    const std::string word = "Raspbian" + std::string(8 << 20, 'x');
    const std::string issue = dir_.file("issue", word);
    start_sim({});
    const auto started = Clock::now();
    start_program({"--issue-file", issue});
    if (!await("unrecognized!!!\r\n", 10s)) return;
    // Start-up reads no more of the file than its longest first word: the
    // check is done in a moment, far below the bound even on a loaded machine
    // or under a sanitizer.
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    const std::string echoed = word.substr(0, kLongestFirstWord);
    EXPECT_EQ(program_->out, "set wiringPi lib success  !!! \r\nCurrent environment: " + echoed +
                                 "Device read failed or unrecognized!!!\r\n" + kStopLine);
    EXPECT_LT(program_->out.size(), 1024U);
}

}  // namespace
}  // namespace e2e
