// The program: start-up, the measuring cycle and the end of the run.
#ifndef KLX74B_APP_KLX74B_APP_H
#define KLX74B_APP_KLX74B_APP_H

#include "DEV_Config.h"
#include "options.h"

// The sensor's serial device on the RS485 board.
inline constexpr const char *kSensorDevice = "/dev/ttySC1";

// The program's whole run, as the options ask; only this decides the exit
// status. Returns 1 when the standard descriptors, the board or the serial
// port cannot be brought up, or when the port is lost later. A stop signal
// (SIGINT, SIGTERM, SIGHUP) or a reader of standard output that goes away
// ends the run with the stop line and status 0; any other signal that ends
// a process by default ends it the same way but without the stop line, and
// by that signal. --once returns 0 once its cycle is done and printed (and
// with --mqtt its reading delivered to the broker, else 1), 1
// with one line on standard error when that takes more than 5 s from the
// start; --set-address returns 0 once the sensor is at the address, 1 when
// it reports another one or has not confirmed it within 30 s. Every end
// drives TXDEN_1 high and flushes, releases and closes the port.
int APP_Main(const APP_Options &options = {});

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later can become one of them. Returns 0 when all three are
// open; 1 when /dev/null could not be opened in a gap.
int APP_Open_Standard_Descriptors(void);

// Whether standard output or standard error is the sensor's port itself
// (klx74b >/dev/ttySC1), where the console text would go onto the bus as if
// it were frames. Returns 0 when neither is; 1 when one is, after a line on
// standard error unless that is the port too.
int APP_Console_On_Port(const char *device = kSensorDevice);

// The next bus address: one more, or 1 after anything above 252.
UBYTE APP_Next_Address(UBYTE current);

#endif
