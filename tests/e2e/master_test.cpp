// The real klx74b as a Modbus master against the simulated sensor: answers
// that are no answer to the request are not taken, the query's answer of 0
// is never written to, a lost answer costs the response time-out, and each
// request leaves in one write.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "slave.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string frame(sim::Bytes body) { return support::hex(sim::with_crc(std::move(body))); }

class Master : public EndToEnd {};

// Answers with a valid CRC that do not answer the request: another function
// code, an exception, the broadcast address as the sensor's own. Nothing is
// taken from them, nothing is written, and the request goes out again.
TEST_F(Master, AnswersThatAreNoAnswerAreNotTaken) {
    struct Case {
        const char *name;
        std::vector<std::string> sim_options;
        std::string repeated;  // the request that must go out again and again
        std::string told;      // on standard error; empty: nothing
    };
    const std::string query = frame({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01});
    const Case cases[] = {
        {"another function code", {"--function-as", "4"}, query, ""},
        {"an exception to every read", {"--refuse-reads"}, query, ""},
        {"the address query answered with 0",
         {"--report-address", "0"},
         query,
         "klx74b: the sensor on /dev/ttySC1 reports bus address 0, the broadcast address: nothing is written to it; "
         "asking again\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_sim(c.sim_options);
        start_program();
        ASSERT_TRUE(await(kStartup, 10s));
        // The failure action's pause of 1 s between queries: three of them
        // come within 5 s on a loaded machine too.
        EXPECT_TRUE(sim_->wait_until([&] { return count(sim_->err, "rx " + c.repeated) >= 3; }, 10s)) << sim_->err;
        EXPECT_EQ(support::exit_code(interrupt()), 0);
        EXPECT_EQ(program_->out, kStartup + kStopLine);
        if (!c.told.empty()) {
            EXPECT_GE(count(program_->err, c.told), 2) << program_->err;
        }
        const auto frames = stop_sim();
        for (const Frame &f : frames) {
            if (f.kind != "rx") continue;
            EXPECT_EQ(f.bytes, c.repeated) << "nothing but the query";
            EXPECT_NE(f.bytes.substr(0, 2), "00") << "never a broadcast";
        }
        program_.reset();
    }
}

// --once against a sensor that loses its first answer: the response
// time-out and the silence after it, then the query again, and the reading
// within the 5 s.
TEST_F(Master, OnceGetsItsReadingAfterALostAnswer) {
    start_sim({"--silent-first", "1"});
    const auto started = Clock::now();
    start_program_with({"--once", "--read-only"});
    const int status = program_->wait(15s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(support::exit_code(status), 0) << program_->err;
    EXPECT_EQ(program_->out, kStartup + "addr= 1 \r\npressure= 1.00000Mpa\r\n");
    EXPECT_LT(took, 5s) << "within the --once bound";
    const auto frames = stop_sim();
    std::vector<Frame> rx;
    for (const Frame &f : frames)
        if (f.kind == "rx") rx.push_back(f);
    ASSERT_EQ(rx.size(), 3U);
    const long gap = rx[1].at_ms - rx[0].at_ms;
    // The response time-out and the silence after it, the pause within it;
    // a second lost answer would add as much again.
    EXPECT_GE(gap, kUnansweredRetry.count());
    EXPECT_LE(gap, (kUnansweredRetry + kLateness).count());
}

// Each request leaves in one write system call, the whole frame: a pause
// inside a frame longer than 1.5 characters makes a Modbus device drop it.
TEST_F(Master, EachRequestLeavesInOneWrite) {
    const std::string strace = "/usr/bin/strace";
    if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/test installs it)";
    if (!std::string_view(KLX74B_RUNNER).empty()) GTEST_SKIP() << "the emulator's system calls are not the program's";
    start_sim({});
    const std::string trace = dir_.file("trace", "");
    std::vector<std::string> argv = program_command(link_);
    const auto program = std::find(argv.begin(), argv.end(), std::string(KLX74B_BIN));
    // LeakSanitizer, in a sanitized build, cannot run under ptrace.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
    argv.insert(program, {"/usr/bin/env", options, strace, "-f", "-qq", "-xx", "-e", "trace=write", "-o", trace});
    argv.push_back("--once");
    program_ = std::make_unique<support::Child>(argv);
    const int status = program_->wait(20s);
    ASSERT_EQ(support::exit_code(status), 0) << program_->err;
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    // The three requests of a cycle, each the whole of one write's data.
    const std::string requests[] = {
        R"("\xff\x03\x00\x0f\x00\x01\xa1\xd7", 8) = 8)",
        R"("\x01\x03\x00\x00\x00\x01\x84\x0a", 8) = 8)",
        R"("\x01\x06\x00\x0f\x00\x02\x38\x08", 8) = 8)",
    };
    int whole = 0;
    for (const std::string &r : requests) whole += count(text.str(), r) == 1 ? 1 : 0;
    EXPECT_EQ(whole, 3) << text.str();
    stop_sim();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Every console line of a run against a sensor at address 5 with 1.0 MPa,
// in the cycle with --read-only: its start-up, then readings only of that.
void expect_only_true_readings(const std::string &out) {
    ASSERT_EQ(out.rfind(kStartup, 0), 0U) << out;
    std::istringstream lines(out.substr(kStartup.size()));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line == "\r" || line == "Handler:Program stop\r") continue;
        EXPECT_TRUE(line == "addr= 5 \r" || line == "pressure= 1.00000Mpa\r") << "taken from a late answer: " << line;
    }
}

