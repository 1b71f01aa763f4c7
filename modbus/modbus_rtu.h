// The RS485 line as a Modbus RTU master drives it: the port's open, claim
// and close, the silence between frames, the direction line around each
// request, the request written whole, and the answer read as one frame
// within its time-outs and checked against the request as the serial line
// protocol asks a master to.
//
// The line's state is one context, RTU_Line: its settings, its port, the
// direction line it is handed (a callback: the line knows no pin), the run's
// waits (wait.h) and what it has seen of the bus. Every wait here also
// watches the stop descriptor and the run's deadline of those waits, and
// ends early with Stopped or Expired. Nothing here prints or ends the
// process: each call returns what happened, and the caller decides.
//
// The functions without a line argument work on the process's default line
// (RTU_Default_Line), which the device layer's UART_fd and TXDEN_1 front.
// A line is used from one thread.
#ifndef KLX74B_MODBUS_MODBUS_RTU_H
#define KLX74B_MODBUS_MODBUS_RTU_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "wait.h"

// What an exchange or a wait came to.
enum class RTU_Status : std::uint8_t {
    Ok,
    // Failed attempts: the request may be sent again.
    Timeout,        // no byte within the response time-out
    ShortFrame,     // bytes came, then a silence longer than the inter-byte time-out
    BadCrc,         // a whole frame whose CRC does not match
    Exception,      // a Modbus exception response (function | 0x80); RTU_Answer::exception_code
    Foreign,        // a valid frame from another address than the one asked
    WrongFunction,  // a valid frame with another function code than the one sent
    Mismatch,       // the byte count of a read, or the echo of a write, is not the request's
    LineBusy,       // the bus was never silent before the request, or bytes came before it had left
    // Ends: the caller goes no further.
    Stopped,   // the stop descriptor became readable
    Expired,   // the run's deadline passed
    PortLost,  // the port failed or hung up; RTU_Answer::error and ::lost tell why
};

// Whether the status is one failed attempt, after which the same request
// may go out again; false for Ok and for the three ends.
constexpr bool RTU_Is_Failed_Attempt(RTU_Status status) {
    return status != RTU_Status::Ok && status != RTU_Status::Stopped && status != RTU_Status::Expired &&
           status != RTU_Status::PortLost;
}

// The end a wait came to, as a status of the line.
constexpr RTU_Status RTU_Status_Of(WAIT_Status status) {
    return status == WAIT_Status::Stopped   ? RTU_Status::Stopped
           : status == WAIT_Status::Expired ? RTU_Status::Expired
                                            : RTU_Status::Ok;
}

// The modem-side parity; eight data bits and one stop bit in every case.
enum class RTU_Parity : std::uint8_t { None, Even, Odd };

// The board's RS485 line: 9600 baud, 8N1.
inline constexpr std::uint32_t kLineBaud = 9600;

// The response time-out: how long the first byte of an answer may take,
// counted from the end of the request on the wire. 1000 ms is what mbpoll
// waits (libmodbus waits 500 ms); the KLX74B answers within a few
// milliseconds.
inline constexpr std::uint32_t kResponseTimeoutMs = 1000;
// The inter-byte time-out: how long the next byte of an answer may take once
// one has come. A UART delivers a frame's bytes 1.04 ms apart at 9600 baud,
// but a USB adapter hands them over in bursts up to its latency timer apart
// (16 ms on FTDI chips) and a loaded Pi may run the program late by tens of
// milliseconds: 100 ms is well beyond both and still ends a cut frame fast.
// A slave drops a frame with a gap over 1.5 characters inside it
// (RTU_T15_us); a master cannot be that strict behind a USB adapter.
inline constexpr std::uint32_t kByteTimeoutMs = 100;
// After a time-out the bus must stay silent this many response time-outs
// before the next request: an answer that comes that late (a busy sensor, a
// sensor still writing its EEPROM) is read and dropped then, never taken for
// the next request's. Only an answer later than four response time-outs
// after its request can still meet the next request's wait.
inline constexpr std::uint32_t kLateAnswerGuardTimeouts = 3;

