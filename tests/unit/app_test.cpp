// The program's start-up, measuring cycle and stop, against the fake board.
// Whole runs happen in child processes with their own "/etc/issue".
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DEV_Config.h"
#include "fake_board.h"
#include "fake_line.h"
#include "klx74b_app.h"
#include "modbus_rtu.h"
#include "sensor_frames.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using fake::framed;
using fake::read_answer;
using fake::write_echo;

Bytes corrupted_frame(Bytes frame) {
    frame.back() ^= 0x01;
    return frame;
}

// A sensor at this address holding this count, taking the next address.
void queue_cycle(std::uint8_t address, std::uint16_t raw, std::uint8_t echo) {
    fake::queue_answer(read_answer(address, address));
    fake::queue_answer(read_answer(address, raw));
    fake::queue_answer(write_echo(address, echo));
}

const std::string kStartup =
    "set wiringPi lib success  !!! \r\n"
    "Current environment: Raspbian\r\n"
    "set uart success  !!! \r\n"
    "set uart success  !!! \r\n";
const std::string kStopLine = "\r\nHandler:Program stop\r\n";

std::string cycle_lines(int address, const std::string &pressure, int echoed) {
    return "addr= " + std::to_string(address) + " \r\npressure= " + pressure + "Mpa\r\nset addr to " +
           std::to_string(echoed) + "\r\n";
}
const std::string kRaspbianIssue = "Raspbian GNU/Linux 12 \\n \\l\n";

TEST(NextAddress, CountsUpAndWrapsAfter253) {
    const std::pair<int, int> cases[] = {{0, 1}, {1, 2}, {200, 201}, {252, 253}, {253, 1}, {254, 1}, {255, 1}};
    for (auto [current, next] : cases) EXPECT_EQ(APP_Next_Address(static_cast<UBYTE>(current)), next) << current;
}

// Closed standard descriptors are opened on /dev/null, the open ones left as
// they are, so the serial port can never become stdout.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
    struct stat null {};
    ASSERT_EQ(stat("/dev/null", &null), 0);
    for (const std::vector<int> &closed : {std::vector<int>{0, 1, 2}, {1}, {0, 2}, {2}, {}}) {
        std::string which;
        for (int fd : closed) which += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + which);
        support::Child child([&closed, &null] {
            struct stat before[3] = {};
            for (int fd = 0; fd < 3; ++fd) fstat(fd, &before[fd]);
            for (int fd : closed) close(fd);
            if (APP_Open_Standard_Descriptors() != 0) return 10;
            int wrong = 0;
            for (int fd = 0; fd < 3; ++fd) {
                struct stat now {};
                const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
                const struct stat &expected = was_closed ? null : before[fd];
                const int flags = fcntl(fd, F_GETFL);
                if (fstat(fd, &now) != 0 || now.st_dev != expected.st_dev || now.st_ino != expected.st_ino ||
                    (was_closed && (flags & O_ACCMODE) != O_RDWR))
                    wrong |= 1 << fd;
            }
            // The next open is no standard descriptor.
            const int next = open("/dev/null", O_RDONLY);
            return wrong != 0 ? 20 + wrong : next > 2 ? 0 : 30;
        });
        EXPECT_EQ(support::exit_code(child.wait(5s)), 0);
    }
}

// A whole run of the program in a child: its own "/etc/issue" (or none), the
// fake board scripted by prepare, and every board call traced to stderr.
class Run : public testing::Test {
protected:
    // model: the board's device-tree model; none, whatever this machine has.
    std::unique_ptr<support::Child> start(const std::string *issue, const std::function<void()> &prepare,
                                          const std::string &model = "", const APP_Options &options = {}) {
        auto child = std::make_unique<support::Child>([this, issue, prepare, model, options] {
            std::string why;
            if (!support::enter_private_mounts(&why)) {
                std::fprintf(stderr, "SKIP %s\n", why.c_str());
                return 77;
            }
            if (issue != nullptr) {
                const std::string path = dir_.file("issue", *issue);
                if (!support::bind_mount(path, "/etc/issue")) return 78;
            } else if (!support::mount_tmpfs("/etc")) {  // no issue file at all
                return 78;
            }
            if (!support::mount_tmpfs("/sys/firmware")) return 78;
            if (!model.empty()) {
                std::filesystem::create_directories("/sys/firmware/devicetree/base");
                std::ofstream("/sys/firmware/devicetree/base/model") << model << '\0';
            }
            fake::reset();
            fake::fresh_line();
            fake::trace_to(2);
            prepare();
            return APP_Main(options);
        });
        return child;
    }

