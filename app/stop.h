// The stop: which signals end the program, and how their arrival reaches the
// measuring path. A signal's handler only notes it and writes one byte into
// a self-pipe; the path sees the pipe's read end become readable in the
// poll of whatever it waits for (an answer, a pause, room on standard
// output) and ends the run itself, in normal context.
#ifndef KLX74B_APP_STOP_H
#define KLX74B_APP_STOP_H

#include <array>
#include <csignal>

// The signals of the clean stop, with the stop line and status 0: Ctrl-C and
// systemctl stop (SIGINT), kill (SIGTERM), a closed terminal (SIGHUP).
inline constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// Makes the self-pipe and installs the handler for the stop signals and for
// every other signal that would end the process by default (SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, ...), so that none ends it with the port left
// in exclusive mode; a signal the parent left ignored (nohup, a shell's
// background job) stays ignored. SIGPIPE is ignored: a write to a reader
// that went away fails with EPIPE instead. The handlers do not restart
// interrupted calls, so a blocked write returns. Unblocks them all,
// whatever mask the program inherited. Returns 0, or 1 when the pipe
// cannot be made.
int APP_Stop_Install(void);

// The pipe's read end, readable once a signal has come; -1 before
// APP_Stop_Install.
int APP_Stop_Fd(void);

// The first signal that came, 0 while none has.
int APP_Stop_Signal(void);

// Whether a signal is one of kStopSignals.
bool APP_Is_Stop_Signal(int signo);

// For the end of the run: from now on SIGALRM interrupts whatever blocks,
// first after ms and then every 100 ms, so that no write of a last line
// and no close can hold the end up.
void APP_Stop_Bound_Blocking_Calls(long ms);

// Ends the process by the signal that came, as its default action would,
// once the port has been given back. Returns only when that signal's
// default action does not end a process.
void APP_Stop_Die_By(int signo);

#endif
