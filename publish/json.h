// The JSON objects the program writes: --json's lines and the MQTT state
// message, from one formatter, so that the two say the same of a reading.
//
//   {"time":"2026-12-26T09:00:00.000Z","address":1,"raw":800,"pressure_mpa":1.00000,"new_address":2}
//   {"time":"2026-12-26T09:00:00.000Z","address":0,"error":"..."}
//
// Plain buffers, no heap: the measuring path formats them.
#ifndef KLX74B_PUBLISH_JSON_H
#define KLX74B_PUBLISH_JSON_H

#include <cstddef>
#include <ctime>

#include "dev_types.h"

// A cycle's result as --json reports it.
struct PUBLISH_Result {
    timespec time{};           // CLOCK_REALTIME when the result was made
    UBYTE address = 0;         // the bus address worked at
    bool has_reading = false;  // raw and pressure_mpa hold a reading
    UWORD raw = 0;             // register 0x0000 as the sensor sent it
    float pressure_mpa = 0.0F;
    int new_address = -1;  // the address the write left the sensor at; -1: no write
};

// Room for the longest result object and its NUL (address and new address
// of three digits, a raw count of five, a pressure of 81.91875 MPa).
inline constexpr std::size_t kResultJsonSize = 112;
// ... and for the state message, the result with "pressure_kpa" added.
inline constexpr std::size_t kStateJsonSize = kResultJsonSize + 32;

// The result's object, without a line end. One count is 0.00125 MPa: five
// decimals show every value exactly. Returns the length, without the NUL;
// 0 when size is too small (out is then an empty string).
std::size_t PUBLISH_Json_Result(const PUBLISH_Result &result, char *out, std::size_t size);

// An error object: the time, the address when address >= 0, and the
// message (its first line, '"' and '\\' escaped, cut to fit). Returns the
// length, without the NUL; 0 when size cannot hold the object's frame.
std::size_t PUBLISH_Json_Error(const timespec &time, int address, const char *message, char *out, std::size_t size);

// The MQTT state message: a result object (from PUBLISH_Json_Result) with
// the pressure in kPa as its last member (Home Assistant has no MPa among
// its pressure units); 1.25 kPa a count, two decimals. Returns the length,
// without the NUL; 0 when the object is no object or size is too small.
std::size_t PUBLISH_Json_State(const char *result_object, float pressure_mpa, char *out, std::size_t size);

// The time as the objects write it, "2026-12-26T09:00:00.000Z" (UTC,
// milliseconds), with its NUL: 25 bytes. Returns out.
inline constexpr std::size_t kJsonTimeSize = 25;
char *PUBLISH_Format_Time(const timespec &time, char (&out)[kJsonTimeSize]);

#endif