// A sensor that answers correctly but late, by one to three response
// time-outs, for its first answers (busy, writing its EEPROM), then in
// time: no late answer is ever taken for a later request's, whichever
// request it answered (the address query's answer has the shape of the
// pressure's), and the readings come once the sensor is fast again.
TEST_F(Master, LateAnswersAreNeverTakenAndTheReadingsComeBack) {
    struct Case {
        std::string timeout;
        std::string late;
        std::string late_for;
    };
    const Case cases[] = {
        {"100", "150", "3"},
        {"100", "250", "3"},
        {"100", "300", "4"},
        {"1000", "1500", "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("late by " + c.late + " ms at a time-out of " + c.timeout + " ms");
        start_sim({"--address", "5", "--late", c.late, "--late-for", c.late_for});
        start_program_with({"--read-only", "--timeout", c.timeout, "--interval", "0.1"});
        ASSERT_TRUE(await("pressure= 1.00000Mpa\r\naddr= 5 \r\npressure= 1.00000Mpa\r\n", kLoadMargin + 20s))
            << program_->out << program_->err;
        EXPECT_EQ(support::exit_code(interrupt()), 0);
        expect_only_true_readings(program_->out);
        stop_sim();
        program_.reset();
    }
}

// Bytes after each answer (a driver that lets go of an unbiased pair, a
// device that pads its frames), on a paced line: each reading is still one
// request, the bytes are dropped in the silence before the next one.
TEST_F(Master, TrailingBytesCostNoRequest) {
    for (const char *trailing : {"1", "5"}) {
        SCOPED_TRACE(trailing);
        start_sim({"--address", "5", "--trailing", trailing, "--line-timing"});
        start_program_with({"--read-only", "--address", "5", "--interval", "0.1"});
        ASSERT_TRUE(await("pressure= 1.00000Mpa\r\n", kLoadMargin));
        EXPECT_TRUE(
            program_->wait_until([&] { return count(program_->out, "pressure= 1.00000Mpa\r\n") >= 10; }, kLoadMargin));
        EXPECT_EQ(support::exit_code(interrupt()), 0);
        expect_only_true_readings(program_->out);
        const int readings = count(program_->out, "pressure= 1.00000Mpa\r\n");
        const auto frames = stop_sim();
        int requests = 0;
        for (const Frame &f : frames) requests += f.kind == "rx" ? 1 : 0;
        // The stop may come after a request whose reading was not printed.
        EXPECT_GE(requests, readings);
        EXPECT_LE(requests, readings + 1) << "a request a reading";
        program_.reset();
    }
}

}  // namespace
}  // namespace e2e
