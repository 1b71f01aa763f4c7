/*
 * Turns a reading into text for the publishing outputs: PUBLISH_Format_State builds the JSON
 * object and calls PUBLISH_Format_Time for its UTC time, each writing into a buffer its caller
 * provides.
 */
#include "reading.h"

#include <cstdio>

char *PUBLISH_Format_Time(const timespec &time, char (&out)[kJsonTimeSize]) {
    std::tm utc{};
    gmtime_r(&time.tv_sec, &utc);
    // Each field cut to its width, so the text always fits.
    const auto field = [](long value, unsigned modulus) { return static_cast<unsigned>(value) % modulus; };
    // tm_year counts from 1900 and tm_mon from 0. Nanoseconds are cut, not rounded: 999999999
    // gives 999.
    std::snprintf(out, sizeof out, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", field(utc.tm_year + 1900L, 10000),
                  field(utc.tm_mon + 1L, 100), field(utc.tm_mday, 100), field(utc.tm_hour, 100), field(utc.tm_min, 100),
                  field(utc.tm_sec, 100), field(time.tv_nsec / 1000000L, 1000));
    return out;
}

std::size_t PUBLISH_Format_State(const PUBLISH_Reading &reading, char *out, std::size_t size) {
    if (size == 0) return 0;
    char time[kJsonTimeSize];
    const double mpa = static_cast<double>(reading.pressure_mpa);
    const int length = std::snprintf(
        out, size, "{\"time\":\"%s\",\"address\":%u,\"raw\":%u,\"pressure_mpa\":%.5f,\"pressure_kpa\":%.2f}",
        PUBLISH_Format_Time(reading.time, time), static_cast<unsigned>(reading.address),
        static_cast<unsigned>(reading.raw), mpa, mpa * 1000.0);
    // snprintf returns the length it needed, so a result equal to size has already lost its last
    // character to the NUL.
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(length);
}
