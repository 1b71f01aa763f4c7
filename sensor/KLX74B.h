// The KLX74B pressure transmitter on the RS485 line, spoken to in Modbus RTU.
//
// Each operation sends its request and repeats it, for as long as it takes,
// until an answer with a matching CRC arrives (for the address write: its
// echo, or an address query that finds the sensor no longer at the old
// address); none reports a failure. They need the board brought up and the serial port open
// (DEV_ModuleInit and DEV_UART_Init), use fixed storage of their own and leave
// TXDEN_1 at 1 (receiving) when they return. Kept between calls: only where
// the notices go and whether the sensor has been reported silent (see
// KLX74B_Notice).
#ifndef KLX74B_SENSOR_KLX74B_H
#define KLX74B_SENSOR_KLX74B_H

#include "DEV_Config.h"

// The sensor's bus address: the low byte of register 0x000F, read at the
// address 0xFF that the sensor answers whatever its own address is.
UBYTE KLX74B_get_addr(void);

// The pressure in MPa of the sensor at addr: register 0x0000, an unsigned
// count of 0.00125 MPa, so 0 to 81.91875 MPa.
float KLX74B_get_pressure(UBYTE addr);

// The raw pressure count of the sensor at addr: register 0x0000, unsigned.
UWORD KLX74B_get_raw_pressure(UBYTE addr);

// The pressure in MPa of a raw count: 0.00125 MPa a count, rounded once to
// single precision (exactly raw / 800 in single precision).
float KLX74B_pressure_of(UWORD raw);

// Writes new_addr into register 0x000F of the sensor at addr and returns the
// low byte of the value the sensor echoes, whatever it is. After each failed
// attempt (the WriteFailed notice and the 1000 ms pause) it asks where the
// sensor is with the address query at 0xFF, repeated after the same pause
// until one answer's CRC matches, so that no write goes out while the
// sensor's address is unknown. An answer of new_addr (the write was taken,
// only its echo lost) returns new_addr; an answer of addr sends the write
// again; any other address is returned as it is: the sensor is there, and a
// write to addr would reach nobody.
UBYTE KLX74B_set_addr(UBYTE addr, UBYTE new_addr);

// What the operations tell besides their results, as it happens.
enum class KLX74B_Notice {
    WriteFailed,   // an address write got no valid echo
    Silent,        // a request got no byte back within the serial read time-out
    AnswersAgain,  // the first byte back after Silent
};

// Where the notices go: a function of the caller's, handed down, so that this
// layer never calls up. It runs on the measuring path, inside an operation,
// so it must not block for long or call the operations. nullptr restores the
// default, KLX74B_print_notice.
using KLX74B_Notice_Sink = void (*)(KLX74B_Notice notice);
void KLX74B_set_notice_sink(KLX74B_Notice_Sink sink);

// The default handling: WriteFailed prints the console line "set addr error\r"
// on standard output; Silent prints one line on standard error that names the
// serial device (UART_Device) and what to check, AnswersAgain one that says the
// sensor answers again. Silent is told once, at the first unanswered request,
// and again only after AnswersAgain.
void KLX74B_print_notice(KLX74B_Notice notice);

#endif