    // Whether the child found no private mount namespace to run in (status
    // 77, its reason on stderr). The test skips itself on it: GTEST_SKIP
    // returns only from the function it is written in.
    static bool no_namespace(int status) { return support::exit_code(status) == 77; }

    support::TempDir dir_;
};

// An exchange of a run, on the fake clock: the silence before the request
// (t3.5 at 9600 baud, 3.65 ms, rounded up, and a millisecond for the clock),
// the request on the fake UART and the sensor's answer after it. A cycle:
// three of them, then the 2000 ms pause. The stop comes in the next cycle's
// first request.
constexpr std::uint64_t kExchangeMs = 5 + fake::kRequestSendMs + fake::kSensorAnswerDelayMs;
constexpr std::uint64_t kCycleMs = 3 * kExchangeMs + 2000;

TEST_F(Run, EachCyclePrintsTheThreeResultsThenPauses) {
    struct Case {
        std::uint8_t address;
        std::uint16_t raw;
        std::uint8_t echo;
        std::string console;
        std::uint8_t written;  // the new address in the write request
    };
    const Case cases[] = {
        {1, 0x0320, 2, "addr= 1 \r\npressure= 1.00000Mpa\r\nset addr to 2\r\n", 2},
        {200, 200, 201, "addr= 200 \r\npressure= 0.25000Mpa\r\nset addr to 201\r\n", 201},
        {252, 0xFFFF, 253, "addr= 252 \r\npressure= 81.91875Mpa\r\nset addr to 253\r\n", 253},
        {253, 0, 1, "addr= 253 \r\npressure= 0.00000Mpa\r\nset addr to 1\r\n", 1},
        {255, 1, 1, "addr= 255 \r\npressure= 0.00125Mpa\r\nset addr to 1\r\n", 1},
        {9, 0x8000, 10, "addr= 9 \r\npressure= 40.96000Mpa\r\nset addr to 10\r\n", 10},
        // The echo is printed, not the address that was sent; the echo of
        // another value is no valid answer, so the sensor's echo of 9 to a
        // write of 6 comes from a sensor that the query then finds at 9.
        {5, 800, 6, "addr= 5 \r\npressure= 1.00000Mpa\r\nset addr to 6\r\n", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.console);
        auto child = start(&kRaspbianIssue, [&c] {
            queue_cycle(c.address, c.raw, c.echo);
            fake::raise_sigint_at(kCycleMs + 5);
        });
        const int status = child->wait(10s);
        if (no_namespace(status)) GTEST_SKIP() << child->err;
        EXPECT_EQ(support::exit_code(status), 0);
        EXPECT_EQ(child->out, kStartup + c.console + kStopLine);
        const std::string &trace = child->err;
        // The requests, byte by byte as the trace shows them.
        std::vector<int> sent;
        std::istringstream in(trace);
        for (std::string line; std::getline(in, line);)
            if (const auto at = line.find(" byte 7 "); at != std::string::npos)
                sent.push_back(std::stoi(line.substr(at + 8)));
        ASSERT_GE(sent.size(), 24U) << trace;
        EXPECT_EQ(sent[8], c.address) << "pressure asked at the reported address";
        EXPECT_EQ(sent[16], c.address) << "write sent to the reported address";
        EXPECT_EQ(sent[21], c.written);
        EXPECT_NE(trace.find(" wait 2000 0\n"), std::string::npos) << "the pause ends the cycle";
    }
}

