/*
 * Runs the simulated sensor and the real program as child processes and turns what they print into
 * values a test can compare. start_sim comes first, because it sets link_, the path that
 * program_command hands to the sandbox. A test then waits for output with await, ends the program
 * with interrupt and the simulator with stop_sim, which parses the simulator's standard error into
 * frames. cycle_frames builds the frames to expect, and bytes_of strips the times from both sides
 * before they are compared.
 */
#include "harness.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

#include "slave.h"

namespace e2e {

namespace {
std::string hex(const sim::Bytes &b) { return support::hex(b); }

// The register's high byte is fixed at 0 and the count at one register, so reg must fit in a byte.
sim::Bytes read_request(int to, int reg) {
    return sim::with_crc({static_cast<std::uint8_t>(to), 0x03, 0x00, static_cast<std::uint8_t>(reg), 0x00, 0x01});
}
// The value goes high byte first: 800 is 0x0320 and is sent as 03 20.
sim::Bytes read_answer(int from, int value) {
    return sim::with_crc({static_cast<std::uint8_t>(from), 0x03, 0x02, static_cast<std::uint8_t>(value >> 8),
                          static_cast<std::uint8_t>(value & 0xFF)});
}
}  // namespace

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An empty variable counts as unset, but text that is no number gives 0, not the fallback.
int env_or(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

std::string cycle_text(int address, const std::string &pressure, int echoed) {
    return "addr= " + std::to_string(address) + " \r\npressure= " + pressure + "Mpa\r\nset addr to " +
           std::to_string(echoed) + "\r\n";
}

std::vector<Frame> cycle_frames(int address, int raw, int next) {
    const sim::Bytes write =
        sim::with_crc({static_cast<std::uint8_t>(address), 0x06, 0x00, 0x0F, 0x00, static_cast<std::uint8_t>(next)});
    // The query goes to 0xFF and its answer carries the address both as sender and as value. The
    // write is answered by its own bytes. Times are 0, so compare through bytes_of.
    return {
        {0, "rx", hex(read_request(0xFF, 0x0F))},
        {0, "tx", hex(read_answer(address, address))},
        {0, "rx", hex(read_request(address, 0x00))},
        {0, "tx", hex(read_answer(address, raw))},
        {0, "rx", hex(write)},
        {0, "tx", hex(write)},
    };
}

std::vector<Frame> parse_frames(const std::string &log) {
    std::vector<Frame> frames;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        int h = 0, m = 0, s = 0, ms = 0;
        char kind[8] = {};
        int used = 0;
        // %n is not counted in the result, so a full match gives 5. The blank before it skips to
        // the first hex byte, where used then points.
        if (std::sscanf(line.c_str(), "%d:%d:%d.%d %7s %n", &h, &m, &s, &ms, kind, &used) < 5) continue;
        const std::string k = kind;
        if (k != "rx" && k != "tx") continue;
        std::string bytes = line.substr(static_cast<std::size_t>(used));
        // Bytes are separated by single blanks, so two blanks and a parenthesis mark where a
        // trailing note starts.
        if (const auto note = bytes.find("  ("); note != std::string::npos) bytes.resize(note);
        // For example, 01:02:03.004 becomes 3723004 ms.
        frames.push_back({((h * 60L + m) * 60L + s) * 1000L + ms, k, bytes});
    }
    return frames;
}

std::vector<std::string> bytes_of(const std::vector<Frame> &frames) {
    std::vector<std::string> out;
    for (const Frame &f : frames) out.push_back(f.kind + " " + f.bytes);
    return out;
}

void EndToEnd::start_sim(std::vector<std::string> options) {
    link_ = dir_.path() + "/ttySC1";
    std::vector<std::string> argv = {KLX74B_SIM_BIN, "--pty", link_};
    argv.insert(argv.end(), options.begin(), options.end());
    sim_ = std::make_unique<support::Child>(argv);
    // The link appearing is the sign that the simulator is ready for the program to be started on
    // it.
    ASSERT_TRUE(sim_->wait_until([&] { return access(link_.c_str(), F_OK) == 0; }, 5s)) << sim_->err;
}

std::vector<std::string> program_command(const std::string &link, const std::vector<std::string> &issue_options) {
    std::vector<std::string> argv = {"/bin/bash", KLX74B_SANDBOX, "--tty", link};
    argv.insert(argv.end(), issue_options.begin(), issue_options.end());
    argv.push_back("--");
    // An emulator for a program built for another processor, and a checker
    // such as valgrind chosen when the tests run.
    const char *checker = std::getenv("KLX74B_E2E_RUNNER");
    // Each text is split at blanks without regard to quotes, and an empty one adds no words. The
    // emulator comes before the checker.
    for (const std::string &words : {std::string(KLX74B_RUNNER), std::string(checker ? checker : "")}) {
        std::istringstream in(words);
        for (std::string word; in >> word;) argv.push_back(word);
    }
    // The binary stays last, so that words a caller appends become the program's own arguments.
    argv.push_back(KLX74B_BIN);
    return argv;
}

void EndToEnd::start_program(std::vector<std::string> issue_options) {
    program_ = std::make_unique<support::Child>(program_command(link_, issue_options));
}

void EndToEnd::start_program_with(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = program_command(link_);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    program_ = std::make_unique<support::Child>(argv);
}

bool EndToEnd::await(const std::string &text, std::chrono::milliseconds within) {
    if (program_->wait_for_stdout(text, within)) return true;
    // What the simulator saw on the line tells why.
    if (sim_) sim_->wait_until([] { return false; }, 100ms);
    // This failure does not end the test; the caller must act on the false result.
    ADD_FAILURE() << "no \"" << text << "\" in the output:\n"
                  << program_->out << "\nstderr:\n"
                  << program_->err << "\nthe simulator's log:\n"
                  << (sim_ ? sim_->err : std::string("(none)"));
    return false;
}

// Returns the wait status as it is; callers take the exit code out of it with support::exit_code.
int EndToEnd::interrupt(std::chrono::milliseconds within) {
    program_->signal(SIGINT);
    return program_->wait(within);
}

// The environment text must bring its own line end, as in "Debian\r\n", since the next message
// follows it directly.
void EndToEnd::expect_halted(const std::vector<std::string> &options, const std::string &environment) {
    start_program(options);
    if (!await("unrecognized!!!\r\n", 5s)) return;
    EXPECT_FALSE(program_->wait_for_stdout(kStopLine, 300ms)) << "halted until the signal";
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out, "set wiringPi lib success  !!! \r\nCurrent environment: " + environment +
                                 "Device read failed or unrecognized!!!\r\n" + kStopLine);
}

// The log is parsed only after the wait, so that the last frames are in it. sim_ is kept, so
// sim_log() still works afterwards.
std::vector<Frame> EndToEnd::stop_sim() {
    sim_->signal(SIGINT);
    sim_->wait(5s);
    return parse_frames(sim_->err);
}

void EndToEnd::SetUp() {
    support::Child check({"/bin/bash", KLX74B_SANDBOX, "--check"});
    if (support::exit_code(check.wait(10s)) != 0) GTEST_SKIP() << check.err;
}

// Also runs after a skip in SetUp, when neither child exists, hence the null checks.
void EndToEnd::TearDown() {
    if (program_) program_->wait(100ms);
    if (sim_) {
        sim_->signal(SIGINT);
        sim_->wait(2s);
    }
}

}  // namespace e2e
