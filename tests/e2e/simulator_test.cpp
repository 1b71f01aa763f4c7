// The real klx74b-sim as a user meets it: its command line, the speed it
// serves, masters that hang up in mid-exchange, a second simulator on the same
// link, an idle line that lets it sleep, the timing faults of its answers and
// a bus of several sensors.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CrcFrame.h"
#include "bus.h"
#include "line.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using support::Bytes;

constexpr char kHint[] = "Try 'klx74b-sim --help'.\n";

// A read of one register, as the master of the line sends it, and its answer.
Bytes read_request(std::uint8_t to, std::uint8_t reg) {
    Bytes frame = {to, 0x03, 0x00, reg, 0x00, 0x01};
    append_crc(frame);
    return frame;
}
Bytes read_answer(std::uint8_t from, std::uint16_t value) {
    Bytes frame = {from, 0x03, 0x02, static_cast<std::uint8_t>(value >> 8U), static_cast<std::uint8_t>(value)};
    append_crc(frame);
    return frame;
}

// The simulator's status and standard error for arguments that stop it at once.
std::pair<int, std::string> run_sim(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {KLX74B_SIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    support::Child sim(argv);
    const int status = sim.wait(5s);
    return {support::exit_code(status), sim.err};
}

// Whether the simulator has logged the given number of hang-ups of its line
// (a generous deadline: on a loaded machine it may not run for a while).
bool saw_hang_ups(support::Child &sim, int hang_ups) {
    const auto logged = [&] {
        int n = 0;
        for (std::size_t at = 0; (at = sim.err.find(" port closed\n", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    return sim.wait_until([&] { return logged() >= hang_ups; }, 10s);
}

// How many times the text is in the log.
int count_in(const std::string &log, const std::string &text) {
    int n = 0;
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
}

// mbpoll's single read of one register at an address: its exit status and
// standard output.
std::pair<int, std::string> mbpoll_read(const std::string &link, std::vector<std::string> line, int address, int reg) {
    std::vector<std::string> argv = {MBPOLL_BIN, "-m", "rtu", "-0", "-1", "-o", "0.5"};
    argv.insert(argv.end(), line.begin(), line.end());
    for (const std::string &a : {std::string("-a"), std::to_string(address), std::string("-r"), std::to_string(reg),
                                 std::string("-c"), std::string("1"), link})
        argv.push_back(a);
    support::Child mbpoll(argv);
    const int status = mbpoll.wait(10s);
    return {support::exit_code(status), mbpoll.out};
}

// Where a link points; "" when it is none.
std::string target_of(const std::string &link) {
    char target[256];
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// The link opened as a master that takes the line as it finds it: no flush
// and no new settings on open, as mbpoll does.
class Master {
public:
    explicit Master(const std::string &link) : fd_(open(link.c_str(), O_RDWR | O_NOCTTY)) {}
    ~Master() { hang_up(); }
    Master(const Master &) = delete;
    Master &operator=(const Master &) = delete;
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send(const Bytes &bytes) const { support::write_bytes(fd_, bytes); }
    Bytes receive(std::size_t count, std::chrono::milliseconds within = 1s) const {
        return support::read_for(fd_, count, within);
    }
    void hang_up() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class Simulator : public testing::Test {
protected:
    // Starts the simulator on the link, in a process group of its own, as a
    // test may stop it (a stopped member of a group that becomes orphaned
    // gets SIGHUP, its stop signal); fails the test if the link does not
    // come up.
    std::unique_ptr<support::Child> start(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {KLX74B_SIM_BIN, "--pty", link_};
        argv.insert(argv.end(), options.begin(), options.end());
        auto sim = std::make_unique<support::Child>(argv, support::Child::Group::Own);
        const bool up = sim->wait_for_stderr(" serving ", 5s);
        EXPECT_TRUE(up) << sim->err;
        return sim;
    }
    // One exchange over the link: the pressure read at the address.
    std::string exchange(std::uint8_t address) const {
        Master master(link_);
        if (!master.is_open()) return "cannot open " + link_;
        master.send(read_request(address, 0x00));
        return support::hex(master.receive(7));
    }
    static int stop(support::Child &sim) {
        sim.signal(SIGINT);
        return support::exit_code(sim.wait(5s));
    }

    support::TempDir dir_;
    std::string link_ = dir_.path() + "/ttySC1";
};

TEST(SimulatorCommandLine, EveryMistakeIsOneLineAndTheHint) {
    struct Case {
        std::vector<std::string> args;
        const char *named;  // what the first line must name
    };
    const Case cases[] = {
        {{"--pty"}, "--pty"},
        {{"--device"}, "--device"},
        {{"--pty", "x", "--baud", "fast"}, "--baud"},
        {{"--pty", "x", "--address", "254"}, "--address"},
        {{"--pty", "x", "--raw", "65536"}, "--raw"},
        {{"--pty", "x", "--pressure", "-1"}, "--pressure"},
        {{"--pty", "x", "--ramp=yes"}, "--ramp"},
        {{"--pty", "x", "--corrupt-every", "0"}, "--corrupt-every"},
        {{"--pty", "x", "--stray-every", "x"}, "--stray-every"},
        {{"--pty", "x", "--silent-every", "-3"}, "--silent-every"},
        {{"--pty", "x", "--foreign-every", "1000001"}, "--foreign-every"},
        {{"--pty", "x", "--echo", "256"}, "--echo"},
        {{"--pty", "x", "--answer-as", "0x100"}, "--answer-as"},
        {{"--pty", "x", "--refuse-writes=1"}, "--refuse-writes"},
        {{"--pty", "x", "--line-timing=1"}, "--line-timing"},
        {{"--pty", "x", "--seed", "4294967296"}, "--seed"},
        {{"--pty", "x", "--quiet=no"}, "--quiet"},
        {{"--help=me"}, "--help"},
        {{"--pty", "x", "--bogus"}, "--bogus"},
        {{"--pty", "x", "-q"}, "-q"},
        {{"--pty", "x", "stray"}, "stray"},
        {{"--pty", "x", "--device", "y"}, "--device"},
        {{}, "--pty"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto [code, err] = run_sim(c.args);
        EXPECT_EQ(code, 2);
        const std::size_t end = err.find('\n');
        ASSERT_NE(end, std::string::npos) << err;
        EXPECT_EQ(err.rfind("klx74b-sim: ", 0), 0U) << err;
        EXPECT_NE(err.substr(0, end).find(c.named), std::string::npos) << err;
        EXPECT_EQ(err.substr(end + 1), kHint) << "one line, then the hint; not the whole usage";
    }
}

TEST(SimulatorCommandLine, HelpIsTheUsageOnStandardOutput) {
    support::Child sim({KLX74B_SIM_BIN, "--help"});
    EXPECT_EQ(support::exit_code(sim.wait(5s)), 0);
    EXPECT_EQ(sim.out.rfind("Usage: klx74b-sim", 0), 0U) << sim.out;
    EXPECT_EQ(sim.err, "");
}

TEST_F(Simulator, RefusesASpeedTheLineCannotBeSetTo) {
    const auto [code, err] = run_sim({"--pty", link_, "--baud", "12345"});
    EXPECT_EQ(code, 2);
    EXPECT_NE(err.find("12345"), std::string::npos) << err;
    EXPECT_NE(err.find(" 9600, 19200, "), std::string::npos) << "lists the speeds it serves: " << err;
    EXPECT_EQ(access(link_.c_str(), F_OK), -1) << "no link made";
}

TEST_F(Simulator, ServesTheSpeedAskedFor) {
    for (const auto &[baud, code] :
         {std::pair{"19200", B19200}, std::pair{"1800", B1800}, std::pair{"230400", B230400}}) {
        SCOPED_TRACE(baud);
        auto sim = start({"--baud", baud, "--address", "4", "--raw", "700"});
        {
            Master master(link_);
            ASSERT_TRUE(master.is_open());
            termios t{};
            ASSERT_EQ(tcgetattr(master.fd(), &t), 0);
            EXPECT_EQ(cfgetospeed(&t), code);
            EXPECT_EQ(cfgetispeed(&t), code);
        }
        EXPECT_EQ(exchange(4), support::hex(read_answer(4, 700)));
        EXPECT_NE(sim->err.find(std::string(", ") + baud + " baud"), std::string::npos) << sim->err;
        EXPECT_EQ(stop(*sim), 0);
    }
}

// Masters that hang up at each point of an exchange, each followed by a master
// that reads another register and does not flush the line when it opens it:
// it must get its own answer and nothing left over from the one before.
TEST_F(Simulator, AMasterThatHangsUpTakesItsExchangeAlong) {
    struct HangUp {
        const char *when;
        std::size_t request_bytes;  // of the 8 sent before the hang-up
        std::size_t answer_bytes;   // of the 7 read before it
    };
    const HangUp hang_ups[] = {
        {"in the middle of the request", 5, 0}, {"right after the request", 8, 0}, {"after one answer byte", 8, 1},
        {"after half the answer", 8, 3},        {"one byte short", 8, 6},          {"again right after", 8, 0},
    };
    for (const bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced as on a line" : "answers at once");
        std::vector<std::string> options = {"--address", "9", "--raw", "1234"};
        if (paced) options.emplace_back("--line-timing");
        auto sim = start(options);
        int closes = 0;
        for (const HangUp &h : hang_ups) {
            SCOPED_TRACE(h.when);
            {
                Master leaving(link_);
                ASSERT_TRUE(leaving.is_open());
                const Bytes pressure = read_request(9, 0x00);
                leaving.send(Bytes(pressure.begin(), pressure.begin() + static_cast<long>(h.request_bytes)));
                if (h.answer_bytes > 0) {
                    EXPECT_EQ(leaving.receive(h.answer_bytes).size(), h.answer_bytes);
                }
            }
            // The next master comes once the simulator has logged the
            // hang-up, so that each is seen to be told once (the masters of
            // the next test do not wait). A late answer would wait in the
            // buffer for it however long it took.
            ASSERT_TRUE(saw_hang_ups(*sim, ++closes)) << sim->err;
            Master next(link_);
            next.send(read_request(9, 0x0F));
            EXPECT_EQ(support::hex(next.receive(7)), support::hex(read_answer(9, 9))) << sim->err;
            EXPECT_EQ(support::hex(next.receive(1, 50ms)), "") << "and nothing after it";
            ++closes;  // the next master's, as this round ends
        }
        EXPECT_EQ(stop(*sim), 0);
    }
}

// Whether the process is stopped (by SIGSTOP): it takes nothing from the line
// until it is continued, so what masters do meanwhile reaches it all at once.
bool is_stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end_of_name = all.rfind(')');
    return end_of_name != std::string::npos && all.compare(end_of_name, 4, ") T ") == 0;
}

// A master that hangs up and the next that opens the line at once, both
// before the simulator gets to look: the simulator is stopped meanwhile, so
// the close, the open and what each wrote reach it together. The next master
// must get the answer to its own request and nothing else, whether it writes
// before the simulator looks or after.
TEST_F(Simulator, TheNextMasterGetsItsOwnAnswerHoweverSoonItOpens) {
    struct Case {
        const char *what;
        std::size_t leaving_bytes;  // of the 8 the leaving master writes
        bool next_writes_first;     // before the simulator is continued
    };
    const Case cases[] = {
        {"a whole request left unread, the next writes later", 8, false},
        {"half a request left unread, the next writes later", 5, false},
        {"a whole request left unread, the next writes at once", 8, true},
        {"half a request left unread, the next writes at once", 5, true},
        {"an open and close without a byte, the next writes at once", 0, true},
    };
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced as on a line" : "answers at once");
        std::vector<std::string> options = {"--address", "9", "--raw", "1234"};
        if (paced) options.emplace_back("--line-timing");
        auto sim = start(options);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            sim->signal(SIGSTOP);
            ASSERT_TRUE(sim->wait_until([&] { return is_stopped(sim->pid()); }, 5s));
            {
                Master leaving(link_);
                ASSERT_TRUE(leaving.is_open());
                const Bytes pressure = read_request(9, 0x00);
                leaving.send(Bytes(pressure.begin(), pressure.begin() + static_cast<long>(c.leaving_bytes)));
            }
            Master next(link_);
            ASSERT_TRUE(next.is_open());
            if (c.next_writes_first) next.send(read_request(9, 0x0F));
            sim->signal(SIGCONT);
            if (!c.next_writes_first) next.send(read_request(9, 0x0F));
            EXPECT_EQ(support::hex(next.receive(7, 5s)), support::hex(read_answer(9, 9))) << sim->err;
            EXPECT_EQ(support::hex(next.receive(1, 50ms)), "") << "and nothing after it";
        }
        EXPECT_EQ(stop(*sim), 0);
    }
}

// On a pseudo-terminal a pause is no line silence when the machine held the
// master back between two of its writes: the request is whole once its bytes
// end in a frame with a good CRC, and what came before such a frame is no
// part of it.
TEST_F(Simulator, APauseInsideARequestOnAPseudoTerminalIsNoSilence) {
    const Bytes pressure = read_request(9, 0x00);
    const Bytes first(pressure.begin(), pressure.begin() + 3);
    const Bytes rest(pressure.begin() + 3, pressure.end());
    const Bytes part_of_another(pressure.begin(), pressure.begin() + 5);
    struct Case {
        const char *what;
        Bytes before;  // written, then the pause
        Bytes after;
    };
    const Case cases[] = {
        {"the master held back 50 ms after three bytes", first, rest},
        {"part of another request before it", part_of_another, pressure},
    };
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced as on a line" : "answers at once");
        std::vector<std::string> options = {"--address", "9", "--raw", "1234"};
        if (paced) options.emplace_back("--line-timing");
        auto sim = start(options);
        Master master(link_);
        ASSERT_TRUE(master.is_open());
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            master.send(c.before);
            usleep(50000);  // many frame gaps at 9600 baud (4 ms)
            master.send(c.after);
            EXPECT_EQ(support::hex(master.receive(7, 5s)), support::hex(read_answer(9, 1234))) << sim->err;
            EXPECT_EQ(support::hex(master.receive(1, 50ms)), "") << "and nothing after it";
        }
        EXPECT_EQ(stop(*sim), 0);
    }
}

// A second program that opens the line and closes it again while the master
// waits for its answer (a second copy that finds the port in use) is no
// hang-up: the master that stays gets its whole answer.
TEST_F(Simulator, AnotherOpenAndCloseTakesNothingFromTheMaster) {
    auto sim = start({"--address", "9", "--raw", "1234", "--line-timing"});
    Master staying(link_);
    ASSERT_TRUE(staying.is_open());
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        staying.send(read_request(9, 0x00));
        usleep(2000);  // the request is on its way; the paced answer not yet out
        { const Master passing(link_); }
        EXPECT_EQ(support::hex(staying.receive(7, 2s)), support::hex(read_answer(9, 1234)));
    }
    EXPECT_EQ(stop(*sim), 0);
}

// The same with mbpoll as the next master, six times over.
TEST_F(Simulator, MbpollAfterAHangUpReadsItsOwnAnswer) {
    auto sim = start({"--address", "9", "--raw", "1234", "--line-timing"});
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        {
            Master leaving(link_);
            leaving.send(read_request(9, 0x00));
            EXPECT_EQ(leaving.receive(static_cast<std::size_t>(round % 3)).size(), static_cast<std::size_t>(round % 3));
        }
        // Each round two hang-ups: the leaving master's, then mbpoll's.
        ASSERT_TRUE(saw_hang_ups(*sim, 2 * round - 1)) << sim->err;
        support::Child mbpoll(
            {MBPOLL_BIN, "-m", "rtu", "-b", "9600", "-P", "none", "-0", "-1", "-a", "9", "-r", "15", "-c", "1", link_});
        EXPECT_EQ(support::exit_code(mbpoll.wait(10s)), 0) << mbpoll.out << mbpoll.err;
        EXPECT_NE(mbpoll.out.find("[15]: \t9\n"), std::string::npos) << mbpoll.out << sim->err;
    }
    EXPECT_EQ(stop(*sim), 0);
}

// The kernel tells the simulator when the last master has closed the line:
// masters that come and go, mbpoll among them, each get their own answer,
// each hang-up is told once, and the processes are never looked at.
TEST_F(Simulator, HangUpsAreToldWithoutLookingAtTheProcesses) {
    auto sim = start({"--address", "9", "--raw", "1234", "--line-timing"});
    constexpr int kRounds = 4;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(exchange(9), support::hex(read_answer(9, 1234)));
        {
            // A master that leaves its answer unread.
            Master leaving(link_);
            leaving.send(read_request(9, 0x00));
            EXPECT_TRUE(support::wait_pending(leaving.fd(), 7, 5s));
        }
        ASSERT_TRUE(saw_hang_ups(*sim, 3 * round - 1)) << sim->err;
        const auto [code, out] = mbpoll_read(link_, {"-b", "9600", "-P", "none"}, 9, 15);
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find("[15]: \t9\n"), std::string::npos) << out << sim->err;
    }
    ASSERT_TRUE(saw_hang_ups(*sim, 3 * kRounds)) << sim->err;
    EXPECT_EQ(stop(*sim), 0);
    EXPECT_EQ(count_in(sim->err, " port closed\n"), 3 * kRounds) << sim->err;
    EXPECT_EQ(count_in(sim->err, " port opened\n"), 3 * kRounds) << sim->err;
    EXPECT_EQ(count_in(sim->err, "looked at the processes"), 0) << sim->err;
}

