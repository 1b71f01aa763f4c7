// The real klx74b's stop: SIGINT, SIGTERM and SIGHUP each end it cleanly
// (the stop line, the port closed and its exclusive mode cleared, status 0)
// wherever it stands, also when standard output takes nothing more (a full
// pipe, a stopped terminal, a stalled stream socket like the journal's) and
// when the parent left the stop signals blocked.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct StopSignal {
    int signo;
    const char *name;
};
constexpr StopSignal kStopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// Reads fd into text until it holds what; false when it does not come in time.
bool read_until(int fd, std::string &text, const std::string &what, std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    while (text.find(what) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Whether the terminal behind path is left in exclusive mode, in which it
// refuses every open but a privileged one (an unprivileged restart, say).
// Asked of a new open, as root may make one all the same.
std::string exclusive_mode(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string("refused: ") + std::strerror(errno);
    int exclusive = 0;
    const int asked = ioctl(fd, TIOCGEXCL, &exclusive);
    close(fd);
    if (asked != 0) return "cannot tell";
    return exclusive != 0 ? "exclusive" : "open to all";
}

class Stop : public EndToEnd {
protected:
    // The program in the sandbox, started by a child that first puts `out`
    // (if given) on its standard output; with `blocked`, the program starts
    // with the stop signals blocked, as a parent may leave them. They are
    // blocked inside the sandbox, just before the program: the sandbox's own
    // process must still take them, to pass them on.
    void start_program_with(int out, bool blocked, const std::vector<std::string> &issue_options = {}) {
        std::vector<std::string> argv = program_command(link_, issue_options);
        if (blocked) {
            const auto end_of_options = std::find(argv.begin(), argv.end(), "--");
            argv.insert(end_of_options + 1,
                        {"/usr/bin/perl", "-MPOSIX", "-e",
                         "POSIX::sigprocmask(POSIX::SIG_BLOCK(), POSIX::SigSet->new(POSIX::SIGINT(), "
                         "POSIX::SIGTERM(), POSIX::SIGHUP())) or die \"sigprocmask: $!\"; "
                         "exec { $ARGV[0] } @ARGV or die \"exec: $!\""});
        }
        program_ = std::make_unique<support::Child>([argv, out] {
            if (out >= 0 && dup2(out, STDOUT_FILENO) != STDOUT_FILENO) return 120;
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            return 127;
        });
    }

    // After a stop: the terminal is left open to all, as the stop clears the
    // exclusive mode it set (the sensor's end keeps the terminal open, so the
    // mode would outlive the program and refuse its unprivileged restart).
    void expect_port_left_free() {
        const std::string mode = exclusive_mode(link_);
        // qemu-user does not pass TIOCGEXCL on to the kernel: a test built
        // for another machine and run under it cannot ask.
        if (mode == "cannot tell" && !std::string_view(KLX74B_RUNNER).empty()) return;
        EXPECT_EQ(mode, "open to all");
    }
};

// Standard output that takes nothing more, in the ways it happens.
enum class Stalled { kPipe, kReaderGone, kTerminal, kSocket };

// The program's standard output and the test's end of it.
struct Console {
    explicit Console(Stalled how) : how(how) {
        int ends[2] = {-1, -1};
        switch (how) {
            case Stalled::kPipe:
            case Stalled::kReaderGone:
                if (pipe2(ends, O_CLOEXEC) == 0) std::tie(test, program) = std::tie(ends[0], ends[1]);
                break;
            case Stalled::kTerminal:
                pty = std::make_unique<support::Pty>();
                test = fcntl(pty->master, F_DUPFD_CLOEXEC, 0);
                program = fcntl(pty->slave, F_DUPFD_CLOEXEC, 0);
                break;
            case Stalled::kSocket:
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0)
                    std::tie(test, program) = std::tie(ends[0], ends[1]);
                break;
        }
    }
    ~Console() {
        if (test >= 0) close(test);
        close(program);
    }
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // Makes the program's end take nothing more; false if that failed.
    bool stall() {
        const std::string block(4096, 'x');
        switch (how) {
            case Stalled::kPipe: {
                // Filled through an open file of its own: the program's stays
                // blocking, as a parent's would.
                const int filler =
                    open(("/proc/self/fd/" + std::to_string(program)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (filler < 0) return false;
                while (write(filler, block.data(), block.size()) > 0) {
                }
                const bool full = errno == EAGAIN;
                close(filler);
                return full;
            }
            case Stalled::kReaderGone:
                // A write would raise SIGPIPE, which would end the program
                // before its stop.
                close(test);
                test = -1;
                return true;
            case Stalled::kTerminal: return tcflow(program, TCOOFF) == 0;  // as Ctrl-S does
            case Stalled::kSocket:
                while (send(program, block.data(), block.size(), MSG_DONTWAIT) > 0) {
                }
                return errno == EAGAIN;
        }
        return false;
    }

    Stalled how;
    std::unique_ptr<support::Pty> pty;
    int test = -1, program = -1;
};

// Standard output that takes nothing more: the stop still comes, and in time.
TEST_F(Stop, StandardOutputThatTakesNothingDoesNotHoldTheStop) {
    const std::pair<Stalled, const char *> cases[] = {
        {Stalled::kPipe, "a full pipe, its reader no longer reading"},
        {Stalled::kReaderGone, "a pipe whose reader is gone"},
        {Stalled::kTerminal, "a terminal stopped as by Ctrl-S"},
        {Stalled::kSocket, "a stream socket nobody reads, as a stalled journal"},
    };
    for (const auto &[how, name] : cases) {
        SCOPED_TRACE(name);
        Console console(how);
        ASSERT_GE(console.program, 0) << std::strerror(errno);
        start_sim({});
        start_program_with(console.program, false);
        std::string out;
        const bool measuring = read_until(console.test, out, "set addr to 2\r\n", 15s);
        EXPECT_TRUE(measuring) << out << program_->err;
        if (measuring) {
            ASSERT_TRUE(console.stall()) << std::strerror(errno);
            program_->signal(SIGINT);
            const int status = program_->wait(5s);
            EXPECT_EQ(support::exit_code(status), 0) << "status " << status << "; " << program_->err;
            expect_port_left_free();
        }
        stop_sim();
        program_.reset();
    }
}

// Each stop signal, wherever the program stands: the stop line last, the
// port closed and left free, status 0; also when the parent had them blocked.
TEST_F(Stop, EachStopSignalStopsCleanlyWhereverItComes) {
    struct Instant {
        const char *name;
        std::vector<std::string> sim_options, issue_options;
        std::string reached;  // on the console when the signal is sent
        bool port_open;
    };
    const Instant instants[] = {
        {"halted at start-up on another platform",
         {},
         {"--issue", "Debian GNU/Linux 12"},
         "unrecognized!!!\r\n",
         false},
        {"in an exchange, waiting for the answer", {"--silent-every", "1"}, {}, kStartup, true},
        {"in the pause", {}, {}, "set addr to 2\r\n", true},
    };
    for (const bool masked : {false, true}) {
        for (const Instant &at : instants) {
            for (const StopSignal &s : kStopSignals) {
                SCOPED_TRACE(std::string(s.name) + ", " + at.name + (masked ? ", started with it blocked" : ""));
                start_sim(at.sim_options);
                start_program_with(-1, masked, at.issue_options);
                if (await(at.reached, 15s)) {
                    program_->signal(s.signo);
                    const int status = program_->wait(5s);
                    EXPECT_EQ(support::exit_code(status), 0) << "status " << status << "; " << program_->err;
                    EXPECT_TRUE(program_->out.ends_with(kStopLine)) << program_->out;
                    EXPECT_EQ(count(program_->out, "Handler:Program stop"), 1) << program_->out;
                    if (at.port_open) expect_port_left_free();
                }
                stop_sim();
                program_.reset();
            }
        }
    }
}

// A signal at any instant once the program runs: start-up, the exchanges
// paced as on a real line, the pause. A second stop signal during the stop
// does nothing of its own.
TEST_F(Stop, StopSignalsAtAnyInstant) {
    int round = 0;
    for (const auto after : {0ms, 3ms, 11ms, 17ms, 29ms, 45ms, 70ms, 400ms}) {
        const StopSignal &s = kStopSignals[round++ % std::size(kStopSignals)];
        SCOPED_TRACE(std::string(s.name) + " " + std::to_string(after.count()) + " ms after start-up");
        start_sim({"--line-timing"});
        start_program();
        if (await("set wiringPi lib success", 15s)) {
            std::this_thread::sleep_for(after);
            program_->signal(s.signo);
            program_->signal(kStopSignals[round % std::size(kStopSignals)].signo);
            const int status = program_->wait(5s);
            EXPECT_EQ(support::exit_code(status), 0) << "status " << status << "; " << program_->err;
            EXPECT_TRUE(program_->out.ends_with(kStopLine)) << program_->out;
            EXPECT_EQ(count(program_->out, "Handler:Program stop"), 1) << program_->out;
            expect_port_left_free();
        }
        stop_sim();
        program_.reset();
    }
}

// Whatever else ends the run gives the port back as a stop does: a reader
// of standard output that goes away (klx74b --json | head -n 1), and every
// other signal that would end a process by default, which then ends it as
// that signal would.
TEST_F(Stop, AGoneReaderAndOtherSignalsLeaveThePortFree) {
    start_sim({});
    const std::vector<std::string> argv = program_command(link_);
    std::string command;
    for (const std::string &word : argv) command += "'" + word + "' ";
    program_ = std::make_unique<support::Child>(std::vector<std::string>{
        "/bin/bash", "-c", command + "--read-only --json | head -n 1; echo \"status ${PIPESTATUS[0]}\" >&2"});
    const int shell = program_->wait(20s);
    EXPECT_EQ(support::exit_code(shell), 0);
    EXPECT_EQ(count(program_->out, "\n"), 1) << program_->out;
    EXPECT_NE(program_->err.find("status 0\n"), std::string::npos) << program_->err;
    expect_port_left_free();
    stop_sim();
    program_.reset();

    for (const int signo : {SIGUSR1, SIGUSR2, SIGALRM, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signo));
        start_sim({});
        start_program();
        if (await("set addr to 2\r\n", 15s)) {
            program_->signal(signo);
            const int status = program_->wait(5s);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << "status " << status << program_->err;
            EXPECT_EQ(count(program_->out, "Handler:Program stop"), 0) << "the stop line is the stop signals' own";
            expect_port_left_free();
        }
        stop_sim();
        program_.reset();
    }
}

// A signal the parent left ignored stays ignored: under nohup a closed
// terminal's SIGHUP does not end the program; SIGINT still does.
TEST_F(Stop, NohupKeepsTheProgramThroughAHangUp) {
    start_sim({});
    std::vector<std::string> argv = program_command(link_);
    // Before the emulator where there is one: nohup starts whatever follows.
    argv.insert(std::find(argv.begin(), argv.end(), std::string("--")) + 1, "/usr/bin/nohup");
    program_ = std::make_unique<support::Child>(argv);
    ASSERT_TRUE(await("set addr to 2\r\n", 15s));
    program_->signal(SIGHUP);
    EXPECT_TRUE(program_->wait_for_stdout("set addr to 3\r\n", 10s)) << "measuring on after the hang-up";
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_TRUE(program_->out.ends_with(kStopLine)) << program_->out;
    expect_port_left_free();
}

// --once is bounded from the start: a standard output that takes nothing
// ends the run at 5 s with status 1, its line on standard error.
TEST_F(Stop, OnceEndsInTimeWhenStandardOutputTakesNothing) {
    Console console(Stalled::kPipe);
    ASSERT_GE(console.program, 0) << std::strerror(errno);
    ASSERT_TRUE(console.stall()) << std::strerror(errno);
    start_sim({});
    const auto started = Clock::now();
    std::vector<std::string> argv = program_command(link_);
    argv.push_back("--once");
    program_ = std::make_unique<support::Child>([argv, out = console.program] {
        if (dup2(out, STDOUT_FILENO) != STDOUT_FILENO) return 120;
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        return 127;
    });
    const int status = program_->wait(15s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(support::exit_code(status), 1) << program_->err;
    EXPECT_GE(took, 4500ms);
    EXPECT_LE(took, 6900ms) << "the bound is 5 s from the start";
    // It names the console, which held the run up before any request went
    // out, not the sensor.
    EXPECT_NE(program_->err.find("klx74b: nothing measured within 5 s of the start: standard output took nothing, "
                                 "and no request was sent to the sensor\n"),
              std::string::npos)
        << program_->err;
    EXPECT_EQ(program_->err.find("from the sensor"), std::string::npos) << program_->err;
    expect_port_left_free();
}

}  // namespace
}  // namespace e2e
