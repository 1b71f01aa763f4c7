// The RS485 line as a Modbus RTU master drives it: the port's open and
// close, the direction line around each request, the request written whole
// and the answer read as one frame within its time-outs, and the answer
// checked against the request as the serial line protocol asks a master to.
//
// Every wait here (for an answer, the turnaround, a pause) also watches the
// stop descriptor and the run's deadline that the caller hands down, and
// ends early with Stopped or Expired. Nothing here prints or ends the
// process: each call returns what happened, and the caller decides.
//
// One line per process, used from one thread. The port's descriptor is the
// device layer's UART_fd, the direction line its TXDEN_1.
#ifndef KLX74B_HAL_MODBUS_RTU_H
#define KLX74B_HAL_MODBUS_RTU_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "DEV_Config.h"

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

// The modem-side parity; eight data bits and one stop bit in every case.
enum class RTU_Parity : std::uint8_t { None, Even, Odd };

// The response time-out: how long the first byte of an answer may take.
// 1000 ms is what mbpoll waits (libmodbus waits 500 ms); the KLX74B answers
// within a few milliseconds.
inline constexpr UDOUBLE kResponseTimeoutMs = 1000;
// The inter-byte time-out: how long the next byte of an answer may take once
// one has come. A UART delivers a frame's bytes 1.04 ms apart at 9600 baud,
// but a USB adapter hands them over in bursts up to its latency timer apart
// (16 ms on FTDI chips) and a loaded Pi may run the program late by tens of
// milliseconds: 100 ms is well beyond both and still ends a cut frame fast.
inline constexpr UDOUBLE kByteTimeoutMs = 100;

struct RTU_Settings {
    UDOUBLE baud = kLineBaud;
    RTU_Parity parity = RTU_Parity::None;
    bool drive_direction = true;  // TXDEN_1 low while the request is sent, high to receive
    UDOUBLE response_timeout_ms = kResponseTimeoutMs;
    UDOUBLE byte_timeout_ms = kByteTimeoutMs;
};

// The settings of the next open and of every exchange from now on.
void RTU_Configure(const RTU_Settings &settings);
const RTU_Settings &RTU_Current_Settings(void);

// The descriptor that becomes readable when the program is to stop (the
// application's self-pipe); -1 for none. It is watched, never read here.
void RTU_Watch_Stop(int fd);
// The run's deadline on PORT_Now_ms's clock; 0 for none.
void RTU_Set_Deadline(std::int64_t at_ms);
std::int64_t RTU_Deadline(void);

// Waits ms milliseconds: Ok, or Stopped or Expired as soon as that comes.
RTU_Status RTU_Pause(UDOUBLE ms);

// Waits for nothing but the stop or the deadline: Stopped or Expired.
RTU_Status RTU_Wait_For_End(void);

// Waits until fd takes output (POLLOUT), watching the stop and the
// deadline: Ok, Stopped or Expired; Ok too when fd is in error, for the
// write to tell.
RTU_Status RTU_Wait_Writable(int fd);

// The time a request of length bytes takes on the line at the configured
// speed, with one character more of guard for the UART's shift register and
// the transceiver's switching, in whole milliseconds rounded up.
UDOUBLE RTU_Turnaround_ms(std::size_t length);

struct RTU_Answer {
    RTU_Status status = RTU_Status::Ok;
    std::size_t length = 0;      // the bytes received
    UBYTE exception_code = 0;    // Exception: the code the slave sent
    int error = 0;               // PortLost: the errno, or 0 with lost set
    const char *lost = nullptr;  // PortLost without errno: "the line hung up", ...
};

// One exchange: discards what is pending on the input, sends the request in
// one write (TXDEN_1 low until it has left the UART and the turnaround has
// passed), then reads one frame into answer, whose size is the length of a
// regular answer; an exception response ends the frame at five bytes. The
// first byte must come within the response time-out, each next one within
// the inter-byte time-out. Ok only for a frame that passes every check:
// its CRC, the address asked (any address answers a request to 0xFF, the
// sensor's own query address), the function sent, and for function 0x03
// the byte count of the registers asked, for 0x06 the request echoed.
// Leaves TXDEN_1 high. Needs the port open (RTU_Open).
RTU_Answer RTU_Exchange(std::span<const UBYTE> request, std::span<UBYTE> answer);

// Opens the device at the configured speed and parity into UART_fd, raw,
// and makes it this process's alone (an exclusive flock held through every
// reopen, and TIOCEXCL). The first open of a run first looks for another
// program that has the port open. Returns 0; or 1 with *why set to the
// reason, in the user's words, in static storage ("in use by another
// program (mbpoll, PID 1234)", "not a terminal", "the line did not take
// 9600 baud", ...), nothing left open but the claim of an earlier open.
int RTU_Open(const char *device, const char **why);
// Whether the port is open.
bool RTU_Is_Open(void);
// The end of the line's use: drives TXDEN_1 high (receive) once the
// platform check has assigned it and unless it was last written high, then,
// if the port is open, flushes it,
// clears its exclusive mode and closes it, and gives up the claim.
void RTU_Close(void);
// Closes the port for a reopen: its exclusive mode cleared, the claim kept.
void RTU_Close_For_Reopen(void);

#endif
