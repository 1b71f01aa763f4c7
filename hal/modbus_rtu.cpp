// Modbus RTU on the RS485 line, master side: one request out, one answer in.
//
// Wire rules (Modbus over serial line, 2.5 and 2.6): a frame is sent as one
// stream of characters; a silence of more than 1.5 characters inside it makes
// a slave drop it, so the request goes to the kernel in one write and is
// never built up byte by byte. A half-duplex transceiver must stay in
// sending mode until the last stop bit has left, and let go of the bus at
// once after it, before the slave answers (3.5 characters later at the
// earliest). The master then waits for the answer's first byte within the
// response time-out and takes the frame as ended at the first silence longer
// than the inter-byte time-out.
#include "modbus_rtu.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <wiringSerial.h>

#include "CrcFrame.h"
#include "line_settings.h"
#include "port_holder.h"
#include "port_os.h"
#include "termios_speeds.h"

namespace {

constinit RTU_Settings settings{};
constinit int stop_fd = -1;
constinit std::int64_t deadline_ms = 0;

// --- Line timing -----------------------------------------------------------------

// Start bit, eight data bits, the parity bit where there is one, one stop bit.
constexpr UDOUBLE kDataBits = 8;
constexpr UDOUBLE bits_per_character(RTU_Parity parity) {
    return 1U + kDataBits + (parity == RTU_Parity::None ? 0U : 1U) + 1U;
}
constexpr UDOUBLE kGuardCharacters = 1;

constexpr UDOUBLE turnaround_ms(std::size_t length, UDOUBLE baud, RTU_Parity parity) {
    const auto characters = static_cast<UDOUBLE>(length) + kGuardCharacters;
    return (characters * bits_per_character(parity) * 1000U + baud - 1U) / baud;
}
// The sensor's 8-byte request at the board's 9600 baud 8N1: 8.33 ms on the
// wire, 9.4 ms with the guard character, 10 ms rounded up.
static_assert(turnaround_ms(8, 9600, RTU_Parity::None) == 10);

// --- Waiting -----------------------------------------------------------------------

// Milliseconds until the deadline, at least 0; -1 for no deadline.
std::int64_t until_deadline() {
    if (deadline_ms == 0) return -1;
    const std::int64_t left = deadline_ms - PORT_Now_ms();
    return left < 0 ? 0 : left;
}

enum class Woken { Ready, TimedOut, Stopped, Expired, Interrupted };

// One poll of fd for events (fd -1: none) beside the stop descriptor, for at
// most timeout_ms (-1: no limit) and never beyond the deadline.
Woken wait_once(int fd, short events, std::int64_t timeout_ms, short *revents) {
    const std::int64_t to_deadline = until_deadline();
    bool deadline_first = false;
    std::int64_t wait = timeout_ms;
    if (to_deadline >= 0 && (wait < 0 || to_deadline <= wait)) {
        wait = to_deadline;
        deadline_first = true;
    }
    std::array<pollfd, 2> fds{pollfd{stop_fd, POLLIN, 0}, pollfd{fd, events, 0}};
    const int ready = PORT_Poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (ready < 0) return Woken::Interrupted;
    if (fds[0].revents != 0) return Woken::Stopped;
    if (ready > 0 && fds[1].revents != 0) {
        *revents = fds[1].revents;
        return Woken::Ready;
    }
    if (ready == 0) return deadline_first ? Woken::Expired : Woken::TimedOut;
    return Woken::Interrupted;
}

// Waits up to timeout_ms for events on fd: Ready, TimedOut, Stopped or
// Expired. A signal that interrupts the poll only makes it look again (a
// stop signal has made the stop descriptor readable by then).
Woken wait_for(int fd, short events, std::int64_t timeout_ms, short *revents) {
    const std::int64_t start = PORT_Now_ms();
    for (;;) {
        std::int64_t left = -1;
        if (timeout_ms >= 0) {
            left = timeout_ms - (PORT_Now_ms() - start);
            if (left < 0) left = 0;
        }
        const Woken woken = wait_once(fd, events, left, revents);
        if (woken != Woken::Interrupted) return woken;
    }
}

RTU_Status status_of(Woken woken) {
    switch (woken) {
        case Woken::Stopped: return RTU_Status::Stopped;
        case Woken::Expired: return RTU_Status::Expired;
        default: return RTU_Status::Ok;
    }
}

// --- The port ----------------------------------------------------------------------

// A second descriptor of the first open's file, kept for the whole run: it
// holds the exclusive lock through the close and reopen of start-up, so that
// no other copy can take the port in between. -1 until the first open.
constinit int port_claim = -1;
constinit volatile std::sig_atomic_t port_is_open = 0;

void release_claim() {
    if (port_claim < 0) return;
    close(port_claim);
    port_claim = -1;
}

const char *open_failure(int err) {
    // A lock is held only while its holder lives; an exclusive mode can
    // outlive it.
    if (err == EWOULDBLOCK) return "in use by another program";
    if (err == EBUSY) return DEV_Exclusive_Reason();
    if (err == ENOTTY) return "not a terminal";
    return std::strerror(err);
}

// Makes the port this process's alone: flock, which holds against root too
// and which the claim keeps through the reopen, and TIOCEXCL, which refuses
// other opens of the terminal to processes without CAP_SYS_ADMIN.
const char *claim_port(int fd) {
    if (port_claim < 0) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) return open_failure(errno);
        port_claim = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (port_claim < 0) return std::strerror(errno);
    }
    if (ioctl(fd, TIOCEXCL) != 0) return std::strerror(errno);
    return nullptr;
}

