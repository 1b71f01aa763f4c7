// The world of an end-to-end test: the simulated sensor on a pseudo-terminal
// and the real program in the sandbox, where that pseudo-terminal is
// "/dev/ttySC1".
#ifndef KLX74B_TESTS_E2E_HARNESS_H
#define KLX74B_TESTS_E2E_HARNESS_H

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus_rtu.h"
#include "support.h"

namespace e2e {

using namespace std::chrono_literals;

// One frame line of the simulator's log.
struct Frame {
    long at_ms;         // since midnight
    std::string kind;   // "rx" or "tx"
    std::string bytes;  // hex, blank-separated
};

inline const std::string kStartup =
    "set wiringPi lib success  !!! \r\n"
    "Current environment: Raspbian\r\n"
    "set uart success  !!! \r\n"
    "set uart success  !!! \r\n";
inline const std::string kStopLine = "\r\nHandler:Program stop\r\n";

// The program's own waits, which the tests' limits are built from. The
// response time-out is the line's default: how long a request waits for the
// first byte of its answer.
inline constexpr std::chrono::milliseconds kResponseTimeout{kResponseTimeoutMs};
// The sensor layer's pause before a failed address query or address write
// goes out again.
inline constexpr std::chrono::milliseconds kRetryPause = 1s;
// The silence the line keeps after a request that got no answer, before the
// next request may go out.
inline constexpr std::chrono::milliseconds kLateAnswerGuard = kLateAnswerGuardTimeouts * kResponseTimeout;
// From a request that got no answer to the next request: the response
// time-out, then the silence after it, within which the sensor layer's
// pause passes where there is one.
inline constexpr std::chrono::milliseconds kUnansweredRetry =
    kResponseTimeout + std::max(kRetryPause, kLateAnswerGuard);
// What a loaded two-core machine may add to a stretch of the program's work
// that a test waits for as an event: the sandbox's start, a late scheduling,
// the simulator's own pace. Only for waits, never as a bound on a duration.
inline constexpr std::chrono::milliseconds kLoadMargin = 15s;
// How late a loaded machine may run one timed step, on a bound that must
// still tell the step apart from the same step plus one more response
// time-out.
inline constexpr std::chrono::milliseconds kLateness = 900ms;
static_assert(kLateness < kResponseTimeout);

// How often what occurs in text.
int count(const std::string &text, const std::string &what);
// The number in the environment variable, or fallback.
int env_or(const char *name, int fallback);

std::string cycle_text(int address, const std::string &pressure, int echoed);

// The frames of one cycle with the sensor at `address` holding `raw`.
std::vector<Frame> cycle_frames(int address, int raw, int next);

// The command that runs klx74b in the sandbox on this link.
std::vector<std::string> program_command(const std::string &link, const std::vector<std::string> &issue_options = {});

class EndToEnd : public testing::Test {
protected:
    // Starts the simulator with these options; false if it did not come up.
    void start_sim(std::vector<std::string> options);
    // Starts klx74b in the sandbox; issue options as the sandbox takes them.
    void start_program(std::vector<std::string> issue_options = {});
    // Starts klx74b in the sandbox with these command-line arguments.
    void start_program_with(const std::vector<std::string> &arguments);
    // Waits for the text in the program's output; fails the test if it does
    // not come (or skips it when the sandbox is not possible here).
    bool await(const std::string &text, std::chrono::milliseconds within);
    // SIGINT to the program; its exit status (-1 if it did not end).
    int interrupt(std::chrono::milliseconds within = 5s);
    // Starts the program with these sandbox options and checks that the
    // platform check refuses it after echoing `environment`, that it stays
    // halted, and that SIGINT then ends it with status 0.
    void expect_halted(const std::vector<std::string> &options, const std::string &environment);
    // Stops the simulator and parses its log.
    std::vector<Frame> stop_sim();
    // The simulator's log so far (after stop_sim: all of it).
    const std::string &sim_log() const { return sim_->err; }

    // Skips the test where the sandbox cannot be built.
    void SetUp() override;
    void TearDown() override;

    support::TempDir dir_;
    std::string link_;
    std::unique_ptr<support::Child> sim_;
    std::unique_ptr<support::Child> program_;
};

std::vector<Frame> parse_frames(const std::string &log);
std::vector<std::string> bytes_of(const std::vector<Frame> &frames);

}  // namespace e2e

#endif