// The requests of a run, as its trace shows them byte by byte, 8 bytes each.
std::vector<Bytes> requests_in(const std::string &trace) {
    Bytes sent;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (const auto at = line.find(" byte 7 "); at != std::string::npos)
            sent.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(at + 8))));
    std::vector<Bytes> requests;
    for (std::size_t at = 0; at + 8 <= sent.size(); at += 8)
        requests.emplace_back(sent.begin() + at, sent.begin() + at + 8);
    return requests;
}

const Bytes kQuery = framed({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01});
Bytes pressure_read(std::uint8_t address) { return framed({address, 0x03, 0x00, 0x00, 0x00, 0x01}); }

// --read-only: the address asked once, then each cycle prints it and reads
// only the pressure there (one exchange a reading), with the pause between;
// never a write request. Each cycle's lines are as before.
TEST_F(Run, ReadOnlyAsksTheAddressOnceThenReadsThePressureOnly) {
    auto child = start(&kRaspbianIssue,
                       [] {
                           fake::queue_answer(read_answer(7, 7));
                           fake::queue_answer(read_answer(7, 0x0320));
                           fake::queue_answer(read_answer(7, 200));
                           fake::queue_answer(read_answer(7, 1));
                           // In the third cycle's pause: four exchanges and two pauses before it.
                           fake::raise_sigint_at(4 * kExchangeMs + 2 * 2000 + 1000);
                       },
                       "", {.read_only = true});
    const int status = child->wait(10s);
    if (no_namespace(status)) GTEST_SKIP() << child->err;
    EXPECT_EQ(child->out, kStartup +
                              "addr= 7 \r\npressure= 1.00000Mpa\r\n"
                              "addr= 7 \r\npressure= 0.25000Mpa\r\n"
                              "addr= 7 \r\npressure= 0.00125Mpa\r\n" +
                              kStopLine);
    EXPECT_EQ(requests_in(child->err),
              (std::vector<Bytes>{kQuery, pressure_read(7), pressure_read(7), pressure_read(7)}));
    EXPECT_NE(child->err.find(" wait 2000 0\n"), std::string::npos);
}

