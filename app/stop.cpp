#include "stop.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constinit int pipe_ends[2] = {-1, -1};
constinit volatile std::sig_atomic_t first_signal = 0;

// The signals whose default action ends the process and that can come from
// outside: the stop signals first. The faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS) are not caught: after one, nothing here
// could be trusted to run. SIGPIPE is ignored instead.
constexpr std::array kEndingSignals = {SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                       SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGXCPU, SIGXFSZ, SIGSTKFLT};

extern "C" void note_signal(int signo) {
    const int saved = errno;
    if (first_signal == 0) first_signal = signo;
    const char byte = 1;
    // Non-blocking: a full pipe already says all there is to say.
    (void)!write(pipe_ends[1], &byte, 1);
    errno = saved;
}

extern "C" void interrupt_only(int signo) { (void)signo; }

void install(int signo, void (*handler)(int), bool keep_ignored) {
    struct sigaction action {};
    if (keep_ignored && sigaction(signo, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
    action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a write blocked on a stalled reader returns with EINTR.
    action.sa_flags = 0;
    sigaction(signo, &action, nullptr);
}

}  // namespace

int APP_Stop_Install(void) {
    if (pipe_ends[0] < 0 && pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signo : kEndingSignals) {
        install(signo, note_signal, true);
        sigaddset(&ending, signo);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // A parent may have left them blocked (some supervisors and shells do):
    // the program would then never stop.
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    return 0;
}

int APP_Stop_Fd(void) { return pipe_ends[0]; }

int APP_Stop_Signal(void) { return first_signal; }

bool APP_Is_Stop_Signal(int signo) {
    return std::ranges::any_of(kStopSignals, [signo](int stop) { return stop == signo; });
}

void APP_Stop_Bound_Blocking_Calls(long ms) {
    install(SIGALRM, interrupt_only, false);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    constexpr long kRepeatMs = 100;
    itimerval when{};
    when.it_value = {ms / 1000, (ms % 1000) * 1000};
    when.it_interval = {0, kRepeatMs * 1000};
    setitimer(ITIMER_REAL, &when, nullptr);
}

void APP_Stop_Die_By(int signo) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signo);
}
