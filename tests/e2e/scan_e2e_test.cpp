// The real klx74b --scan against the simulated sensor: found at the query
// 0xFF in one request, or by the walk through the addresses when the query
// gets no valid answer; its output in a pipe, in JSON, and at SIGINT; a
// lone sensor at a setting of its own; devices that answer with an
// exception; the progress bar on a terminal. Most scans here are narrowed
// to one setting, and --timeout gives the answers of a loaded machine time.
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "harness.h"
#include "slave.h"

namespace e2e {
namespace {

std::string frame(sim::Bytes body) { return support::hex(sim::with_crc(std::move(body))); }

const std::vector<std::string> kOneSetting = {"--scan", "--baud", "9600", "--parity", "none", "--timeout", "200"};
// The same with the shorter wait of a walk over every address.
const std::vector<std::string> kOneSettingWalked = {"--scan", "--baud", "9600", "--parity", "none", "--timeout", "100"};

// A sensor at 17 that the query does not reach: the walk finds it, as this
// line.
const std::vector<std::string> kSensorOnlyTheWalkFinds = {"--address", "17", "--silent-first", "1"};
const std::string kFoundByTheWalk = "addr= 17 baud= 9600 parity= none pressure= 1.00000Mpa\n";

class ScanE2e : public EndToEnd {
protected:
    std::vector<std::string> requests() {
        std::vector<std::string> rx;
        for (const Frame &f : parse_frames(sim_log()))
            if (f.kind == "rx") rx.push_back(f.bytes);
        return rx;
    }
    void expect_only_reads() {
        for (const std::string &request : requests()) EXPECT_EQ(request.substr(3, 2), "03") << request;
    }
};

// A lone sensor answers the query: the setting is confirmed in one request,
// its pressure read, and the scan ends with status 0. In a pipe no
// progress bar: plain lines only.
TEST_F(ScanE2e, ALoneSensorIsFoundAtTheQuery) {
    start_sim({"--address", "17", "--raw", "1600"});
    start_program_with(kOneSetting);
    EXPECT_EQ(support::exit_code(program_->wait(20s)), 0) << program_->err;
    EXPECT_EQ(program_->out, kStartup + "addr= 17 baud= 9600 parity= none pressure= 2.00000Mpa\n");
    EXPECT_NE(program_->err.find("klx74b: scanning 247 addresses at 1 setting (9600 8N1)"), std::string::npos)
        << program_->err;
    EXPECT_EQ(program_->err.find('\r'), std::string::npos) << "no progress bar in a pipe: " << program_->err;
    stop_sim();
    const std::vector<std::string> expected = {frame({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01}),
                                               frame({0x11, 0x03, 0x00, 0x00, 0x00, 0x01})};
    EXPECT_EQ(requests(), expected);
}

// --json: one object a device on standard output, nothing else there.
TEST_F(ScanE2e, JsonGivesOneObjectADevice) {
    start_sim({"--address", "17"});
    std::vector<std::string> arguments = kOneSetting;
    arguments.push_back("--json");
    start_program_with(arguments);
    EXPECT_EQ(support::exit_code(program_->wait(20s)), 0) << program_->err;
    EXPECT_EQ(count(program_->out, "\n"), 1) << program_->out;
    EXPECT_TRUE(program_->out.starts_with("{\"time\":\"")) << program_->out;
    EXPECT_NE(
        program_->out.find(",\"address\":17,\"baud\":9600,\"parity\":\"none\",\"raw\":800,\"pressure_mpa\":1.00000}\n"),
        std::string::npos)
        << program_->out;
    stop_sim();
}

// The query gets no answer (a collision at 0xFF looks the same to the
// scan): the walk asks each address in turn and finds the sensor at its
// own; SIGINT then ends the scan with status 0 and what it found printed.
TEST_F(ScanE2e, TheWalkFindsTheSensorAndSigintEndsIt) {
    start_sim(kSensorOnlyTheWalkFinds);
    start_program_with(kOneSettingWalked);
    const std::string &found = kFoundByTheWalk;
    ASSERT_TRUE(await(found, 30s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out, kStartup + found + kStopLine);
    stop_sim();
    const std::vector<std::string> sent = requests();
    ASSERT_GE(sent.size(), 19U);
    EXPECT_EQ(sent[0], frame({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01}));
    for (std::uint8_t a = 1; a <= 17; ++a) EXPECT_EQ(sent[a], frame({a, 0x03, 0x00, 0x0F, 0x00, 0x01})) << int(a);
    EXPECT_EQ(sent[18], frame({0x11, 0x03, 0x00, 0x00, 0x00, 0x01}));
    expect_only_reads();
}

// A scan that meets nobody ends with status 1 and says so.
TEST_F(ScanE2e, NothingFoundIsStatusOne) {
    start_sim({"--address", "17"});
    start_program_with({"--scan", "--baud", "9600", "--parity", "even", "--address", "5", "--timeout", "100"});
    EXPECT_EQ(support::exit_code(program_->wait(20s)), 1) << program_->err;
    EXPECT_EQ(program_->out, kStartup);
    EXPECT_NE(program_->err.find("klx74b: no device answered on /dev/ttySC1"), std::string::npos) << program_->err;
    stop_sim();
    const std::vector<std::string> expected = {frame({0x05, 0x03, 0x00, 0x0F, 0x00, 0x01})};
    EXPECT_EQ(requests(), expected) << "with --address nothing goes to 0xFF";
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A lone sensor at a speed nobody told the program: the query at each
// setting finds it within seconds, long before the walks, and at that
// speed alone; SIGINT then ends the scan with it printed. (A
// pseudo-terminal carries no parity bit, so the parity found there is the
// one the simulator cannot tell from its own.)
TEST_F(ScanE2e, ALoneSensorAtAnUnknownSpeedIsFoundWithinSeconds) {
    start_sim({"--address", "17", "--baud", "19200"});
    start_program_with({"--scan", "--timeout", "200"});
    ASSERT_TRUE(await("addr= 17 baud= 19200 parity= ", kLoadMargin)) << program_->out << program_->err;
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    ASSERT_TRUE(program_->out.starts_with(kStartup)) << program_->out;
    ASSERT_TRUE(program_->out.ends_with(kStopLine)) << program_->out;
    std::istringstream found(program_->out.substr(kStartup.size()));
    for (std::string line; std::getline(found, line) && line != "\r";)
        EXPECT_TRUE(line.starts_with("addr= 17 baud= 19200 parity= ") && line.ends_with(" pressure= 1.00000Mpa"))
            << line;
    stop_sim();
    for (const Frame &f : parse_frames(sim_log())) {
        if (f.kind == "rx") {
            EXPECT_EQ(f.bytes.substr(3, 2), "03") << "only reads: " << f.bytes;
        }
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A device that answers with an exception is on the bus: listed with its
// address, setting and exception, beside the sensor found by the walk, on
// the console and in JSON; SIGINT then ends the scan with both. (The
// sensor is silent at 0xFF once, so that the walk runs.)
TEST_F(ScanE2e, ADeviceAnsweringWithAnExceptionIsListed) {
    struct Case {
        bool json;
        std::string sensor;  // the line of each, as it ends
        std::string other;
    };
    const Case cases[] = {
        {false, "addr= 7 baud= 9600 parity= none pressure= 1.00000Mpa\n",
         "addr= 12 baud= 9600 parity= none exception 0x02 (illegal data address)\n"},
        {true, ",\"address\":7,\"baud\":9600,\"parity\":\"none\",\"raw\":800,\"pressure_mpa\":1.00000}\n",
         ",\"address\":12,\"baud\":9600,\"parity\":\"none\",\"exception\":2}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json ? "json" : "console");
        start_sim({"--address", "7,12", "--other-kind", "12", "--faults-at", "7", "--silent-first", "1"});
        std::vector<std::string> arguments = kOneSettingWalked;
        if (c.json) arguments.push_back("--json");
        start_program_with(arguments);
        ASSERT_TRUE(await(c.other, 30s));
        EXPECT_EQ(support::exit_code(interrupt()), 0);
        if (c.json) {
            EXPECT_EQ(count(program_->out, "\n"), 2) << program_->out;
            const std::size_t sensor = program_->out.find(c.sensor);
            EXPECT_NE(sensor, std::string::npos) << program_->out;
            EXPECT_GT(program_->out.find(c.other), sensor) << program_->out;
        } else {
            EXPECT_EQ(program_->out, kStartup + c.sensor + c.other + kStopLine);
        }
        stop_sim();
        const std::vector<std::string> sent = requests();
        ASSERT_GE(sent.size(), 14U);
        EXPECT_EQ(sent[8], frame({7, 0x03, 0x00, 0x00, 0x00, 0x01})) << "the sensor's pressure read";
        EXPECT_EQ(sent[13], frame({12, 0x03, 0x00, 0x0F, 0x00, 0x01}));
        if (sent.size() > 14) {
            EXPECT_EQ(sent[14], frame({13, 0x03, 0x00, 0x0F, 0x00, 0x01})) << "nothing more asked of 12";
        }
        expect_only_reads();
    }
}

// A lone sensor that refuses every read answers the query at 0xFF with an
// exception from its own address: the setting is confirmed there, the
// sensor listed with it, and the scan ends with status 0 at once.
TEST_F(ScanE2e, ALoneSensorRefusingIsFoundAtTheQuery) {
    start_sim({"--address", "17", "--refuse-reads"});
    start_program_with(kOneSetting);
    EXPECT_EQ(support::exit_code(program_->wait(20s)), 0) << program_->err;
    EXPECT_EQ(program_->out, kStartup + "addr= 17 baud= 9600 parity= none exception 0x04 (device failure)\n");
    stop_sim();
    EXPECT_EQ(requests(), std::vector<std::string>{frame({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01})});
}

// The program with standard output and error on a pseudo-terminal of
// kColumns, as in a user's shell; what it writes is read at the terminal's
// other end.
class ScanOnTerminal : public ScanE2e {
protected:
    static constexpr unsigned short kColumns = 60;

    void start_on_terminal(const std::vector<std::string> &arguments) {
        const winsize size{24, kColumns, 0, 0};
        ASSERT_EQ(ioctl(terminal_.master, TIOCSWINSZ, &size), 0);
        std::vector<std::string> argv = program_command(link_);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const int slave = terminal_.slave;
        program_ = std::make_unique<support::Child>([argv, slave] {
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            dup2(slave, STDOUT_FILENO);
            dup2(slave, STDERR_FILENO);
            std::signal(SIGINT, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(args[0], args.data());
            return 127;
        });
    }
    // Reads the terminal until what it shows holds text; false on time-out.
    bool shows(const std::string &text, std::chrono::milliseconds within) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (shown_.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms || !read_some(static_cast<int>(left.count()))) return false;
        }
        return true;
    }
    // What the terminal holds now, once the program has ended.
    void read_rest() {
        while (read_some(0)) {
        }
    }
    bool read_some(int within_ms) {
        pollfd p{terminal_.master, POLLIN, 0};
        if (poll(&p, 1, within_ms) != 1) return false;
        char chunk[4096];
        const ssize_t n = read(terminal_.master, chunk, sizeof chunk);
        if (n <= 0) return false;
        shown_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    support::Pty terminal_;
    std::string shown_;  // every byte written to the terminal
};

// On a terminal the bar shows the setting and the time left on standard
// error, redrawn in place and never wider than the terminal; it is taken
// off its line before each device's line and at SIGINT, so that the screen
// holds the same lines as a pipe would, and nothing of the bar.
TEST_F(ScanOnTerminal, TheBarIsDrawnInPlaceAndEndedBeforeTheList) {
    start_sim(kSensorOnlyTheWalkFinds);
    start_on_terminal(kOneSettingWalked);
    const std::string &found = kFoundByTheWalk;
    ASSERT_TRUE(shows(found, 30s)) << shown_;
    // A draw after the device's line, to be ended by the stop.
    ASSERT_TRUE(shows(found + "\r[", 10s)) << shown_;
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    read_rest();
    EXPECT_NE(shown_.find(" 9600 8N1, "), std::string::npos) << shown_;
    EXPECT_NE(shown_.find(" s left"), std::string::npos) << shown_;
    // Each draw and each clear, from one "\r" to the next: within the
    // terminal, its last column left free (the plan's line may wrap).
    std::size_t bars = 0;
    for (std::size_t at = 0; at < shown_.size();) {
        const std::size_t next = std::min(shown_.find_first_of("\r\n", at), shown_.size());
        const std::string piece = shown_.substr(at, next - at);
        if (piece.find(" left") != std::string::npos || piece.find_first_not_of(' ') == std::string::npos) {
            ++bars;
            EXPECT_LT(piece.size(), kColumns) << piece;
        }
        at = next + 1;
    }
    EXPECT_GE(bars, 3U) << "drawn, cleared for the device, drawn again";
    const support::Screen screen = support::screen_of(shown_);
    ASSERT_GE(screen.lines.size(), 4U) << shown_;
    for (const std::string &line : screen.lines) EXPECT_EQ(line.find(" left"), std::string::npos) << line;
    EXPECT_EQ(count(shown_, "klx74b: scanning 247 addresses at 1 setting (9600 8N1)"), 1) << shown_;
    const std::vector<std::string> end(screen.lines.end() - 4, screen.lines.end());
    EXPECT_EQ(end, (std::vector<std::string>{found.substr(0, found.size() - 1), "", "Handler:Program stop", ""}))
        << shown_;
    stop_sim();
}

}  // namespace
}  // namespace e2e