// The address is asked again only after kFailedReadsBeforeQuery (5) failed
// reads in a row: a sensor given another address, or a wrong address taken
// from an answer that passed its checks, is found again; fewer failures
// leave the address as it was. Printed again once asked again.
TEST_F(Run, ReadOnlyAsksAgainAfterFiveFailedReads) {
    const Bytes silent = {};
    struct Case {
        const char *name;
        std::vector<Bytes> answers;
        std::string console;
        std::vector<Bytes> requests;
    };
    const auto reads = [](std::uint8_t address, int count) {
        return std::vector<Bytes>(static_cast<std::size_t>(count), pressure_read(address));
    };
    const auto joined = [](std::initializer_list<std::vector<Bytes>> parts) {
        std::vector<Bytes> all;
        for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const Case cases[] = {
        {"moved to 9 between cycles",
         {read_answer(7, 7), read_answer(7, 800), silent, silent, silent, silent, silent, read_answer(9, 9),
          read_answer(9, 200)},
         "addr= 7 \r\npressure= 1.00000Mpa\r\naddr= 7 \r\naddr= 9 \r\npressure= 0.25000Mpa\r\n",
         joined({{kQuery}, reads(7, 6), {kQuery, pressure_read(9)}})},
        {"four failed reads: asked at the same address again",
         {read_answer(7, 7), read_answer(7, 800), silent, silent, corrupted_frame(read_answer(7, 1)), silent,
          read_answer(7, 200)},
         "addr= 7 \r\npressure= 1.00000Mpa\r\naddr= 7 \r\npressure= 0.25000Mpa\r\n",
         joined({{kQuery}, reads(7, 6)})},
        {"a wrong address from an answer that looked good",
         {read_answer(1, 32), silent, silent, silent, silent, silent, read_answer(1, 1), read_answer(1, 800),
          read_answer(1, 200)},
         "addr= 32 \r\naddr= 1 \r\npressure= 1.00000Mpa\r\naddr= 1 \r\npressure= 0.25000Mpa\r\n",
         joined({{kQuery}, reads(32, 5), {kQuery}, reads(1, 2)})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cycles 10 s apart: the stop comes in the second cycle's pause,
        // however long the failed reads before it took.
        auto child = start(&kRaspbianIssue,
                           [&c] {
                               for (const Bytes &a : c.answers) fake::queue_answer(a);
                               fake::raise_sigint_at(15000);
                           },
                           "", {.read_only = true, .interval_ms = 10000, .timeout_ms = 100});
        const int status = child->wait(10s);
        if (no_namespace(status)) GTEST_SKIP() << child->err;
        EXPECT_EQ(support::exit_code(status), 0);
        EXPECT_EQ(child->out, kStartup + c.console + kStopLine);
        EXPECT_EQ(requests_in(child->err), c.requests);
    }
}

// --address: the cycle never sends anything to 0xFF, whose answer any device
// on a shared bus may give: after a lost echo the sensor is looked for at the
// new address and then the old.
TEST_F(Run, KnownAddressNeverAsksTheQueryAddress) {
    const Bytes silent = {};
    struct Case {
        const char *name;
        APP_Options options;
        std::vector<Bytes> answers;
        std::string console;
    };
    const Case cases[] = {
        {"the cycle, write taken, echo lost",
         {.once = true, .address = 1},
         {read_answer(1, 800), silent, read_answer(2, 2)},
         "addr= 1 \r\npressure= 1.00000Mpa\r\nset addr error\r\nset addr to 2\r\n"},
        {"--set-address, write taken, echo lost",
         {.set_address = 9, .address = 1},
         {silent, read_answer(9, 9)},
         "addr= 1 \r\nset addr error\r\nset addr to 9\r\n"},
        {"--set-address, refused, then taken",
         {.set_address = 9, .address = 1},
         {framed({0x01, 0x86, 0x03}), silent, read_answer(1, 1), write_echo(1, 9)},
         "addr= 1 \r\nset addr error\r\nset addr to 9\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto child = start(
            &kRaspbianIssue,
            [&c] {
                for (const Bytes &a : c.answers) fake::queue_answer(a);
            },
            "", c.options);
        const int status = child->wait(10s);
        if (no_namespace(status)) GTEST_SKIP() << child->err;
        EXPECT_EQ(support::exit_code(status), 0) << child->err;
        EXPECT_EQ(child->out, kStartup + c.console);
        const std::vector<Bytes> requests = requests_in(child->err);
        EXPECT_GE(requests.size(), 2U);
        for (const Bytes &r : requests) EXPECT_NE(r.front(), 0xFF) << "nothing to 0xFF";
    }
}

// With several sensors the interval is the period: each round begins the
// interval after the one before it began, whatever its sensors took (a
// silent one its response time-out), so the readings keep their rhythm.
TEST_F(Run, SeveralSensorsKeepTheIntervalAsThePeriod) {
    const Bytes silent = {};
    constexpr int kRounds = 3;
    struct Case {
        const char *name;
        bool seven_silent;
        std::string round;  // the console lines of one round
    };
    const Case cases[] = {
        {"both answer", false, "addr= 3 \r\npressure= 0.12500Mpa\r\naddr= 7 \r\npressure= 0.25000Mpa\r\n"},
        {"7 silent", true, "addr= 3 \r\npressure= 0.12500Mpa\r\n"},
    };
    APP_Options options{.read_only = true, .address = 3, .interval_ms = 2000, .timeout_ms = 200};
    options.addresses[0] = 3;
    options.addresses[1] = 7;
    options.address_count = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto child = start(
            &kRaspbianIssue,
            [&c, &options, &silent] {
                for (int round = 0; round < kRounds; ++round) {
                    fake::queue_answer(read_answer(3, 100));
                    fake::queue_answer(c.seven_silent ? silent : read_answer(7, 200));
                }
                // In the pause after the last round.
                fake::raise_sigint_at(kRounds * options.interval_ms - options.interval_ms / 2);
            },
            "", options);
        const int status = child->wait(10s);
        if (no_namespace(status)) GTEST_SKIP() << child->err;
        EXPECT_EQ(support::exit_code(status), 0) << child->err;
        std::string rounds;
        for (int round = 0; round < kRounds; ++round) rounds += c.round;
        EXPECT_EQ(child->out, kStartup + rounds + kStopLine);
        // The reads in turn, at 3 and at 7, and nothing else.
        const std::vector<Bytes> requests = requests_in(child->err);
        ASSERT_EQ(requests.size(), 2U * kRounds) << child->err;
        for (std::size_t i = 0; i < requests.size(); ++i)
            EXPECT_EQ(requests[i], pressure_read(i % 2 == 0 ? 3 : 7)) << i;
        // When each round began: the port's last open, then the end of each
        // pause (a wait that watches no port), but the one the stop ended.
        std::vector<std::uint64_t> starts;
        std::istringstream in(child->err);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::uint64_t at = 0;
            std::string what;
            long first = 0;
            long second = 0;
            if (!(fields >> at >> what >> first >> second)) continue;
            if (what == "open") starts.assign(1, at);
            if (what == "wait" && second == 0) starts.push_back(at);
        }
        ASSERT_EQ(starts.size(), kRounds + 1U) << child->err;
        for (std::size_t i = 1; i < kRounds; ++i)
            EXPECT_EQ(starts[i] - starts[i - 1], options.interval_ms) << "round " << i << "\n" << child->err;
    }
}