// The time from a request's first byte to its answer's last as a line at
// the speed takes it: the request and six characters of the answer on the
// wire, and the turnaround or the lateness between (the last character is
// read as it is written).
std::chrono::nanoseconds wire_time(unsigned baud, std::size_t answer_bytes, std::chrono::nanoseconds between) {
    return static_cast<long>(8 + answer_bytes - 1) * sim::line_times(baud).character + between;
}

// A paced answer keeps the line's timing whatever came before it: a master
// that left part of a request (or a whole one) and hung up, the next one
// asking while the simulator still waits for the rest of the old bytes.
TEST_F(Simulator, AnAnswerAfterAHangUpKeepsTheLineTiming) {
    auto sim = start({"--address", "9", "--raw", "1234", "--line-timing"});
    int closes = 0;
    for (const std::size_t left_behind : {3, 5, 8}) {
        SCOPED_TRACE(left_behind);
        {
            Master leaving(link_);
            const Bytes pressure = read_request(9, 0x00);
            leaving.send(Bytes(pressure.begin(), pressure.begin() + static_cast<long>(left_behind)));
        }
        ASSERT_TRUE(saw_hang_ups(*sim, ++closes)) << sim->err;
        Master next(link_);
        const auto asked = std::chrono::steady_clock::now();
        next.send(read_request(9, 0x0F));
        EXPECT_EQ(support::hex(next.receive(7, 5s)), support::hex(read_answer(9, 9)));
        EXPECT_GE(std::chrono::steady_clock::now() - asked, wire_time(9600, 7, sim::line_times(9600).turnaround));
        ++closes;
    }
    EXPECT_EQ(stop(*sim), 0);
}

