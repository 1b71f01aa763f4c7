// The run's waits: the stop, the deadline, and waiting for a descriptor.
//
// Everything that waits on the measuring path (the line for an answer, the
// cycle's pause, the console for room) waits through here, so that a stop
// signal (the application's self-pipe becoming readable) or the run's
// deadline ends every wait at once, in normal context. Nothing here reads
// the stop descriptor, prints or ends the process: each call returns what
// happened, and the caller decides.
//
// Time is PORT_Now_ms's monotonic clock (the fake board's in the unit
// tests); polls go through PORT_Poll.
#ifndef KLX74B_WAIT_WAIT_H
#define KLX74B_WAIT_WAIT_H

#include <cstdint>

// What ends a wait besides what it waits for.
struct WAIT_Context {
    int stop_fd = -1;              // readable once the program is to stop; -1 for none
    std::int64_t deadline_ms = 0;  // the run's deadline on PORT_Now_ms's clock; 0 for none
};

// How a wait ended.
enum class WAIT_Woken : std::uint8_t {
    Ready,     // the descriptor has one of the events asked (revents tells which)
    TimedOut,  // the wait's own time-out passed
    Stopped,   // the stop descriptor became readable
    Expired,   // the run's deadline passed
};

// Waits up to timeout_ms (-1: no limit) for events on fd (-1: none, a
// plain pause), and never beyond the context's deadline. A signal that
// interrupts the poll only makes it look again: a stop signal has made the
// stop descriptor readable by then. *revents gets fd's events on Ready.
WAIT_Woken WAIT_On(const WAIT_Context &context, int fd, short events, std::int64_t timeout_ms, short *revents);

// Milliseconds left until the context's deadline, at least 0; -1 for none.
std::int64_t WAIT_Left(const WAIT_Context &context);

// The outcome of a wait that has nothing to wait for but time: Ok, or the
// end that came first.
enum class WAIT_Status : std::uint8_t { Ok, Stopped, Expired };

// The run's context, which the application sets up and the line and the
// application wait by. One per process, used from one thread.
WAIT_Context &WAIT_Run(void);

// The run's stop descriptor (-1: none) and deadline (0: none).
void WAIT_Watch_Stop(int fd);
void WAIT_Set_Deadline(std::int64_t at_ms);
std::int64_t WAIT_Deadline(void);

// Waits ms milliseconds in the run's context: Ok, or Stopped or Expired as
// soon as that comes.
WAIT_Status WAIT_Pause(std::uint32_t ms);
// Waits for nothing but the stop or the deadline: Stopped or Expired.
WAIT_Status WAIT_For_End(void);
// Waits until fd takes output (POLLOUT): Ok, Stopped or Expired; Ok too
// when fd is in error, for the write to tell.
WAIT_Status WAIT_Writable(int fd);

#endif