TEST_F(Run, StartsMeasuresAndStopsInThePause) {
    auto child = start(&kRaspbianIssue, [] {
        queue_cycle(1, 800, 2);
        queue_cycle(2, 200, 3);
        // First cycle: 3 turnarounds, then the pause; second cycle the same.
        fake::raise_sigint_at(2 * kCycleMs - 500);
    });
    const int status = child->wait(10s);
    if (no_namespace(status)) GTEST_SKIP() << child->err;
    EXPECT_EQ(child->out, kStartup +
                              "addr= 1 \r\npressure= 1.00000Mpa\r\nset addr to 2\r\n"
                              "addr= 2 \r\npressure= 0.25000Mpa\r\nset addr to 3\r\n" +
                              kStopLine);
    EXPECT_EQ(support::exit_code(status), 0);
    // Start-up: set-up, both direction lines outputs, open, close, reopen
    // (the terminal held open by the claim all along).
    EXPECT_NE(child->err.find("setup 1 0\n"), std::string::npos) << child->err;
    EXPECT_NE(child->err.find(
                  "mode 27 1\n       0 mode 22 1\n       0 open 9600 7\n       0 close 7 0\n       0 reopen 9600 7\n"),
              std::string::npos)
        << child->err;
    // The stop flushes and closes the port: the last two calls.
    const std::string tail = child->err.substr(child->err.size() - 36);
    EXPECT_NE(tail.find("flush 7 0\n"), std::string::npos) << tail;
    EXPECT_TRUE(child->err.ends_with(" close 7 0\n")) << tail;
}

TEST_F(Run, StopInTheMiddleOfAnExchange) {
    auto child = start(&kRaspbianIssue, [] {
        fake::queue_answer(read_answer(4, 4));
        fake::queue_answer({0x04, 0x03});  // cut short: the frame's end is awaited
        fake::raise_sigint_at(10 + 10 + kByteTimeoutMs / 2);
    });
    const int status = child->wait(10s);
    if (no_namespace(status)) GTEST_SKIP() << child->err;
    EXPECT_EQ(child->out, kStartup + "addr= 4 \r\n" + kStopLine);
    EXPECT_EQ(support::exit_code(status), 0);
    EXPECT_TRUE(child->err.ends_with(" close 7 0\n"));
}