// The timing faults as a master meets them: a line at 1200 baud, answers
// late by a given time (for all, or the first few), bytes trailing each
// answer. Only the least each may take is held against the clock.
TEST_F(Simulator, TimingFaultsShapeTheAnswerAsAsked) {
    using std::chrono::milliseconds;
    const auto turnaround = [](unsigned baud) { return sim::line_times(baud).turnaround; };
    struct Case {
        std::vector<std::string> options;
        unsigned baud;
        Bytes tail;                                      // after the answer
        std::vector<std::chrono::nanoseconds> at_least;  // per exchange, from the request's first byte
    };
    const Case cases[] = {
        {{"--baud", "1200", "--line-timing"}, 1200, {}, {wire_time(1200, 7, turnaround(1200))}},
        {{"--late", "300", "--line-timing"}, 9600, {}, {wire_time(9600, 7, milliseconds(300))}},
        {{"--late", "300"}, 9600, {}, {milliseconds(300), milliseconds(300)}},
        {{"--trailing", "3", "--line-timing"}, 9600, {0, 0, 0}, {wire_time(9600, 10, turnaround(9600))}},
        {{"--trailing", "2", "--trailing-value", "255"}, 9600, {0xFF, 0xFF}, {std::chrono::nanoseconds(0)}},
    };
    for (const Case &c : cases) {
        std::string what;
        for (const std::string &o : c.options) what += o + " ";
        SCOPED_TRACE(what);
        std::vector<std::string> options = {"--address", "9", "--raw", "1234", "--baud", std::to_string(c.baud)};
        options.insert(options.end(), c.options.begin(), c.options.end());
        auto sim = start(options);
        Master master(link_);
        Bytes expected = read_answer(9, 1234);
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        for (const std::chrono::nanoseconds least : c.at_least) {
            const auto asked = std::chrono::steady_clock::now();
            master.send(read_request(9, 0x00));
            EXPECT_EQ(support::hex(master.receive(expected.size(), 5s)), support::hex(expected));
            EXPECT_GE(std::chrono::steady_clock::now() - asked, least);
            EXPECT_EQ(support::hex(master.receive(1, 50ms)), "") << "and nothing after it";
        }
        EXPECT_EQ(stop(*sim), 0);
    }
}

