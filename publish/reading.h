// What the publishing outputs (the MQTT client and the Prometheus text file)
// are handed after each cycle: one good reading and the line's failure
// counts. Plain values, no heap: the measuring path fills them.
#ifndef KLX74B_PUBLISH_READING_H
#define KLX74B_PUBLISH_READING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "dev_types.h"
#include "json.h"

// One good reading of the sensor.
struct PUBLISH_Reading {
    UBYTE address = 0;          // the bus address that answered
    UWORD raw = 0;              // register 0x0000 as the sensor sent it
    float pressure_mpa = 0.0F;  // the raw count converted by the sensor layer
    timespec time{};            // CLOCK_REALTIME when the answer came
    // The cycle's result as --json writes it (PUBLISH_Json_Result), made
    // once by the measuring path; the MQTT state message is this object.
    std::array<char, kResultJsonSize> json{};
};

// Failed attempts on the line since the start, by kind. Counters: they only
// grow while the program runs.
struct PUBLISH_Failures {
    std::uint64_t timeouts = 0;    // no answer, or one cut off, within the time-outs
    std::uint64_t crc = 0;         // an answer whose CRC did not match
    std::uint64_t exceptions = 0;  // an exception response (function | 0x80)
    std::uint64_t foreign = 0;     // an answer of another address or function
};

#endif
