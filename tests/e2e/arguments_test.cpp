// The real klx74b's command line: --help, -h and --version answer and end
// without bringing the board up, so nothing is sent and no bus address is
// rewritten; any argument that is not one of its options is ignored after a
// notice, and the run is the usual one.
#include "harness.h"

namespace e2e {
namespace {

class Arguments : public EndToEnd {};

const std::string kUsageFacts[] = {
    "Usage: klx74b",
    "/dev/ttySC1",
    "BCM 27 (TXDEN_1)",
    "BCM 22 (TXDEN_2)",
    "every cycle writes a new bus address into the sensor",
    "--read-only",
    "--set-address N",
    "--once",
    "--json",
    "Ctrl-C (SIGINT)",
    "systemctl stop klx74b",
    "/usr/share/doc/klx74b/README.md",
};

// One whole line on standard error, for all the arguments together.
const std::string kNotice = "klx74b: ignores the arguments it does not take (klx74b --help tells what it takes)\n";

TEST_F(Arguments, HelpAndVersionAnswerWithoutTouchingTheSensor) {
    const std::string version = std::string("klx74b ") + KLX74B_VERSION + "\n";
    struct Case {
        std::vector<std::string> arguments;
        bool help;  // otherwise the version
    };
    const Case cases[] = {
        {{"--help"}, true},
        {{"-h"}, true},
        {{"--version"}, false},
        {{"--verbose", "--help"}, true},  // a help asked for after an unknown word still wins
        {{"--version", "-h"}, false},     // the first of the two
    };
    start_sim({});
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        start_program_with(c.arguments);
        const int status = program_->wait(5s);
        ASSERT_EQ(support::exit_code(status), 0) << "stdout:\n" << program_->out << "\nstderr:\n" << program_->err;
        EXPECT_EQ(program_->out.find("set wiringPi lib"), std::string::npos) << "no start-up";
        EXPECT_EQ(program_->out.find('\r'), std::string::npos) << "plain lines, not console lines";
        if (c.help) {
            for (const std::string &fact : kUsageFacts) EXPECT_NE(program_->out.find(fact), std::string::npos) << fact;
        } else {
            EXPECT_EQ(program_->out, version);
        }
        EXPECT_EQ(program_->err, "") << "no notice, nothing from the board's set-up";
    }
    stop_sim();
    EXPECT_EQ(count(sim_log(), "port opened"), 0) << sim_log();
    EXPECT_TRUE(parse_frames(sim_log()).empty()) << sim_log();
}

TEST_F(Arguments, AnyOtherArgumentIsIgnoredAfterANotice) {
    start_sim({"--address", "9", "--raw", "800"});
    start_program_with({"--verbose", "-x", "/dev/ttyUSB0"});
    ASSERT_TRUE(await("set addr to 10\r\n", 10s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out, kStartup + cycle_text(9, "1.00000", 10) + kStopLine);
    EXPECT_EQ(count("\n" + program_->err, "\n" + kNotice), 1) << program_->err;
    EXPECT_EQ(bytes_of(stop_sim()), bytes_of(cycle_frames(9, 800, 10)));
}

}  // namespace
}  // namespace e2e