// Late for the first two answers, then in time: a master that waits less
// than the lateness gets nothing twice (the late answers reach it later, in
// the next wait), then its answers at once.
TEST_F(Simulator, LateForTheFirstAnswersThenInTime) {
    auto sim = start({"--address", "9", "--raw", "1234", "--late", "1500", "--late-for", "2"});
    Master master(link_);
    const std::string answer = support::hex(read_answer(9, 1234));
    for (int late = 1; late <= 2; ++late) {
        SCOPED_TRACE(late);
        master.send(read_request(9, 0x00));
        EXPECT_EQ(support::hex(master.receive(7, 200ms)), "") << "not yet";
        EXPECT_EQ(support::hex(master.receive(7, 5s)), answer) << "late";
    }
    // In time: well within the lateness, however loaded the machine.
    const auto asked = std::chrono::steady_clock::now();
    master.send(read_request(9, 0x00));
    EXPECT_EQ(support::hex(master.receive(7, 5s)), answer);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
    EXPECT_EQ(stop(*sim), 0);
}

// Three sensors on one line: mbpoll reads each at its address with its own
// value; the address query at 0xFF (which mbpoll cannot send) brings all
// three answers at once, mixed; one silent sensor holds up none.
TEST_F(Simulator, ABusOfThreeSensors) {
    auto sim = start({"--address", "3,7,12", "--raw", "100,200,300", "--silent", "12"});
    for (const auto &[address, value] : {std::pair{3, "100"}, std::pair{7, "200"}}) {
        SCOPED_TRACE(address);
        const auto [code, out] = mbpoll_read(link_, {"-b", "9600", "-P", "none"}, address, 0);
        EXPECT_EQ(code, 0) << out << sim->err;
        EXPECT_NE(out.find(std::string("[0]: \t") + value + "\n"), std::string::npos) << out;
    }
    const auto [code, out] = mbpoll_read(link_, {"-b", "9600", "-P", "none"}, 12, 0);
    EXPECT_NE(code, 0) << "the silent one: " << out;
    {
        Master master(link_);
        master.send(read_request(0xFF, 0x0F));
        const Bytes got = master.receive(7);
        EXPECT_EQ(got, sim::mixed({read_answer(3, 3), read_answer(7, 7)})) << support::hex(got);
        EXPECT_FALSE(crc_matches(got));
    }
    EXPECT_EQ(stop(*sim), 0);
    EXPECT_NE(sim->err.find("2 answers at once, mixed on the line"), std::string::npos) << sim->err;
}

