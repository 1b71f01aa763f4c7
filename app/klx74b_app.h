// The program: start-up, the measuring cycle and the stop on a signal.
#ifndef KLX74B_APP_KLX74B_APP_H
#define KLX74B_APP_KLX74B_APP_H

#include "DEV_Config.h"
#include "options.h"

// The sensor's serial device on the RS485 board.
inline constexpr const char *kSensorDevice = "/dev/ttySC1";

// The program's whole run, as the options ask. Returns 1 when the standard
// descriptors, the board or the serial port cannot be brought up; a serial
// port that dies ends the process with status 1 (see the device layer).
// A stop signal ends the process through Handler with status 0, wherever it is.
// The measuring cycle never returns otherwise. --set-address returns 0 once
// the sensor is at the address, 1 when it reports another one after the
// write; --once returns 0 after its cycle; both return through the clean end
// (port flushed and closed, no stop line). --once ends the process with
// status 1 and one line on standard error when its cycle has not ended
// 5 s after the first request.
int APP_Main(const APP_Options &options = {});

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later can become one of them. Returns 0 when all three are
// open; 1 when /dev/null could not be opened in a gap.
int APP_Open_Standard_Descriptors(void);

// Whether standard output or standard error is the sensor's port itself
// (klx74b >/dev/ttySC1), where the console text would go onto the bus as if
// it were frames. Returns 0 when neither is; 1 when one is, after a line on
// standard error unless that is the port too.
int APP_Console_On_Port(void);

// The stop on SIGINT, SIGTERM and SIGHUP (kStopSignals): prints
// "\r\nHandler:Program stop\r" as far as standard output takes it within
// 500 ms, drives TXDEN_1 high, flushes and closes the port and ends the
// process with status 0, within a bounded time whatever standard output or
// error do. Uses async-signal-safe calls only; never returns.
void Handler(int signo);

// Installs Handler for each stop signal, the others held back while it runs,
// and unblocks them, whatever mask the program inherited. Also makes the
// timer that bounds the stop. Call before anything that a stop must undo.
void APP_Install_Stop(void);

// One measuring cycle: address, pressure, next address, each printed (with
// --read-only the write left out), then the 2000 ms pause. Needs the board up
// and the port open.
void APP_Cycle(const APP_Options &options = {});

// The cycle without its pause.
void APP_Measure(const APP_Options &options = {});

// The next bus address: one more, or 1 after anything above 252.
UBYTE APP_Next_Address(UBYTE current);

#endif