void mark_open(bool open) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    port_is_open = open ? 1 : 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// --- The exchange ------------------------------------------------------------------

RTU_Answer lost(int err, const char *why = nullptr) {
    RTU_Answer answer;
    answer.status = RTU_Status::PortLost;
    answer.error = err;
    answer.lost = why;
    return answer;
}

// What poll showed of a line that is gone.
const char *hang_up_reason(short revents) {
    if ((revents & POLLNVAL) != 0) return "the descriptor is not open";
    if ((revents & POLLHUP) != 0) return "the line hung up";
    if ((revents & POLLERR) != 0) return "error on the line";
    return nullptr;
}

void direction(UBYTE level) {
    if (settings.drive_direction && TXDEN_1 != 0) DEV_Digital_Write(static_cast<UWORD>(TXDEN_1), level);
}

constexpr UBYTE kReadHoldingRegisters = 0x03;
constexpr UBYTE kWriteSingleRegister = 0x06;
constexpr UBYTE kExceptionFlag = 0x80;
constexpr UBYTE kAnyAddress = 0xFF;  // the sensor answers its query here, from its own address
// Address, function, exception code, CRC.
constexpr std::size_t kExceptionLength = 3 + kCrcLength;

// The checks of a whole frame against its request, in the order that tells
// the most: a frame that fails its CRC says nothing of its sender.
RTU_Answer judge(std::span<const UBYTE> request, std::span<const UBYTE> frame) {
    RTU_Answer answer;
    answer.length = frame.size();
    if (!crc_matches(frame)) {
        answer.status = RTU_Status::BadCrc;
        return answer;
    }
    if (request[0] != kAnyAddress && frame[0] != request[0]) {
        answer.status = RTU_Status::Foreign;
        return answer;
    }
    if (frame.size() == kExceptionLength && frame[1] == (request[1] | kExceptionFlag)) {
        answer.status = RTU_Status::Exception;
        answer.exception_code = frame[2];
        return answer;
    }
    if (frame[1] != request[1]) {
        answer.status = RTU_Status::WrongFunction;
        return answer;
    }
    if (request[1] == kReadHoldingRegisters) {
        const unsigned registers = static_cast<unsigned>(request[4]) << 8U | request[5];
        if (frame.size() < 3 || frame[2] != 2 * registers || frame.size() != 3 + 2 * registers + kCrcLength)
            answer.status = RTU_Status::Mismatch;
    } else if (request[1] == kWriteSingleRegister) {
        if (!std::ranges::equal(frame, request)) answer.status = RTU_Status::Mismatch;
    }
    return answer;
}

// Sends the request in one write; a write that the kernel takes only in
// part (it does not on a terminal with room) goes on with the rest. No poll
// first: the line has no flow control, so the write does not wait for
// room, and a signal would still cut it short.
RTU_Answer send(std::span<const UBYTE> request) {
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = PORT_Write(UART_fd, request.data() + sent, request.size() - sent);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) return lost(errno);
            short revents = 0;
            const Woken woken = wait_for(UART_fd, POLLOUT, -1, &revents);
            if (woken != Woken::Ready) return RTU_Answer{status_of(woken)};
            continue;
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

// Reads one frame: the regular answer's length, or an exception's five
// bytes once the function byte says it is one; fewer when the line falls
// silent. Whatever comes after an exception's five bytes is left to the
// next request's discard.
RTU_Answer receive(std::span<UBYTE> answer, std::size_t *got) {
    std::size_t expected = answer.size();
    std::int64_t timeout = settings.response_timeout_ms;
    *got = 0;
    while (*got < expected) {
        short revents = 0;
        const Woken woken = wait_for(UART_fd, POLLIN, timeout, &revents);
        if (woken == Woken::TimedOut) {
            RTU_Answer answer_status;
            answer_status.status = *got == 0 ? RTU_Status::Timeout : RTU_Status::ShortFrame;
            answer_status.length = *got;
            return answer_status;
        }
        if (woken != Woken::Ready) return RTU_Answer{status_of(woken)};
        if ((revents & POLLIN) == 0) return lost(0, hang_up_reason(revents));
        const ssize_t n = PORT_Read(UART_fd, answer.data() + *got, answer.size() - *got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return lost(errno);
        }
        // Readable with nothing to read: the far end has hung up.
        if (n == 0) return lost(0, "the line hung up");
        *got += static_cast<std::size_t>(n);
        if (*got >= 2 && (answer[1] & kExceptionFlag) != 0) expected = kExceptionLength;
        timeout = settings.byte_timeout_ms;
    }
    *got = std::min(*got, expected);
    return {};
}

}  // namespace