// A sensor has a speed and parity of its own: mbpoll at another speed, or
// at odd parity against a sensor without, gets no valid answer; at the
// sensor's own it reads.
TEST_F(Simulator, AMasterAtAnotherSpeedOrParityGetsNoAnswer) {
    struct Case {
        std::vector<std::string> sensor;
        std::vector<std::string> master;
        bool answered;
    };
    const Case cases[] = {
        {{"--baud", "9600"}, {"-b", "19200", "-P", "none"}, false},
        {{"--baud", "19200"}, {"-b", "9600", "-P", "none"}, false},
        {{"--baud", "9600"}, {"-b", "9600", "-P", "odd"}, false},
        {{"--baud", "9600", "--parity", "odd"}, {"-b", "9600", "-P", "none"}, false},
        {{"--baud", "9600", "--parity", "odd"}, {"-b", "9600", "-P", "odd"}, true},
        {{"--baud", "19200", "--parity", "even"}, {"-b", "19200", "-P", "even"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sensor.back() + " against mbpoll " + c.master[1] + " " + c.master[3]);
        std::vector<std::string> options = {"--address", "5", "--raw", "55"};
        options.insert(options.end(), c.sensor.begin(), c.sensor.end());
        auto sim = start(options);
        const auto [code, out] = mbpoll_read(link_, c.master, 5, 0);
        EXPECT_EQ(code == 0, c.answered) << out << sim->err;
        EXPECT_EQ(out.find("[0]: \t55\n") != std::string::npos, c.answered) << out;
        EXPECT_EQ(stop(*sim), 0);
        EXPECT_EQ(sim->err.find("another speed or parity") != std::string::npos, !c.answered) << sim->err;
    }
}

TEST_F(Simulator, ASecondSimulatorLeavesALiveLinkAlone) {
    auto first = start({"--address", "3", "--raw", "10"});
    const std::string own = target_of(link_);
    ASSERT_NE(own, "");

    const auto [code, err] = run_sim({"--pty", link_, "--address", "5"});
    EXPECT_EQ(code, 2);
    EXPECT_NE(err.find("still running"), std::string::npos) << err;
    EXPECT_EQ(target_of(link_), own) << "the first keeps its link";
    EXPECT_EQ(exchange(3), support::hex(read_answer(3, 10))) << "and its master";
    EXPECT_EQ(stop(*first), 0);
    EXPECT_EQ(access(link_.c_str(), F_OK), -1) << "its own link goes with it";
}

TEST_F(Simulator, AStaleLinkIsReplaced) {
    auto dead = start({"--address", "3"});
    dead->signal(SIGKILL);
    dead->wait(5s);
    ASSERT_NE(target_of(link_), "") << "a killed simulator leaves its link";

    auto sim = start({"--address", "6", "--raw", "66"});
    EXPECT_EQ(exchange(6), support::hex(read_answer(6, 66)));
    EXPECT_EQ(stop(*sim), 0);
}

TEST_F(Simulator, EachStopSignalEndsItAndTakesItsLink) {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        auto sim = start();
        sim->signal(signo);
        EXPECT_EQ(support::exit_code(sim->wait(5s)), 0);
        EXPECT_EQ(access(link_.c_str(), F_OK), -1);
    }
}