struct RTU_Settings {
    std::uint32_t baud = kLineBaud;
    RTU_Parity parity = RTU_Parity::None;
    bool drive_direction = true;  // the direction line low while the request is sent, high to receive
    std::uint32_t response_timeout_ms = kResponseTimeoutMs;
    std::uint32_t byte_timeout_ms = kByteTimeoutMs;
    // The silence after a time-out, in response time-outs. 0 leaves only
    // t3.5: for a master that checks every answer's address against the
    // request (a scan of addresses), where a late answer from one address is
    // no answer to the next.
    std::uint32_t late_answer_guard_timeouts = kLateAnswerGuardTimeouts;
};

// The bits of one character on the line: start, eight data bits, the parity
// bit where there is one, one stop bit.
constexpr std::uint32_t RTU_Bits_Per_Character(RTU_Parity parity) {
    return 1U + 8U + (parity == RTU_Parity::None ? 0U : 1U) + 1U;
}

// Modbus over serial line, 2.5.1.1: inside a frame no gap may exceed 1.5
// characters (t1.5), and frames are parted by a silence of at least 3.5
// characters (t3.5). Up to 19200 baud both are strict character times;
// above it the timers are fixed at 750 us and 1750 us. In microseconds,
// rounded up.
inline constexpr std::uint32_t kFixedTimersAboveBaud = 19200;
constexpr std::uint32_t RTU_Character_Times_us(std::uint32_t tenths, std::uint32_t baud, RTU_Parity parity) {
    return static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(tenths) * RTU_Bits_Per_Character(parity) * 100000U + baud - 1U) / baud);
}
constexpr std::uint32_t RTU_T15_us(std::uint32_t baud, RTU_Parity parity) {
    return baud > kFixedTimersAboveBaud ? 750U : RTU_Character_Times_us(15, baud, parity);
}
constexpr std::uint32_t RTU_T35_us(std::uint32_t baud, RTU_Parity parity) {
    return baud > kFixedTimersAboveBaud ? 1750U : RTU_Character_Times_us(35, baud, parity);
}
// 3.65 ms at the board's 9600 baud 8N1, 1.75 ms from 19200 baud up.
static_assert(RTU_T35_us(9600, RTU_Parity::None) == 3646);
static_assert(RTU_T35_us(115200, RTU_Parity::None) == 1750);

// The time length bytes take on the line, in whole milliseconds rounded up.
constexpr std::uint32_t RTU_Wire_ms(std::size_t length, std::uint32_t baud, RTU_Parity parity) {
    return static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(length) * RTU_Bits_Per_Character(parity) * 1000U + baud - 1U) / baud);
}
// The 8-byte request at 1200 baud: 67 ms before an answer can begin.
static_assert(RTU_Wire_ms(8, 1200, RTU_Parity::None) == 67);

// The transceiver's direction line, as the board drives it: the line calls
// drive(user, 0) before it sends and drive(user, 1) once the request has
// left; failure(user) is the board's account of a pin call that failed
// (nullptr: none), checked before each request, as a direction line that
// cannot be driven would leave the bus held or the answer unheard.
struct RTU_Direction {
    void (*drive)(void *user, std::uint8_t level) = nullptr;
    const char *(*failure)(void *user) = nullptr;
    void *user = nullptr;
};

// Who may answer a request.
enum class RTU_Responder : std::uint8_t {
    Addressed,  // only the device at the request's address
    Any,        // any device, from its own address: a query address that every sensor answers at
};

// One line: its settings, port and direction line, the waits it watches,
// and what it has seen of the bus. Set its fields only through the
// functions below.
struct RTU_Line {
    RTU_Settings settings{};
    RTU_Direction direction{};
    const WAIT_Context *waits = nullptr;  // nullptr: the run's (WAIT_Run)
    int fd = -1;                          // the open port, or -1
    int claim = -1;                       // the first open's file, held through every reopen; -1 before it
    int direction_level = -1;             // the level last driven: 0, 1, or -1 before the first
    // When the bus last carried a byte (the end of a request, the last byte
    // read), and how long it must then stay silent before the next request.
    std::int64_t last_activity_ms = 0;
    std::uint32_t quiet_ms = 0;
    // The speed and parity of the port's last open: a reopen at the same
    // goes on hearing the bus as before it.
    std::uint32_t open_baud = 0;
    RTU_Parity open_parity = RTU_Parity::None;
};

