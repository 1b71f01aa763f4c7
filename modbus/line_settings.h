// The line's character format and speed as the port's driver holds them.
#ifndef KLX74B_HAL_LINE_SETTINGS_H
#define KLX74B_HAL_LINE_SETTINGS_H

#include <termios.h>

#include "modbus_rtu.h"

// The character format's flags for the parity, set in t on top of raw 8N1:
// PARENB (and PARODD for odd) with input parity checking (INPCK), or
// neither; one stop bit in every case.
void DEV_Line_Set_Parity(termios *t, RTU_Parity parity);

// Sets the parity on the open port, on top of the board library's 8N1.
// What the driver took is for DEV_Line_Verdict to tell.
void DEV_Line_Apply_Parity(int fd, RTU_Parity parity);

// nullptr when the descriptor is a terminal at baud (where the speed is a
// standard one), raw, eight data bits with the parity and one stop bit, no
// byte changed or taken on the way; else the reason, in the user's words
// ("not a terminal", "the line did not take 19200 baud", "the line did not
// take raw 8E1"), in static storage. A pseudo-terminal, which carries no
// character format, is not judged by its parity.
const char *DEV_Line_Verdict(int fd, std::uint32_t baud, RTU_Parity parity);

#endif
