// The standard bit rates of Linux's terminal interface and their speed
// constants, 50 to 230400 baud: the speeds a serial port on this board is
// opened at. Header-only and usable in constant expressions; the project's own
// board library and the direct serial driver both look speeds up here.
#ifndef KLX74B_BOARD_TERMIOS_SPEEDS_H
#define KLX74B_BOARD_TERMIOS_SPEEDS_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <termios.h>

struct TermiosSpeed {
    std::uint32_t bit_rate;
    speed_t speed;
};

inline constexpr std::array<TermiosSpeed, 18> kTermiosSpeeds = {{
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
}};

// The speed constant of bit_rate, or nothing for a rate not in the table.
constexpr std::optional<speed_t> termios_speed(std::uint32_t bit_rate) {
    const auto *entry =
        std::ranges::find_if(kTermiosSpeeds, [bit_rate](const TermiosSpeed &e) { return e.bit_rate == bit_rate; });
    if (entry == kTermiosSpeeds.end()) return std::nullopt;
    return entry->speed;
}

static_assert(termios_speed(9600) == B9600 && termios_speed(230400) == B230400 && !termios_speed(460800));

#endif
