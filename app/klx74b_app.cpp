#include "klx74b_app.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "KLX74B.h"

namespace {

constexpr UBYTE kHighestIncrementedAddress = 252;
constexpr UBYTE kAddressAfterWrap = 1;
constexpr UDOUBLE kCyclePauseMs = 2000;

// The stop line as puts would print "\r\nHandler:Program stop\r": with its newline.
constexpr char kStopLine[] = "\r\nHandler:Program stop\r\n";

// Line-buffered standard output: every complete console line reaches a pipe,
// a file or the journal at once, so nothing printed is left behind when the
// signal handler ends the process without flushing stdio.
constinit char stdout_buffer[BUFSIZ];

// --once: the whole run, from the first request on, gets this long. A sensor
// that answers ends a cycle in tens of milliseconds (a garbled echo adds a
// 1000 ms pause); the serial layer's read time-out of 10 s per byte is far
// longer, so without a bound of its own a run against a silent sensor would
// never end.
constexpr long kOnceBoundSeconds = 5;
constexpr char kOnceNoAnswer[] = "klx74b: no answer from the sensor within 5 s of the first request\n";
constexpr char kOnceUnfinished[] =
    "klx74b: the cycle did not end within 5 s of the first request: the sensor's answers stopped or failed their "
    "CRC\n";
static_assert(kOnceBoundSeconds == 5, "the two lines above say so");

// Whether an answer has come in this run: set on the measuring path, read by
// the --once bound's handler.
volatile std::sig_atomic_t answered = 0;

// --json: the descriptor the JSON lines go to (the original standard
// output); -1 without --json.
constinit int json_fd = -1;
// The address write under way, for the JSON error object of its failures.
constinit UBYTE writing_from = 0;
constinit UBYTE writing_to = 0;

void write_all(int fd, const char *text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// --- The stop ------------------------------------------------------------------
//
// Whatever standard output does (a pipe nobody reads, a terminal stopped by
// Ctrl-S, a journal that stalls), the stop must reach the direction line and
// the port: the stop line gets this long, then it is given up.
constexpr long kStopLineDeadlineMs = 500;
// After that, any call of the stop that still blocks (a close waiting for a
// port's output to drain, a message on a stalled standard error) is
// interrupted again this often, until the process has ended.
constexpr long kStopRepeatMs = 100;
constexpr long kNanosecondsPerMs = 1000L * 1000L;

// The timer signal that bounds the stop. Its handler only returns: what it is
// for is that a blocked write or close returns with EINTR.
constexpr int kStopTimerSignal = SIGALRM;

// Made at start-up (timer_create is no call for a signal handler) and only
// armed by the stop. Not valid when the start-up could not make it; poll
// then still bounds the stop line.
constinit timer_t stop_timer{};
constinit volatile std::sig_atomic_t stop_timer_made = 0;

extern "C" void stop_timer_expired(int signo) { (void)signo; }

constexpr timespec from_ms(long ms) { return {static_cast<time_t>(ms / 1000), (ms % 1000) * kNanosecondsPerMs}; }

// The monotonic clock's time ms from now.
timespec monotonic_after(long ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const timespec step = from_ms(ms);
    t.tv_sec += step.tv_sec;
    t.tv_nsec += step.tv_nsec;
    if (t.tv_nsec >= 1000L * kNanosecondsPerMs) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000L * kNanosecondsPerMs;
    }
    return t;
}

// Milliseconds left until the monotonic time, rounded up; 0 once it is past.
int ms_until(const timespec &deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left_ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000LL * kNanosecondsPerMs +
                              (deadline.tv_nsec - now.tv_nsec);
    return left_ns <= 0 ? 0 : static_cast<int>((left_ns + kNanosecondsPerMs - 1) / kNanosecondsPerMs);
}

// Arms the stop's timer: first at the stop line's deadline, then again and
// again. Its signal is let through even where the inherited mask blocked it.
void arm_stop_timer() {
    struct sigaction wake {};
    wake.sa_handler = stop_timer_expired;  // no SA_RESTART: blocked calls return
    sigemptyset(&wake.sa_mask);
    sigaction(kStopTimerSignal, &wake, nullptr);
    sigset_t timer_signal;
    sigemptyset(&timer_signal);
    sigaddset(&timer_signal, kStopTimerSignal);
    sigprocmask(SIG_UNBLOCK, &timer_signal, nullptr);
    if (stop_timer_made == 0) return;
    const itimerspec when{from_ms(kStopRepeatMs), from_ms(kStopLineDeadlineMs)};
    timer_settime(stop_timer, 0, &when, nullptr);
}

// Writes the text to fd until the deadline, and gives up then, or at any
// failure: never blocks beyond it. A socket (the journal's) is sent to
// without waiting; anything else is written once poll says it has room, and
// the stop's timer interrupts a write that blocks all the same (another
// writer of the same pipe took the room first).
void write_until(int fd, const char *text, std::size_t length, const timespec &deadline) {
    struct stat st {};
    bool socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    while (length > 0) {
        const int left = ms_until(deadline);
        if (left == 0) return;
        pollfd out{fd, POLLOUT, 0};
        const int ready = poll(&out, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        const ssize_t written = socket ? send(fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, text, length);
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (written < 0 && socket) {
            // A service whose system calls are filtered may not send (the
            // unit takes the network calls away): write is left, which poll
            // and the stop's timer bound as for a pipe.
            socket = false;
            continue;
        }
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// The end that a stop signal and the --once bound take: the line on fd as far
// as it goes within the deadline, then TXDEN_1 high, the port flushed and
// closed and the exit with the status, whatever the descriptor does.
[[noreturn]] void end_now(int fd, const char *text, std::size_t length, int status) {
    const timespec deadline = monotonic_after(kStopLineDeadlineMs);
    arm_stop_timer();
    // A pipe whose reader is gone must not end the process before its stop.
    signal(SIGPIPE, SIG_IGN);
    write_until(fd, text, length, deadline);
    DEV_ModuleExit();
    _exit(status);
}

}  // namespace

void Handler(int signo) {
    (void)signo;
    // The other stop signals are held back by the action's mask for as long
    // as this runs, so a second Ctrl-C or a SIGTERM during the stop does
    // nothing of its own.
    end_now(STDOUT_FILENO, kStopLine, sizeof kStopLine - 1, 0);
}

void APP_Install_Stop(void) {
    sigevent expiry{};
    expiry.sigev_notify = SIGEV_SIGNAL;
    expiry.sigev_signo = kStopTimerSignal;
    if (timer_create(CLOCK_MONOTONIC, &expiry, &stop_timer) == 0) stop_timer_made = 1;

    struct sigaction stop {};
    stop.sa_handler = Handler;
    stop.sa_flags = SA_RESTART;
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int signo : kStopSignals) sigaddset(&stop_signals, signo);
    stop.sa_mask = stop_signals;
    // The --once bound's signal too, until the stop has made it its own timer's.
    sigaddset(&stop.sa_mask, kStopTimerSignal);
    for (const int signo : kStopSignals) sigaction(signo, &stop, nullptr);
    // A parent may have left them blocked (some supervisors and shells do):
    // the program would then never stop.
    sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

namespace {

// The members of one JSON object, formatted by the caller.
using JsonMembers = std::array<char, 160>;

// Writes {"time":"...",members} and the line end in one write. Fixed storage
// only: this runs between the exchanges of the measuring path.
void json_object(const JsonMembers &members) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char line[256];
    const int length = std::snprintf(line, sizeof line, "{\"time\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ\",%s}\n",
                                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                     utc.tm_sec, now.tv_nsec / 1000000L, members.data());
    static_assert(sizeof line > 40 + std::tuple_size_v<JsonMembers>, "room for the time and all members");
    if (length > 0) write_all(json_fd, line, static_cast<std::size_t>(length));
}

// The sensor's notices with --json: each failed address write also becomes a
// JSON object, as it happens.
void json_notice(KLX74B_Notice notice) {
    KLX74B_print_notice(notice);
    if (notice != KLX74B_Notice::WriteFailed) return;
    JsonMembers members{};
    std::snprintf(members.data(), members.size(),
                  "\"address\":%d,\"error\":\"set addr error: no valid echo of the write of address %d\"", writing_from,
                  writing_to);
    json_object(members);
}

// A cycle's result: the reading, when one was made, and the address the
// write left the sensor at, when one was written (-1: none).
struct Result {
    UBYTE address;
    bool has_reading;
    UWORD raw;
    float pressure;
    int new_address;
};

void json_result(const Result &result) {
    if (json_fd < 0) return;
    JsonMembers members{};
    int length = std::snprintf(members.data(), members.size(), "\"address\":%d", result.address);
    // One count is 0.00125 MPa: five decimals show every value exactly.
    if (result.has_reading)
        length += std::snprintf(members.data() + length, members.size() - static_cast<std::size_t>(length),
                                ",\"raw\":%u,\"pressure_mpa\":%.5f", static_cast<unsigned>(result.raw),
                                static_cast<double>(result.pressure));
    if (result.new_address >= 0)
        std::snprintf(members.data() + length, members.size() - static_cast<std::size_t>(length), ",\"new_address\":%d",
                      result.new_address);
    json_object(members);
}

// The address write, the JSON error objects told where it goes.
UBYTE write_address(UBYTE address, UBYTE new_address) {
    writing_from = address;
    writing_to = new_address;
    return KLX74B_set_addr(address, new_address);
}

UBYTE ask_address() {
    const UBYTE address = KLX74B_get_addr();
    answered = 1;
    std::printf("addr= %d \r\n", address);
    return address;
}

// The --once bound has run out: the same end as the stop's, with status 1.
void once_expired(int signo) {
    (void)signo;
    const char *line = answered != 0 ? kOnceUnfinished : kOnceNoAnswer;
    end_now(STDERR_FILENO, line, std::strlen(line), 1);
}

// Installed before the first request. No stop interrupts its handler, which
// blocks their signals; a bound that runs out during the stop ends the
// process the same way, TXDEN_1 high and the port closed, with status 1.
void bound_the_run() {
    struct sigaction action {};
    action.sa_handler = once_expired;
    sigemptyset(&action.sa_mask);
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, stop);
    static_assert(kStopTimerSignal == SIGALRM, "the stop takes the bound's signal over when it comes");
    sigaction(SIGALRM, &action, nullptr);
    itimerval bound{};
    bound.it_value.tv_sec = kOnceBoundSeconds;
    setitimer(ITIMER_REAL, &bound, nullptr);
}

// The end of a run that finished its work: no stop line, as nothing stopped
// it. No stop and no bound can come in between any more, the console lines
// are out, TXDEN_1 is high and the port flushed and closed.
int finish(int status) {
    // Flushed while a stop can still end a write that blocks.
    std::fflush(stdout);
    sigset_t stops;
    sigemptyset(&stops);
    for (const int stop : kStopSignals) sigaddset(&stops, stop);
    sigaddset(&stops, SIGALRM);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    DEV_ModuleExit();
    return status;
}

// --set-address: the sensor put at the address, or found there already.
int set_address(UBYTE target) {
    const UBYTE address = ask_address();
    if (address == target) {
        std::printf("addr already %d: nothing written\r\n", address);
        json_result({address, false, 0, 0.0F, -1});
        return 0;
    }
    const UBYTE echoed = write_address(address, target);
    std::printf("set addr to %d\r\n", echoed);
    json_result({address, false, 0, 0.0F, echoed});
    if (echoed == target) return 0;
    std::fflush(stdout);
    std::fprintf(stderr, "klx74b: the sensor reported address %d after the write, not %d\n", echoed, target);
    return 1;
}

}  // namespace

UBYTE APP_Next_Address(UBYTE current) {
    return current > kHighestIncrementedAddress ? kAddressAfterWrap : static_cast<UBYTE>(current + 1U);
}

void APP_Measure(const APP_Options &options) {
    const UBYTE address = ask_address();
    const UWORD raw = KLX74B_get_raw_pressure(address);
    const float pressure = KLX74B_pressure_of(raw);
    std::printf("pressure= %.5fMpa\r\n", static_cast<double>(pressure));
    if (options.read_only) {
        json_result({address, true, raw, pressure, -1});
        return;
    }
    const UBYTE echoed = write_address(address, APP_Next_Address(address));
    std::printf("set addr to %d\r\n", echoed);
    json_result({address, true, raw, pressure, echoed});
}

void APP_Cycle(const APP_Options &options) {
    APP_Measure(options);
    DEV_Delay_ms(kCyclePauseMs);
}

int APP_Open_Standard_Descriptors(void) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open takes the lowest free descriptor: this one, as those below it
        // are open by now.
        const int null = open("/dev/null", O_RDWR);
        if (null == fd) continue;
        if (null >= 0) close(null);
        return 1;
    }
    return 0;
}