// The last board calls of a run, without their times.
std::vector<std::string> last_calls(const std::string &trace, std::size_t count) {
    std::vector<std::string> calls;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (const auto at = line.find_first_not_of(" 0123456789"); at != std::string::npos && at > 0)
            calls.push_back(line.substr(at));
    if (calls.size() > count) calls.erase(calls.begin(), calls.end() - static_cast<std::ptrdiff_t>(count));
    return calls;
}

// The end of a run as the board calls show it: TXDEN_1 last written high
// (by the exchange that let go of the bus, or by the end itself), then the
// port flushed and closed, and nothing after.
void expect_ends_receiving(const std::string &trace) {
    EXPECT_EQ(last_calls(trace, 2), (std::vector<std::string>{"flush 7 0", "close 7 0"})) << trace;
    const std::size_t last_write = trace.rfind(" write 27 ");
    ASSERT_NE(last_write, std::string::npos) << trace;
    EXPECT_EQ(trace.compare(last_write, 12, " write 27 1\n"), 0) << trace.substr(last_write);
}

TEST_F(Run, StopLeavesTheTransceiverReceiving) {
    // One cycle on the fake clock: each request goes out at once, then 10 ms
    // of turnaround with TXDEN_1 low; the answers come at once; then the pause.
    struct Case {
        const char *name;
        std::uint64_t sigint_at;
    };
    const Case cases[] = {
        {"turnaround of the address query", 5},
        {"turnaround of the pressure read", 15},
        {"turnaround of the address write", 29},
        {"the pause", 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto child = start(&kRaspbianIssue, [&c] {
            queue_cycle(1, 800, 2);
            fake::raise_sigint_at(c.sigint_at);
        });
        const int status = child->wait(10s);
        if (no_namespace(status)) GTEST_SKIP() << child->err;
        EXPECT_EQ(support::exit_code(status), 0);
        expect_ends_receiving(child->err);
    }
}

// A run that has done what it was asked ends by itself, without a stop line,
// through the stop's own end: TXDEN_1 high, the port flushed and closed.
TEST_F(Run, OnceAndSetAddressEndCleanly) {
    struct Case {
        const char *name;
        APP_Options options;
        std::function<void()> sensor;
        std::string console;
        int status;
    };
    const Case cases[] = {
        {"--once", {.once = true}, [] { queue_cycle(1, 800, 2); }, cycle_lines(1, "1.00000", 2), 0},
        {"--once --read-only",
         {.read_only = true, .once = true},
         [] {
             fake::queue_answer(read_answer(1, 1));
             fake::queue_answer(read_answer(1, 800));
         },
         "addr= 1 \r\npressure= 1.00000Mpa\r\n",
         0},
        {"--set-address 9",
         {.set_address = 9},
         [] {
             fake::queue_answer(read_answer(1, 1));
             fake::queue_answer(write_echo(1, 9));
         },
         "addr= 1 \r\nset addr to 9\r\n",
         0},
        {"--set-address 9, already there",
         {.set_address = 9},
         [] { fake::queue_answer(read_answer(9, 9)); },
         "addr= 9 \r\naddr already 9: nothing written\r\n",
         0},
        {"--set-address 9, another value echoed: the query finds the sensor at 7",
         {.set_address = 9},
         [] {
             fake::queue_answer(read_answer(1, 1));
             fake::queue_answer(write_echo(1, 7));
             fake::queue_answer(read_answer(7, 7));
         },
         "addr= 1 \r\nset addr error\r\nset addr to 7\r\n",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto child = start(&kRaspbianIssue, c.sensor, "", c.options);
        const int status = child->wait(10s);
        if (no_namespace(status)) GTEST_SKIP() << child->err;
        EXPECT_EQ(support::exit_code(status), c.status) << child->err;
        EXPECT_EQ(child->out, kStartup + c.console);
        expect_ends_receiving(child->err);
    }
}

// 64-bit Raspberry Pi OS: "Debian" in the issue file, a Raspberry Pi in the
// device tree. The word is echoed as read, and start-up goes on.
TEST_F(Run, DebianOnARaspberryPiBoardMeasures) {
    const std::string debian = "Debian GNU/Linux 12 \\n \\l\n";
    auto child = start(
        &debian,
        [] {
            queue_cycle(1, 800, 2);
            fake::raise_sigint_at(kCycleMs - 500);
        },
        "Raspberry Pi 4 Model B Rev 1.4");
    const int status = child->wait(10s);
    if (no_namespace(status)) GTEST_SKIP() << child->err;
    std::string startup = kStartup;
    startup.replace(startup.find("Raspbian"), 8, "Debian");
    EXPECT_EQ(child->out, startup + "addr= 1 \r\npressure= 1.00000Mpa\r\nset addr to 2\r\n" + kStopLine);
    EXPECT_EQ(support::exit_code(status), 0);
    EXPECT_NE(child->err.find("mode 27 1\n"), std::string::npos) << "direction lines made outputs";
}

TEST_F(Run, HaltsOnAnotherPlatformUntilInterrupted) {
    const std::string debian = "Debian GNU/Linux 12 \\n \\l\n";
    struct Case {
        const char *name;
        const std::string *issue;
        std::string environment;
    };
    const std::string empty;
    const Case cases[] = {
        {"Debian", &debian, "Debian\r\n"},
        {"empty", &empty, ""},
        {"none", nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto child = start(c.issue, [] {});
        const std::string halted = "set wiringPi lib success  !!! \r\nCurrent environment: " + c.environment +
                                   "Device read failed or unrecognized!!!\r\n";
        const bool reached = child->wait_for_stdout("unrecognized!!!\r\n", 5s);
        if (!reached) {
            const int status = child->wait(1s);
            if (no_namespace(status)) GTEST_SKIP() << child->err;
            FAIL() << child->out << child->err;
        }
        // Halted: it stays there, asleep, until the signal.
        EXPECT_FALSE(child->wait_for_stdout(kStopLine, 200ms));
        child->signal(SIGINT);
        const int status = child->wait(5s);
        EXPECT_EQ(child->out, halted + kStopLine);
        EXPECT_EQ(support::exit_code(status), 0);
        EXPECT_EQ(child->err.find("open"), std::string::npos) << "no serial open on a rejected platform";
        EXPECT_EQ(child->err.find("close"), std::string::npos) << "nothing closed: descriptor 0 left alone";
        EXPECT_EQ(child->err.find("mode"), std::string::npos) << "no pin configured";
    }
}

TEST_F(Run, FailedLibrarySetUpEndsWithStatus1) {
    auto child = start(&kRaspbianIssue, [] { fake::set_setup_result(-1); });
    const int status = child->wait(5s);
    if (no_namespace(status)) GTEST_SKIP() << child->err;
    EXPECT_EQ(support::exit_code(status), 1);
    EXPECT_EQ(child->out, "set wiringPi lib failed\t!!! \r\n");
}

TEST_F(Run, FailedSerialOpenEndsWithStatus1) {
    auto child = start(&kRaspbianIssue, [] { fake::queue_open_result(-1, EACCES); });
    const int status = child->wait(5s);
    if (no_namespace(status)) GTEST_SKIP() << child->err;
    EXPECT_EQ(support::exit_code(status), 1);
    EXPECT_EQ(child->out,
              "set wiringPi lib success  !!! \r\nCurrent environment: Raspbian\r\nset uart failed\t!!! \r\n");
    EXPECT_NE(child->err.find("klx74b: cannot open /dev/ttySC1: Permission denied\n"), std::string::npos) << child->err;
    EXPECT_EQ(child->err.find("send"), std::string::npos) << "no exchange on a port that did not open";
}

}  // namespace
