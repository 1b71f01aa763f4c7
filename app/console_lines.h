// The cycle's console lines of a reading, "addr= N \r\n" and
// "pressure= P.PPPPPMpa\r\n", made without printf: they are written every
// cycle, and printf's formatting of a float is most of what the program's
// own code would spend on a reading.
#ifndef KLX74B_APP_CONSOLE_LINES_H
#define KLX74B_APP_CONSOLE_LINES_H

#include <array>
#include <cstddef>

#include "dev_types.h"

namespace app {

// Room for both lines and a NUL.
using ConsoleLines = std::array<char, 48>;

// Appends "addr= N \r\n" at lines[*at], N the address in decimal, and
// moves *at past it; the text stays NUL-terminated.
void append_address_line(ConsoleLines &lines, std::size_t *at, UBYTE address);

// Appends "pressure= P.PPPPPMpa\r\n" for the raw count (the text printf's
// "%.5f" gives of its pressure) at lines[*at], and moves *at past it; the
// text stays NUL-terminated.
void append_pressure_line(ConsoleLines &lines, std::size_t *at, UWORD raw);

}  // namespace app

#endif
