#include "wait.h"

#include <algorithm>
#include <array>

#include <poll.h>

#include "port_os.h"

namespace {

WAIT_Status status_of(WAIT_Woken woken) {
    switch (woken) {
        case WAIT_Woken::Stopped: return WAIT_Status::Stopped;
        case WAIT_Woken::Expired: return WAIT_Status::Expired;
        case WAIT_Woken::Ready:
        case WAIT_Woken::TimedOut: break;
    }
    return WAIT_Status::Ok;
}

}  // namespace

std::int64_t WAIT_Left(const WAIT_Context &context) {
    if (context.deadline_ms == 0) return -1;
    const std::int64_t left = context.deadline_ms - PORT_Now_ms();
    return left < 0 ? 0 : left;
}

// One copy for every caller: GCC would add a copy specialised for the run's
// own context (the pauses, the wait for room) beside the one the line's waits
// use, and a reading would run through both (the attribute is GCC's own).
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::noclone]]
#endif
WAIT_Woken
WAIT_On(const WAIT_Context &context, int fd, short events, std::int64_t timeout_ms, short *revents) {
    // The time-out's clock is read once, and again only where a signal cut
    // the poll short.
    const std::int64_t start = timeout_ms >= 0 ? PORT_Now_ms() : 0;
    std::int64_t left = timeout_ms;
    for (;;) {
        std::int64_t wait = left;
        const std::int64_t to_deadline = WAIT_Left(context);
        bool deadline_first = false;
        if (to_deadline >= 0 && (wait < 0 || to_deadline <= wait)) {
            wait = to_deadline;
            deadline_first = true;
        }
        std::array<pollfd, 2> fds{pollfd{context.stop_fd, POLLIN, 0}, pollfd{fd, events, 0}};
        const int ready = PORT_Poll(fds.data(), fds.size(), static_cast<int>(wait));
        // Interrupted by a signal: look again, for what is left.
        if (ready < 0) {
            if (timeout_ms >= 0) left = std::max<std::int64_t>(0, timeout_ms - (PORT_Now_ms() - start));
            continue;
        }
        if (fds[0].revents != 0) return WAIT_Woken::Stopped;
        if (ready > 0 && fds[1].revents != 0) {
            *revents = fds[1].revents;
            return WAIT_Woken::Ready;
        }
        if (ready == 0) return deadline_first ? WAIT_Woken::Expired : WAIT_Woken::TimedOut;
    }
}

WAIT_Context &WAIT_Run(void) {
    constinit static WAIT_Context run{};
    return run;
}

void WAIT_Watch_Stop(int fd) { WAIT_Run().stop_fd = fd; }
void WAIT_Set_Deadline(std::int64_t at_ms) { WAIT_Run().deadline_ms = at_ms; }
std::int64_t WAIT_Deadline(void) { return WAIT_Run().deadline_ms; }

WAIT_Status WAIT_Pause(std::uint32_t ms) {
    short revents = 0;
    return status_of(WAIT_On(WAIT_Run(), -1, 0, ms, &revents));
}

WAIT_Status WAIT_For_End(void) {
    short revents = 0;
    for (;;)
        if (const WAIT_Status status = status_of(WAIT_On(WAIT_Run(), -1, 0, -1, &revents)); status != WAIT_Status::Ok)
            return status;
}

WAIT_Status WAIT_Writable(int fd) {
    short revents = 0;
    return status_of(WAIT_On(WAIT_Run(), fd, POLLOUT, -1, &revents));
}
