// Modbus RTU on the RS485 line, master side: one request out, one answer in.
//
// Wire rules (Modbus over serial line, 2.5.1.1 and 2.6): frames are parted
// by a silence of at least 3.5 characters, so a request goes out only once
// the bus has been that long silent. A frame is sent as one stream of
// characters; a silence of more than 1.5 characters inside it makes a slave
// drop it, so the request goes to the kernel in one write and is never
// built up byte by byte. A half-duplex transceiver must stay in sending mode
// until the last stop bit has left, and let go of the bus at once after it,
// before the slave answers (3.5 characters later at the earliest). The
// master then waits for the answer's first byte within the response
// time-out and takes the frame as ended at the first silence longer than
// the inter-byte time-out.
//
// Recovery: an answer that comes after the response time-out is not lost
// from the bus; it arrives later, in the same shape as the next request's
// answer would. So after a failed attempt the bus must stay silent for
// longer than t3.5 before anything is sent again: for kLateAnswerGuardTimeouts
// response time-outs after a time-out, for the inter-byte time-out after a
// frame that failed (the rest of an over-long or garbled answer). Bytes that
// come meanwhile are read and dropped, and the silence starts again.
#include "modbus_rtu.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <wiringSerial.h>

#include "CrcFrame.h"
#include "line_settings.h"
#include "port_holder.h"
#include "port_os.h"

