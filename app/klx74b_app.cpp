#include "klx74b_app.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
    const bool socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    while (length > 0) {
        const int left = ms_until(deadline);
        if (left == 0) return;
        pollfd out{fd, POLLOUT, 0};
        const int ready = poll(&out, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        const ssize_t written = socket ? send(fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, text, length);
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void Handler(int signo) {
    (void)signo;
    // The other stop signals are held back by the action's mask for as long
    // as this runs, so a second Ctrl-C or a SIGTERM during the stop does
    // nothing of its own.
    const timespec deadline = monotonic_after(kStopLineDeadlineMs);
    arm_stop_timer();
    // A pipe whose reader is gone must not end the process before its stop.
    signal(SIGPIPE, SIG_IGN);
    write_until(STDOUT_FILENO, kStopLine, sizeof kStopLine - 1, deadline);
    DEV_ModuleExit();
    _exit(0);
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
    for (const int signo : kStopSignals) sigaction(signo, &stop, nullptr);
    // A parent may have left them blocked (some supervisors and shells do):
    // the program would then never stop.
    sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

UBYTE APP_Next_Address(UBYTE current) {
    return current > kHighestIncrementedAddress ? kAddressAfterWrap : static_cast<UBYTE>(current + 1U);
}

void APP_Cycle(void) {
    const UBYTE address = KLX74B_get_addr();
    std::printf("addr= %d \r\n", address);
    const float pressure = KLX74B_get_pressure(address);
    std::printf("pressure= %.5fMpa\r\n", static_cast<double>(pressure));
    const UBYTE echoed = KLX74B_set_addr(address, APP_Next_Address(address));
    std::printf("set addr to %d\r\n", echoed);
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

int APP_Main(void) {
    // Before anything is opened: a closed standard descriptor would go to the
    // next open, the serial port's too, and the console text onto the bus.
    if (APP_Open_Standard_Descriptors() != 0) return 1;
    // Before anything is printed, for the same reason.
    if (APP_Console_On_Port() != 0) return 1;
    std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    APP_Install_Stop();
    if (DEV_ModuleInit() == 1) return 1;
    if (DEV_UART_Init(kSensorDevice) != 0) return 1;
    for (;;) APP_Cycle();
}
