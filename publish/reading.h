// What the publishing outputs (the MQTT client and the Prometheus text file)
// are handed after each cycle: one good reading and the line's failure
// counts. Plain values, no heap: the measuring path fills them.
#ifndef KLX74B_PUBLISH_READING_H
#define KLX74B_PUBLISH_READING_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "dev_types.h"

// One good reading of the sensor.
struct PUBLISH_Reading {
    UBYTE address = 0;          // the bus address that answered
    UWORD raw = 0;              // register 0x0000 as the sensor sent it
    float pressure_mpa = 0.0F;  // the raw count converted by the sensor layer
    timespec time{};            // CLOCK_REALTIME when the answer came
};

// Failed attempts on the line since the start, by kind. Counters: they only
// grow while the program runs.
struct PUBLISH_Failures {
    std::uint64_t timeouts = 0;    // no answer, or one cut off, within the time-outs
    std::uint64_t crc = 0;         // an answer whose CRC did not match
    std::uint64_t exceptions = 0;  // an exception response (function | 0x80)
    std::uint64_t foreign = 0;     // an answer of another address or function
};

// Room for one state object with its time and all members, and its NUL.
inline constexpr std::size_t kStateJsonSize = 128;

// Formats the reading as the JSON object that --json prints for it, with the
// pressure in kPa added (Home Assistant has no MPa among its pressure units):
// {"time":"2026-12-26T09:00:00.000Z","address":1,"raw":800,
//  "pressure_mpa":1.00000,"pressure_kpa":1000.00}
// without a line end. One count is 0.00125 MPa, 1.25 kPa: five and two
// decimals show every value exactly. Returns the length written, without
// the NUL; 0 when size is too small (out is then an empty string).
std::size_t PUBLISH_Format_State(const PUBLISH_Reading &reading, char *out, std::size_t size);

// The reading's time as --json writes it, "2026-12-26T09:00:00.000Z" (UTC,
// milliseconds), with its NUL: 25 bytes. Returns out.
inline constexpr std::size_t kJsonTimeSize = 25;
char *PUBLISH_Format_Time(const timespec &time, char (&out)[kJsonTimeSize]);

#endif