namespace {

// One guard character after the request's last one, for the UART's shift
// register and the transceiver's switching.
constexpr std::uint32_t kGuardCharacters = 1;
// The sensor's 8-byte request at the board's 9600 baud 8N1: 8.33 ms on the
// wire, 9.4 ms with the guard character, 10 ms rounded up.
static_assert(RTU_Wire_ms(8 + kGuardCharacters, 9600, RTU_Parity::None) == 10);

// The millisecond clock reads a moment anywhere within its millisecond: a
// span it shows as n ms may be as short as n - 1.
constexpr std::uint32_t kClockGranularityMs = 1;

const WAIT_Context &waits_of(const RTU_Line &line) { return line.waits != nullptr ? *line.waits : WAIT_Run(); }

RTU_Status status_of(WAIT_Woken woken) {
    switch (woken) {
        case WAIT_Woken::Stopped: return RTU_Status::Stopped;
        case WAIT_Woken::Expired: return RTU_Status::Expired;
        case WAIT_Woken::Ready:
        case WAIT_Woken::TimedOut: break;
    }
    return RTU_Status::Ok;
}

// --- The port ----------------------------------------------------------------------

void release_claim(RTU_Line &line) {
    if (line.claim < 0) return;
    close(line.claim);
    line.claim = -1;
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
const char *claim_port(RTU_Line &line) {
    if (line.claim < 0) {
        if (flock(line.fd, LOCK_EX | LOCK_NB) != 0) return open_failure(errno);
        line.claim = fcntl(line.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (line.claim < 0) return std::strerror(errno);
    }
    if (ioctl(line.fd, TIOCEXCL) != 0) return std::strerror(errno);
    return nullptr;
}

// Opens the device for the line. A reopen keeps the claim's descriptor, and
// with it the terminal, open all along: it keeps its modem lines and
// settings, and the board library's own reopen lets it settle only where
// it sets them anew (another speed). The Raspberry Pi library has no such
// call: there every open settles.
int open_device(const RTU_Line &line, const char *device) {
    const int baud = static_cast<int>(line.settings.baud);
#ifdef KLX74B_BOARD_IS_OWN
    if (line.claim >= 0) return serialReopen(device, baud);
#endif
    return serialOpen(device, baud);
}

// --- The exchange ------------------------------------------------------------------

RTU_Answer with_status(RTU_Status status, std::size_t length = 0) {
    RTU_Answer answer;
    answer.status = status;
    answer.length = length;
    return answer;
}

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

void drive(RTU_Line &line, std::uint8_t level) {
    if (!line.settings.drive_direction || line.direction.drive == nullptr) return;
    line.direction.drive(line.direction.user, level);
    line.direction_level = level;
}

const char *direction_failure(const RTU_Line &line) {
    if (!line.settings.drive_direction || line.direction.failure == nullptr) return nullptr;
    return line.direction.failure(line.direction.user);
}

constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kWriteSingleRegister = 0x06;
constexpr std::uint8_t kExceptionFlag = 0x80;
// Address, function, exception code, CRC.
constexpr std::size_t kExceptionLength = 3 + kCrcLength;

// The checks of a whole frame against its request, in the order that tells
// the most: a frame that fails its CRC says nothing of its sender.
RTU_Answer judge(std::span<const std::uint8_t> request, std::span<const std::uint8_t> frame, RTU_Responder responder) {
    RTU_Answer answer = with_status(RTU_Status::Ok, frame.size());
    if (!crc_matches(frame)) {
        answer.status = RTU_Status::BadCrc;
        return answer;
    }
    if (responder == RTU_Responder::Addressed && frame[0] != request[0]) {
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

// Reads and drops what the port holds, in one read (the port blocks, and
// the caller polls again for the rest): Ok, or PortLost with the read's
// account of a port that failed or hung up (revents: what poll showed).
RTU_Answer drop_input(const RTU_Line &line, short revents) {
    std::array<std::uint8_t, 64> scratch{};
    const ssize_t n = PORT_Read(line.fd, scratch.data(), scratch.size());
    if (n > 0) return {};
    if (n == 0) return lost(0, "the line hung up");
    if (errno != EINTR && errno != EAGAIN) return lost(errno);
    if ((revents & POLLIN) == 0) return lost(0, hang_up_reason(revents));
    return {};
}

// Waits until the bus has been silent for line.quiet_ms (t3.5 at the least)
// since its last activity, reading and dropping whatever comes meanwhile. A bus that does
// not fall silent within the response time-out more is LineBusy.
RTU_Answer await_silence(RTU_Line &line) {
    const WAIT_Context &waits = waits_of(line);
    const std::int64_t quiet = std::max(line.quiet_ms, RTU_Frame_Gap_ms(line));
    const std::int64_t give_up = PORT_Now_ms() + quiet + static_cast<std::int64_t>(line.settings.response_timeout_ms);
    for (;;) {
        const std::int64_t now = PORT_Now_ms();
        const std::int64_t left = std::max<std::int64_t>(0, line.last_activity_ms + quiet - now);
        short revents = 0;
        const WAIT_Woken woken = WAIT_On(waits, line.fd, POLLIN, left, &revents);
        if (woken == WAIT_Woken::TimedOut) return {};
        if (woken != WAIT_Woken::Ready) return with_status(status_of(woken));
        if (RTU_Answer dropped = drop_input(line, revents); dropped.status != RTU_Status::Ok) return dropped;
        line.last_activity_ms = PORT_Now_ms();
        if (line.last_activity_ms >= give_up) return with_status(RTU_Status::LineBusy);
    }
}

// Sends the request in one write; a write that the kernel takes only in
// part (it does not on a terminal with room) goes on with the rest. No poll
// first: the line has no flow control, so the write does not wait for
// room, and a signal would still cut it short.
RTU_Answer send(RTU_Line &line, std::span<const std::uint8_t> request) {
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = PORT_Write(line.fd, request.data() + sent, request.size() - sent);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) return lost(errno);
            short revents = 0;
            const WAIT_Woken woken = WAIT_On(waits_of(line), line.fd, POLLOUT, -1, &revents);
            if (woken != WAIT_Woken::Ready) return with_status(status_of(woken));
            continue;
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

// Waits until the request has left, start being the moment before its
// write.
// With a direction line: until the UART has drained and the turnaround has
// passed. tcdrain returns once the UART has sent the last byte where the
// driver can tell, and from then on the request has left by the driver's
// word; the turnaround still passes in full, the transceiver sending, for
// drivers that report the end too early. While it sends, the transceiver's
// receiver hears nothing, so only an emulated UART (which sends at once)
// can show an answer begun in the turnaround: it is kept for the read.
// Without a direction line, the request's wire time at the line's speed, as
// a USB adapter that turns the bus itself sends it; the driver cannot tell
// more. A byte that comes before then is no answer to this request:
// LineBusy.
RTU_Answer await_departure(RTU_Line &line, std::size_t length, std::int64_t start) {
    const WAIT_Context &waits = waits_of(line);
    if (line.settings.drive_direction) {
        PORT_Drain(line.fd);
        const std::int64_t turnaround = RTU_Turnaround_ms(line, length);
        const std::int64_t left = std::max<std::int64_t>(0, turnaround - (PORT_Now_ms() - start));
        if (left == 0) return {};
        short revents = 0;
        return with_status(status_of(WAIT_On(waits, -1, 0, left, &revents)));
    }
    const auto on_wire = static_cast<std::int64_t>(RTU_Wire_ms(length, line.settings.baud, line.settings.parity));
    const std::int64_t left = std::max<std::int64_t>(0, on_wire - (PORT_Now_ms() - start));
    short revents = 0;
    const WAIT_Woken woken = WAIT_On(waits, line.fd, POLLIN, left, &revents);
    if (woken == WAIT_Woken::TimedOut) return {};
    if (woken != WAIT_Woken::Ready) return with_status(status_of(woken));
    if ((revents & POLLIN) == 0) return lost(0, hang_up_reason(revents));
    // Woken by a byte while the request was still going out: it came before
    // the request had left. Woken once the time was up, the byte may have
    // come just after it (this process ran late): it is read as the answer.
    if (PORT_Now_ms() - start < on_wire) return with_status(RTU_Status::LineBusy);
    return {};
}

// Waits up to timeout_ms for the port to have input: Ok, Timeout, the stop
// or the deadline, or PortLost for a port that failed or hung up.
RTU_Answer await_input(const RTU_Line &line, std::int64_t timeout_ms) {
    short revents = 0;
    const WAIT_Woken woken = WAIT_On(waits_of(line), line.fd, POLLIN, timeout_ms, &revents);
    if (woken == WAIT_Woken::TimedOut) return with_status(RTU_Status::Timeout);
    if (woken != WAIT_Woken::Ready) return with_status(status_of(woken));
    if ((revents & POLLIN) == 0) return lost(0, hang_up_reason(revents));
    return {};
}

// Reads one frame: the regular answer's length, or an exception's five
// bytes once the function byte says it is one; fewer when the line falls
// silent for the inter-byte time-out. Whatever comes after the frame is
// left to the next request's wait for silence.
// Once a frame has begun, its other characters follow at the line's speed:
// rather than waking for each of them (a UART that hands each byte on as it
// comes), the read pauses for their wire time and then takes what came in
// one read, without a poll first: the port does not block (serialOpen's
// O_NONBLOCK stays), and its buffer holds far more than a frame. The pause
// watches the stop only. A frame whose rest has not come by then is waited
// for on the port as before.
RTU_Answer receive(RTU_Line &line, std::span<std::uint8_t> answer, std::size_t *got) {
    std::size_t expected = answer.size();
    *got = 0;
    if (RTU_Answer first = await_input(line, line.settings.response_timeout_ms); first.status != RTU_Status::Ok)
        return first;
    while (*got < expected) {
        const ssize_t n = PORT_Read(line.fd, answer.data() + *got, answer.size() - *got);
        // Readable with nothing to read: the far end has hung up.
        if (n == 0) return lost(0, "the line hung up");
        if (n < 0 && errno != EINTR && errno != EAGAIN) return lost(errno);
        if (n > 0) {
            line.last_activity_ms = PORT_Now_ms();
            *got += static_cast<std::size_t>(n);
            if (*got >= 2 && (answer[1] & kExceptionFlag) != 0) expected = kExceptionLength;
            if (*got >= expected) break;
            // The rest's wire time in whole milliseconds, rounded up (which
            // also leaves room for a sender a little slower than its speed);
            // never beyond the inter-byte time-out.
            const std::int64_t rest = std::min<std::int64_t>(
                RTU_Wire_ms(expected - *got, line.settings.baud, line.settings.parity), line.settings.byte_timeout_ms);
            short revents = 0;
            const WAIT_Woken woken = WAIT_On(waits_of(line), -1, 0, rest, &revents);
            if (woken != WAIT_Woken::TimedOut) return with_status(status_of(woken), *got);
            continue;
        }
        // Nothing to read yet: the first byte is waited for up to the
        // response time-out, the rest up to the inter-byte time-out since
        // the last byte.
        const std::int64_t left =
            *got == 0
                ? line.settings.response_timeout_ms
                : std::max<std::int64_t>(0, line.last_activity_ms + line.settings.byte_timeout_ms - PORT_Now_ms());
        RTU_Answer waited = await_input(line, left);
        if (waited.status == RTU_Status::Timeout && *got > 0) return with_status(RTU_Status::ShortFrame, *got);
        if (waited.status != RTU_Status::Ok) return waited;
    }
    *got = std::min(*got, expected);
    return {};
}

// The silence the bus must keep after an exchange that came to status.
std::uint32_t quiet_after(const RTU_Line &line, RTU_Status status) {
    // After a time-out the bus has been silent since the request's end for
    // the response time-out already; the guard's time-outs come on top.
    if (status == RTU_Status::Timeout)
        return (1U + line.settings.late_answer_guard_timeouts) * line.settings.response_timeout_ms;
    // An exception is a whole frame that passed its CRC: its end is known,
    // and nothing of it is left to come.
    if (RTU_Is_Failed_Attempt(status) && status != RTU_Status::Exception)
        return std::max(line.settings.byte_timeout_ms, RTU_Frame_Gap_ms(line));
    return RTU_Frame_Gap_ms(line);
}

RTU_Answer exchange(RTU_Line &line, std::span<const std::uint8_t> request, std::span<std::uint8_t> answer,
                    RTU_Responder responder) {
    if (RTU_Answer quiet = await_silence(line); quiet.status != RTU_Status::Ok) return quiet;
    drive(line, 0);
    if (const char *failure = direction_failure(line); failure != nullptr) {
        drive(line, 1);
        return lost(0, failure);
    }
    const std::int64_t start = PORT_Now_ms();
    RTU_Answer result = send(line, request);
    if (result.status == RTU_Status::Ok) result = await_departure(line, request.size(), start);
    drive(line, 1);
    // The response time-out counts from here: the request has left.
    line.last_activity_ms = PORT_Now_ms();
    if (result.status != RTU_Status::Ok) return result;
    std::size_t got = 0;
    result = receive(line, answer, &got);
    if (result.status != RTU_Status::Ok) return result;
    return judge(request, answer.first(got), responder);
}

}  // namespace

RTU_Line &RTU_Default_Line(void) {
    constinit static RTU_Line line{};
    return line;
}

void RTU_Configure(RTU_Line &line, const RTU_Settings &settings) { line.settings = settings; }
void RTU_Configure(const RTU_Settings &settings) { RTU_Configure(RTU_Default_Line(), settings); }
const RTU_Settings &RTU_Current_Settings(void) { return RTU_Default_Line().settings; }
void RTU_Set_Direction(RTU_Line &line, const RTU_Direction &direction) { line.direction = direction; }

std::uint32_t RTU_Turnaround_ms(const RTU_Line &line, std::size_t length) {
    return RTU_Wire_ms(length + kGuardCharacters, line.settings.baud, line.settings.parity);
}
std::uint32_t RTU_Turnaround_ms(std::size_t length) { return RTU_Turnaround_ms(RTU_Default_Line(), length); }

std::uint32_t RTU_Frame_Gap_ms(const RTU_Line &line) {
    return (RTU_T35_us(line.settings.baud, line.settings.parity) + 999U) / 1000U + kClockGranularityMs;
}

RTU_Answer RTU_Exchange(RTU_Line &line, std::span<const std::uint8_t> request, std::span<std::uint8_t> answer,
                        RTU_Responder responder) {
    RTU_Answer result = exchange(line, request, answer, responder);
    // An exchange that ended before its request (the stop, a lost port)
    // leaves the transceiver receiving too, as one that ran does.
    if (line.direction_level != 1) drive(line, 1);
    line.quiet_ms = quiet_after(line, result.status);
    return result;
}

RTU_Answer RTU_Exchange(std::span<const std::uint8_t> request, std::span<std::uint8_t> answer,
                        RTU_Responder responder) {
    return RTU_Exchange(RTU_Default_Line(), request, answer, responder);
}

int RTU_Open(RTU_Line &line, const char *device, const char **why) {
    *why = nullptr;
    // Only before the run's first open: later opens are this process's own
    // reopen, which the claim already keeps the port for.
    const bool reopen = line.claim >= 0;
    if (!reopen) *why = DEV_Held_Elsewhere(device);
    if (*why != nullptr) return 1;
    // The port receives from its open on, through the board library's
    // settling pause, and keeps what comes: the bus is known silent since
    // the open where nothing is waiting after it. Through a reopen at the
    // same speed and parity it goes on receiving as before (the claim holds
    // it open), so the silence heard since the line's last activity still
    // counts; at another, what it heard before says nothing.
    const bool same_line = reopen && line.open_baud == line.settings.baud && line.open_parity == line.settings.parity;
    const std::int64_t opened_at = PORT_Now_ms();
    line.fd = open_device(line, device);
    if (line.fd < 0) {
        *why = line.fd == -2 ? "unsupported speed" : open_failure(errno);
        line.fd = -1;
        return 1;
    }
    DEV_Line_Apply_Parity(line.fd, line.settings.parity);
    *why = DEV_Line_Verdict(line.fd, line.settings.baud, line.settings.parity);
    if (*why == nullptr) *why = claim_port(line);
    if (*why != nullptr) {
        serialClose(line.fd);
        line.fd = -1;
        return 1;
    }
    // Whatever the port holds by the first request is read and dropped as
    // the bus's traffic before it, and the silence counted from there.
    if (!same_line) line.last_activity_ms = opened_at;
    line.quiet_ms = RTU_Frame_Gap_ms(line);
    line.open_baud = line.settings.baud;
    line.open_parity = line.settings.parity;
    return 0;
}

bool RTU_Is_Open(const RTU_Line &line) { return line.fd >= 0; }
bool RTU_Is_Open(void) { return RTU_Is_Open(RTU_Default_Line()); }

void RTU_Close(RTU_Line &line) {
    // A stop can come at any instant, also while the request is on the line
    // and the transceiver sends: it goes back to receiving before anything
    // else, so a stopped program never holds the bus. It must be driven
    // here: once the process has ended, the kernel releases the line
    // (pinctrl-bcm2835 makes it an input again). A line the exchange has
    // already let go is not driven again.
    if (line.direction.drive != nullptr && line.direction_level != 1) {
        line.direction.drive(line.direction.user, 1);
        line.direction_level = 1;
    }
    if (line.fd >= 0) {
        serialFlush(line.fd);
        // A terminal that someone else still holds open (a pseudo-terminal's
        // other end, the claim) keeps TIOCEXCL after this close and would
        // refuse the next open by an unprivileged user.
        ioctl(line.fd, TIOCNXCL);
        serialClose(line.fd);
        line.fd = -1;
    }
    release_claim(line);
}

void RTU_Close_For_Reopen(RTU_Line &line) {
    if (line.fd < 0) return;
    // TIOCEXCL outlives the close while the claim holds the terminal open,
    // and would refuse this process's own reopen too.
    ioctl(line.fd, TIOCNXCL);
    serialClose(line.fd);
    line.fd = -1;
}