void RTU_Configure(const RTU_Settings &new_settings) { settings = new_settings; }
const RTU_Settings &RTU_Current_Settings(void) { return settings; }
void RTU_Watch_Stop(int fd) { stop_fd = fd; }
void RTU_Set_Deadline(std::int64_t at_ms) { deadline_ms = at_ms; }
std::int64_t RTU_Deadline(void) { return deadline_ms; }

UDOUBLE RTU_Turnaround_ms(std::size_t length) { return turnaround_ms(length, settings.baud, settings.parity); }

RTU_Status RTU_Pause(UDOUBLE ms) {
    short revents = 0;
    const Woken woken = wait_for(-1, 0, ms, &revents);
    return woken == Woken::TimedOut ? RTU_Status::Ok : status_of(woken);
}

RTU_Status RTU_Wait_For_End(void) {
    short revents = 0;
    for (;;)
        if (const Woken woken = wait_for(-1, 0, -1, &revents); woken == Woken::Stopped || woken == Woken::Expired)
            return status_of(woken);
}

RTU_Status RTU_Wait_Writable(int fd) {
    short revents = 0;
    return status_of(wait_for(fd, POLLOUT, -1, &revents));
}

RTU_Answer RTU_Exchange(std::span<const UBYTE> request, std::span<UBYTE> answer) {
    // A late answer, stray bytes or noise left in the input would be read as
    // the start of this answer.
    PORT_Discard_Input(UART_fd);
    direction(0);
    // A direction line that cannot be driven would leave the bus held or
    // the answer unheard.
    if (const char *failure = DEV_Board_Failure(); failure != nullptr) {
        direction(1);
        return lost(0, failure);
    }
    const std::int64_t start = PORT_Now_ms();
    RTU_Answer result = send(request);
    if (result.status == RTU_Status::Ok && settings.drive_direction) {
        // tcdrain returns once the UART has sent the last byte where the
        // driver can tell; the turnaround still passes in full, for drivers
        // that report the end too early. Without a direction line to turn
        // there is nothing to wait for: the answer is simply read.
        PORT_Drain(UART_fd);
        const std::int64_t left =
            static_cast<std::int64_t>(RTU_Turnaround_ms(request.size())) - (PORT_Now_ms() - start);
        if (left > 0) result.status = RTU_Pause(static_cast<UDOUBLE>(left));
    }
    direction(1);
    if (result.status != RTU_Status::Ok) return result;

    std::size_t got = 0;
    result = receive(answer, &got);
    if (result.status != RTU_Status::Ok) return result;
    return judge(request, answer.first(got));
}

int RTU_Open(const char *device, const char **why) {
    *why = nullptr;
    // Only before the run's first open: later opens are this process's own
    // reopen, which the claim already keeps the port for.
    if (port_claim < 0) *why = DEV_Held_Elsewhere(device);
    if (*why != nullptr) return 1;
    UART_fd = serialOpen(device, static_cast<int>(settings.baud));
    if (UART_fd < 0) {
        *why = UART_fd == -2 ? "unsupported speed" : open_failure(errno);
        return 1;
    }
    DEV_Line_Apply_Parity(UART_fd, settings.parity);
    *why = DEV_Line_Verdict(UART_fd, settings.baud, settings.parity);
    if (*why == nullptr) *why = claim_port(UART_fd);
    if (*why != nullptr) {
        serialClose(UART_fd);
        return 1;
    }
    mark_open(true);
    return 0;
}

bool RTU_Is_Open(void) { return port_is_open != 0; }

void RTU_Close(void) {
    // A stop can come at any instant, also while the request is on the line
    // and the transceiver sends: it goes back to receiving before anything
    // else, so a stopped program never holds the bus. It must be driven
    // here: once the process has ended, the kernel releases the line
    // (pinctrl-bcm2835 makes it an input again). A line the exchange has
    // already let go is not written again.
    if (TXDEN_1 != 0 && DEV_Direction_Level() != 1) DEV_Digital_Write(static_cast<UWORD>(TXDEN_1), 1);
    if (port_is_open != 0) {
        mark_open(false);
        serialFlush(UART_fd);
        // A terminal that someone else still holds open (a pseudo-terminal's
        // other end, the claim) keeps TIOCEXCL after this close and would
        // refuse the next open by an unprivileged user.
        ioctl(UART_fd, TIOCNXCL);
        serialClose(UART_fd);
    }
    release_claim();
}

void RTU_Close_For_Reopen(void) {
    if (port_is_open == 0) return;
    mark_open(false);
    // TIOCEXCL outlives the close while the claim holds the terminal open,
    // and would refuse this process's own reopen too.
    ioctl(UART_fd, TIOCNXCL);
    serialClose(UART_fd);
}
