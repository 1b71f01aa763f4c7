// The real klx74b never shares the line unawares: another master that has
// the port open (mbpoll polling the sensor, a plain cat of the port) is found
// at the start and named, and standard output or error that is the port
// itself is refused; in each case with status 1 and nothing sent. The line's
// other end (the process that holds the pseudo-terminal's master side: the
// simulator, a socat bridge to it) is no second master.
#include <algorithm>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "harness.h"

namespace e2e {
namespace {

const std::string kRefused =
    "set wiringPi lib success  !!! \r\n"
    "Current environment: Raspbian\r\n"
    "set uart failed\t!!! \r\n";

// The program's command, run inside the sandbox by a shell that first does
// `before` (with the program's command line in "$@").
std::vector<std::string> after_shell(std::vector<std::string> argv, const std::string &before) {
    const auto end_of_options = std::find(argv.begin(), argv.end(), "--");
    argv.insert(end_of_options + 1, {"/bin/sh", "-c", before, "sh"});
    return argv;
}

// Starts the other master in the sandbox, waits until it has the port open,
// then runs the program, and ends the other master with it: nothing outlives
// the sandbox's run.
std::string with_other_master(const std::string &master) {
    return master + " </dev/null >/dev/null 2>&1 & other=$!\n" +
           "until ls -l /proc/$other/fd 2>/dev/null | grep -q ' /dev/ttySC1$'; do sleep 0.01; done\n"
           "\"$@\"; status=$?\n"
           "kill $other; wait $other\n"
           "exit $status";
}

class SecondMaster : public EndToEnd {};

TEST_F(SecondMaster, AnotherMasterOnThePortIsNamedAndNothingIsSent) {
    struct Case {
        const char *name;
        std::string master;  // its command in the sandbox
        std::string command_name;
    };
    const Case cases[] = {
        // The sensor's address register, read at address 1 once a second.
        {"mbpoll polling the sensor", std::string(MBPOLL_BIN) + " -m rtu -b 9600 -P none -a 1 -r 16 -t 4 /dev/ttySC1",
         "mbpoll"},
        {"a plain cat of the port", "cat /dev/ttySC1", "cat"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_sim({});
        program_ = std::make_unique<support::Child>(after_shell(program_command(link_), with_other_master(c.master)));
        EXPECT_EQ(support::exit_code(program_->wait(15s)), 1) << program_->out << program_->err;
        EXPECT_EQ(program_->out, kRefused);
        const std::regex named("klx74b: cannot open /dev/ttySC1: in use by another program \\(" + c.command_name +
                               ", PID [0-9]+\\)\n");
        EXPECT_TRUE(std::regex_search(program_->err, named)) << program_->err;
        EXPECT_EQ(count(program_->err, "klx74b: cannot open"), 1) << program_->err;
        // Only the other master's requests are on the line, at address 1.
        for (const Frame &f : stop_sim()) EXPECT_TRUE(f.kind != "rx" || f.bytes.starts_with("01 03 00 0F")) << f.bytes;
    }
}

// The program on a pseudo-terminal whose master side another process holds,
// beside its slave side, and which it sees in /proc (the sandbox shares the
// host's processes): the simulator itself, or socat bridging a pseudo-terminal
// of its own to the simulator's, as it bridges to a remote RS485 gateway.
TEST_F(SecondMaster, TheLinesOtherEndIsNoSecondMaster) {
    struct Case {
        const char *name;
        bool bridged;
    };
    const Case cases[] = {
        {"the simulator", false},
        {"socat bridging to the simulator", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_sim({"--address", "1", "--raw", "800"});
        std::string line = link_;
        std::unique_ptr<support::Child> bridge;
        if (c.bridged) {
            line = dir_.path() + "/bridge";
            bridge = std::make_unique<support::Child>(
                std::vector<std::string>{SOCAT_BIN, "pty,raw,echo=0,link=" + line, "open:" + link_ + ",raw,echo=0"});
            ASSERT_TRUE(bridge->wait_until([&] { return access(line.c_str(), F_OK) == 0; }, 5s)) << bridge->err;
        }
        program_ = std::make_unique<support::Child>(program_command(line));
        if (!await(kStartup + cycle_text(1, "1.00000", 2), 15s)) return;
        EXPECT_EQ(support::exit_code(interrupt()), 0) << program_->err;
        EXPECT_EQ(count(program_->err, "klx74b: cannot open"), 0) << program_->err;
        if (bridge) {
            bridge->signal(SIGTERM);
            bridge->wait(5s);
        }
        const std::vector<Frame> frames = stop_sim();
        EXPECT_FALSE(frames.empty()) << "the requests reached the simulator:\n" << sim_log();
    }
}

// Standard output or error on the port itself: refused before a byte is
// written, one line on standard error where that is not the port too.
TEST_F(SecondMaster, ConsoleOnThePortIsRefusedBeforeAnythingIsSaid) {
    const std::string kOnThePort =
        "klx74b: standard output is /dev/ttySC1 itself: the console lines would go onto the bus\n";
    struct Case {
        const char *redirection;
        std::string err;
    };
    const Case cases[] = {
        {">/dev/ttySC1", kOnThePort},
        {"2>/dev/ttySC1", ""},
        {">/dev/ttySC1 2>&1", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.redirection);
        start_sim({});
        program_ = std::make_unique<support::Child>(
            after_shell(program_command(link_), std::string("exec \"$@\" ") + c.redirection));
        EXPECT_EQ(support::exit_code(program_->wait(15s)), 1) << program_->out << program_->err;
        EXPECT_EQ(program_->out, "");
        EXPECT_EQ(program_->err, c.err);
        const std::vector<Frame> frames = stop_sim();
        EXPECT_TRUE(frames.empty()) << "nothing on the line:\n" << sim_log();
        EXPECT_EQ(sim_log().find("set wiringPi"), std::string::npos) << sim_log();
    }
}

}  // namespace
}  // namespace e2e
