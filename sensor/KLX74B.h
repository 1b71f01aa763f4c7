// The KLX74B pressure transmitter on the RS485 line, spoken to in Modbus RTU.
//
// Each operation sends its request and repeats it, for as long as it takes,
// until a valid answer arrives (for the address write: its echo, or a look
// that finds the sensor no longer at the old address), or for a bounded read
// until its last attempt, with
// the operation's own failure action between attempts. The line
// (modbus_rtu.h) checks each answer, drives the direction line and watches
// the stop and the run's deadline: an operation also ends when one of those
// comes, or when the port is lost, and says which. They need the board
// brought up and the serial port open, use fixed storage of their own and
// leave TXDEN_1 at 1 (receiving) when they return. Kept between calls: only
// where the notices go (the sink and its context) and whether the sensor has
// been reported silent.
#ifndef KLX74B_SENSOR_KLX74B_H
#define KLX74B_SENSOR_KLX74B_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "DEV_Config.h"
#include "modbus_rtu.h"

// The bus address the sensor is asked at whatever its own address is.
inline constexpr UBYTE kKLX74BQueryAddress = 0xFF;
// Modbus's broadcast address, which every device on the bus obeys.
inline constexpr UBYTE kBroadcastAddress = 0x00;

// What an operation came to: status Ok with its result, or the end that cut
// it short (Stopped, Expired, or PortLost with the line's account of why).
using KLX74B_Outcome = RTU_Answer;

// The sensor's bus address: the low byte of register 0x000F, read at 0xFF.
// An answer of 0, the broadcast address, is no address: it is told
// (AddressZero) and asked again after the pause, as a failed answer is.
KLX74B_Outcome KLX74B_Ask_Address(UBYTE *address);

// The raw pressure count of the sensor at addr: register 0x0000, unsigned,
// one count 0.00125 MPa. A failed answer is asked again at once, for ever
// where attempts is 0; else after attempts failed attempts in a row the
// outcome is the last one's failure (RTU_Is_Failed_Attempt), so that the
// caller can look for the sensor elsewhere.
KLX74B_Outcome KLX74B_Read_Pressure(UBYTE addr, UWORD *raw, unsigned attempts = 0);

// Looks for the sensor at the given addresses and nowhere else (never at
// 0xFF, which every device on a shared bus may answer): register 0x000F read
// once at each in turn, and after a round where none answered, the 1000 ms
// pause and the round again, until a valid answer (*found: the address that
// gave it) or an end: the stop and the run's deadline bound the search.
KLX74B_Outcome KLX74B_Find_At(std::span<const UBYTE> addresses, UBYTE *found);

// Where a failed address write looks for the sensor before it writes again.
enum class KLX74B_Search : std::uint8_t {
    Query,      // the address query at 0xFF: the sensor's own address, wherever it is
    OldAndNew,  // KLX74B_Find_At the new address, then the old: nothing sent to 0xFF
};

// Writes new_addr into register 0x000F of the sensor at addr; *echoed is the
// low byte of the value the sensor echoes, whatever it is. After each failed
// attempt (the WriteFailed notice and the 1000 ms pause) it looks for the
// sensor as search says, so that no write goes out while the sensor's address
// is unknown: found at new_addr (the write was taken, only its echo lost) it
// ends with new_addr; at addr it sends the write again; at any other address
// (the query's answer) it ends with that address. Never writes to the
// broadcast address: an addr of 0 ends it at once with Mismatch.
KLX74B_Outcome KLX74B_Write_Address(UBYTE addr, UBYTE new_addr, UBYTE *echoed,
                                    KLX74B_Search search = KLX74B_Search::Query);

// The pressure in MPa of a raw count: 0.00125 MPa a count, rounded once to
// single precision (exactly raw / 800 in single precision).
float KLX74B_pressure_of(UWORD raw);

// The pressure of a raw count in MPa with five decimals, as printf's "%.5f"
// prints KLX74B_pressure_of(raw) (the same characters for every count: a
// count is 125 in the fifth decimal, and single precision is closer than
// half of one), made with integer arithmetic alone, for the cycle's console
// line. Writes at most kPressureTextLength characters into out, no NUL;
// returns how many.
inline constexpr std::size_t kPressureTextLength = 8;  // "81.91875"
std::size_t KLX74B_pressure_text(UWORD raw, char *out);

// The operations as the measuring loop first had them: each returns only
// with a result (0 when a stop, the deadline or a lost port cut it short).
UBYTE KLX74B_get_addr(void);
float KLX74B_get_pressure(UBYTE addr);
UWORD KLX74B_get_raw_pressure(UBYTE addr);
UBYTE KLX74B_set_addr(UBYTE addr, UBYTE new_addr);

// What the operations tell besides their results, as it happens.
enum class KLX74B_Notice {
    WriteFailed,    // an address write got no valid echo
    Silent,         // a request got no byte back within the response time-out
    AnswersAgain,   // the first answer back after Silent
    AttemptFailed,  // one attempt failed (KLX74B_Event::status says how)
    AddressZero,    // the address query was answered with 0
};

struct KLX74B_Event {
    KLX74B_Notice notice;
    RTU_Status status = RTU_Status::Ok;  // AttemptFailed: the failure
    UBYTE exception_code = 0;            // AttemptFailed with Exception: the code
    UBYTE asked = 0;                     // the address the request went to
};

// Where the notices go: a function of the caller's, handed down with the
// caller's context (passed back to it as it is, with each event), so that
// this layer never calls up and keeps nothing of the caller's. It runs on the
// measuring path, inside an operation, so it must not block for long or call
// the operations. A sink of nullptr restores the default,
// KLX74B_print_notice; the context must outlive the sink's use.
using KLX74B_Notice_Sink = void (*)(void *context, const KLX74B_Event &event);
void KLX74B_set_notice_sink(KLX74B_Notice_Sink sink, void *context = nullptr);

// The default handling: WriteFailed prints the console line "set addr error\r"
// on standard output; Silent prints one line on standard error that names the
// serial device (UART_Device) and what to check, AnswersAgain one that says the
// sensor answers again; the others print nothing. Silent is told once, at the
// first unanswered request, and again only after AnswersAgain.
void KLX74B_print_notice(const KLX74B_Event &event);

#endif
