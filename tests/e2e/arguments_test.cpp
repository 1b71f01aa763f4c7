// The real klx74b's command line: --help, -h and --version answer and end
// without bringing the board up, so nothing is sent and no bus address is
// rewritten; any argument that is not one of its options is refused just as
// early, in one line that names it, with status 2; --device names the port
// that is opened.
#include <sstream>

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
    "--quiet",
    "--device PATH",
    "--baud N",
    "--parity P",
    "--address N",
    "--interval SECONDS",
    "--timeout MS",
    "--direction gpio|none",
    "Ctrl-C (SIGINT)",
    "systemctl stop klx74b",
};

constexpr std::size_t kTerminalColumns = 80;
// The status of a command line that cannot be run.
constexpr int kUsageError = 2;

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
            std::istringstream lines(program_->out);
            std::string line, last;
            while (std::getline(lines, line)) {
                EXPECT_LE(line.size(), kTerminalColumns) << line;
                last = line;
            }
            EXPECT_EQ(last, "See klx74b(1).");
        } else {
            EXPECT_EQ(program_->out, version);
        }
        EXPECT_EQ(program_->err, "") << "no notice, nothing from the board's set-up";
    }
    stop_sim();
    EXPECT_EQ(count(sim_log(), "port opened"), 0) << sim_log();
    EXPECT_TRUE(parse_frames(sim_log()).empty()) << sim_log();
}

// The mistakes that used to run the full cycle, which rewrote the sensor's
// address: now each is refused before the board or the port is touched.
TEST_F(Arguments, AMistypedCommandLineTouchesNothing) {
    struct Case {
        std::vector<std::string> arguments;
        std::string named;  // in the line, in double quotes, as it is shown
    };
    const Case cases[] = {
        {{"--read-onyl"}, "--read-onyl"},
        {{"--readonly"}, "--readonly"},
        {{"-r"}, "-r"},
        {{"--read-only=yes"}, "yes"},
        {{"--set-adress", "9"}, "--set-adress"},
        {{"--Read-Only"}, "--Read-Only"},
        {{"read-only"}, "read-only"},
        {{"--read-only-"}, "--read-only-"},
        {{"--once=1"}, "1"},
        {{"--json=true"}, "true"},
        {{"-"}, "-"},
        {{"--set-address", "0"}, "0"},
        {{"--set-address", "248"}, "248"},
        {{"--set-address", "09x"}, "09x"},
        {{"248"}, "248"},
        {{"--read-only", "/dev/ttyUSB0"}, "/dev/ttyUSB0"},
        {{"--set-address", "5\nklx74b: forged\x1b[2J"}, "5\\nklx74b: forged\\x1b[2J"},
    };
    // Without a value the option is named.
    const std::vector<std::string> unnamed[] = {{"--set-address"}, {"--set-address="}};
    start_sim({});
    const auto expect_refused = [this](const std::vector<std::string> &arguments, const std::string &named) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        start_program_with(arguments);
        EXPECT_EQ(support::exit_code(program_->wait(10s)), kUsageError);
        EXPECT_EQ(program_->out, "") << "no start-up";
        EXPECT_EQ(count(program_->err, "\n"), 1) << "one line: " << program_->err;
        EXPECT_TRUE(program_->err.starts_with("klx74b: ")) << program_->err;
        EXPECT_NE(program_->err.find(named), std::string::npos) << program_->err;
    };
    for (const Case &c : cases) expect_refused(c.arguments, "\"" + c.named + "\"");
    for (const std::vector<std::string> &arguments : unnamed) expect_refused(arguments, "--set-address needs");
    // An MQTT client's setting without its broker: both options named.
    expect_refused({"--read-only", "--mqtt-id", "tank-1"}, "--mqtt-id goes with --mqtt URL");
    stop_sim();
    EXPECT_EQ(count(sim_log(), "port opened"), 0) << sim_log();
    EXPECT_TRUE(parse_frames(sim_log()).empty()) << sim_log();
}

// The port opened is the one --device names, and a message names it; the
// default one is then left alone.
TEST_F(Arguments, DeviceNamesThePortOpened) {
    start_sim({});
    start_program_with({"--device", "/dev/ttyUSB7", "--read-only"});
    EXPECT_EQ(support::exit_code(program_->wait(10s)), 1);
    EXPECT_NE(program_->err.find("klx74b: cannot open /dev/ttyUSB7: "), std::string::npos) << program_->err;
    EXPECT_EQ(program_->err.find("/dev/ttySC1"), std::string::npos) << program_->err;
    stop_sim();
    EXPECT_EQ(count(sim_log(), "port opened"), 0) << sim_log();
    EXPECT_TRUE(parse_frames(sim_log()).empty()) << sim_log();
}

// Named as the default is, the port is the same one and the run the usual.
TEST_F(Arguments, DeviceNamedAsTheDefaultRunsTheUsualCycle) {
    start_sim({"--address", "9", "--raw", "800"});
    start_program_with({"--device=/dev/ttySC1"});
    ASSERT_TRUE(await("set addr to 10\r\n", 10s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out, kStartup + cycle_text(9, "1.00000", 10) + kStopLine);
    EXPECT_EQ(bytes_of(stop_sim()), bytes_of(cycle_frames(9, 800, 10)));
}

}  // namespace
}  // namespace e2e