// The process's default line.
RTU_Line &RTU_Default_Line(void);

// The settings of the next open and of every exchange from now on.
void RTU_Configure(RTU_Line &line, const RTU_Settings &settings);
void RTU_Configure(const RTU_Settings &settings);
const RTU_Settings &RTU_Current_Settings(void);
// The direction line of the line's exchanges and of its close.
void RTU_Set_Direction(RTU_Line &line, const RTU_Direction &direction);

// The time a request of length bytes takes on the line at the configured
// speed, with one character more of guard for the UART's shift register and
// the transceiver's switching, in whole milliseconds rounded up.
std::uint32_t RTU_Turnaround_ms(const RTU_Line &line, std::size_t length);
std::uint32_t RTU_Turnaround_ms(std::size_t length);
// The silence the bus must keep between two frames, t3.5, in whole
// milliseconds: rounded up, and one more for the millisecond clock's
// granularity, so that the silence seen is never shorter than the rule's.
std::uint32_t RTU_Frame_Gap_ms(const RTU_Line &line);

struct RTU_Answer {
    RTU_Status status = RTU_Status::Ok;
    std::size_t length = 0;           // the bytes received
    std::uint8_t exception_code = 0;  // Exception: the code the slave sent
    int error = 0;                    // PortLost: the errno, or 0 with lost set
    const char *lost = nullptr;       // PortLost without errno: "the line hung up", ...
};

// One exchange on the line:
// 1. Waits until the bus has been silent for t3.5 (after a failed attempt:
//    its recovery, see below), reading and dropping whatever comes meanwhile;
//    a bus that is not silent within the response time-out after that is
//    LineBusy.
// 2. Sends the request in one write, the direction line low until the
//    request has left: drained from the UART and the turnaround passed, or,
//    without a direction line, the request's wire time since the write;
//    bytes that came within that wire time are no answer to it: LineBusy.
// 3. Reads one frame into answer, whose size is the length of a regular
//    answer (an exception response ends the frame at five bytes): its first
//    byte within the response time-out counted from the request's end on the
//    wire, each next one within the inter-byte time-out.
// Ok only for a frame that passes every check: its CRC, the address asked
// (with RTU_Responder::Any, any address), the function sent, and for
// function 0x03 the byte count of the registers asked, for 0x06 the request
// echoed. After a failed attempt the bus must stay silent before the next
// request for the recovery: kLateAnswerGuardTimeouts response time-outs
// after a time-out, the inter-byte time-out after a frame that failed.
// Leaves the direction line high. Needs the port open (RTU_Open).
RTU_Answer RTU_Exchange(RTU_Line &line, std::span<const std::uint8_t> request, std::span<std::uint8_t> answer,
                        RTU_Responder responder);
RTU_Answer RTU_Exchange(std::span<const std::uint8_t> request, std::span<std::uint8_t> answer, RTU_Responder responder);

// Opens the device at the configured speed and parity into line.fd, raw,
// and makes it this process's alone (an exclusive flock held through every
// reopen, and TIOCEXCL). The first open of a run first looks for another
// program that has the port open. Returns 0; or 1 with *why set to the
// reason, in the user's words, in static storage ("in use by another
// program (mbpoll, PID 1234)", "not a terminal", "the line did not take
// 9600 baud", ...), nothing left open but the claim of an earlier open.
int RTU_Open(RTU_Line &line, const char *device, const char **why);
// Whether the port is open.
bool RTU_Is_Open(const RTU_Line &line);
bool RTU_Is_Open(void);
// The end of the line's use: drives the direction line high (receive)
// unless it was last driven high, then, if the port is open, flushes it,
// clears its exclusive mode and closes it, and gives up the claim.
void RTU_Close(RTU_Line &line);
// Closes the port for a reopen: its exclusive mode cleared, the claim kept.
void RTU_Close_For_Reopen(RTU_Line &line);

#endif