TEST_F(Simulator, RemovesNoLinkButItsOwn) {
    auto sim = start();
    ASSERT_EQ(unlink(link_.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", link_.c_str()), 0);  // someone else's now
    EXPECT_EQ(stop(*sim), 0);
    EXPECT_EQ(target_of(link_), "/dev/null");
}

// Voluntary context switches: each time the process went to sleep.
long sleeps_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

TEST_F(Simulator, AnIdleLineLetsItSleep) {
    auto sim = start();
    const auto sleeps_over = [&](std::chrono::milliseconds span) {
        const long before = sleeps_of(sim->pid());
        usleep(static_cast<useconds_t>(std::chrono::microseconds(span).count()));
        return sleeps_of(sim->pid()) - before;
    };
    // It used to look at the line every 10 ms while no master had it open and
    // every 500 ms while one had: 100 and 2 wake-ups a second.
    EXPECT_LE(sleeps_over(1500ms), 1) << "no master";
    {
        Master idle(link_);
        ASSERT_TRUE(idle.is_open());
        sleeps_over(100ms);  // taking note of the master
        EXPECT_LE(sleeps_over(1500ms), 1) << "a master that sends nothing";
    }
    EXPECT_EQ(exchange(1), support::hex(read_answer(1, 800))) << "and it still answers";
    EXPECT_EQ(stop(*sim), 0);
}

}  // namespace