int APP_Console_On_Port(void) {
    const bool output = DEV_Is_Port(STDOUT_FILENO, kSensorDevice);
    const bool error = DEV_Is_Port(STDERR_FILENO, kSensorDevice);
    if (!output && !error) return 0;
    // With standard error on the port too, any line would go onto the bus:
    // the status alone tells.
    if (!error)
        std::fprintf(stderr, "klx74b: standard output is %s itself: the console lines would go onto the bus\n",
                     kSensorDevice);
    return 1;
}

int APP_Main(const APP_Options &options) {
    // Before anything is opened: a closed standard descriptor would go to the
    // next open, the serial port's too, and the console text onto the bus.
    if (APP_Open_Standard_Descriptors() != 0) return 1;
    // Before anything is printed, for the same reason.
    if (APP_Console_On_Port() != 0) return 1;
    if (options.json) {
        // Standard output keeps only the JSON lines: they get a descriptor of
        // their own, and everything printed to standard output from here on,
        // the start-up lines, the console lines and the stop line, goes to
        // standard error.
        json_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (json_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
        KLX74B_set_notice_sink(json_notice);
    }
    std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    APP_Install_Stop();
    if (DEV_ModuleInit() == 1) return 1;
    if (DEV_UART_Init(options.device != nullptr ? options.device : kSensorDevice) != 0) return 1;
    if (options.once) bound_the_run();
    if (options.set_address != 0) return finish(set_address(options.set_address));
    if (options.once) {
        APP_Measure(options);
        return finish(0);
    }
    for (;;) APP_Cycle(options);
}
