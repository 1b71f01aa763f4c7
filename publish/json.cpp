/*
 * Builds the result, error and state objects straight in the caller's buffer and returns their
 * length, or 0 when one cannot be whole. A state message is made from the text of a finished
 * result object, so that is formatted first, and the empty string of a failed result gives 0 here
 * too. An error object instead cuts its message and keeps its frame complete.
 */
#include "json.h"

#include <cstdio>
#include <cstring>

namespace {

// snprintf's result as a length: 0 when the text did not fit.
std::size_t fitted(int length, char *out, std::size_t size) {
    // snprintf returns the length the whole text needs, so a length equal to size is already a cut
    // text. Clearing out[0] needs a size of at least 1, which callers check first.
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(length);
}

}  // namespace

char *PUBLISH_Format_Time(const timespec &time, char (&out)[kJsonTimeSize]) {
    std::tm utc{};
    gmtime_r(&time.tv_sec, &utc);
    // Each field cut to its width, so the text always fits.
    const auto field = [](long value, unsigned modulus) { return static_cast<unsigned>(value) % modulus; };
    std::snprintf(out, sizeof out, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", field(utc.tm_year + 1900L, 10000),
                  field(utc.tm_mon + 1L, 100), field(utc.tm_mday, 100), field(utc.tm_hour, 100), field(utc.tm_min, 100),
                  field(utc.tm_sec, 100), field(time.tv_nsec / 1000000L, 1000));
    return out;
}

std::size_t PUBLISH_Json_Result(const PUBLISH_Result &result, char *out, std::size_t size) {
    if (size == 0) return 0;
    char time[kJsonTimeSize];
    int length = std::snprintf(out, size, "{\"time\":\"%s\",\"address\":%u", PUBLISH_Format_Time(result.time, time),
                               static_cast<unsigned>(result.address));
    // Each member after the last one that fitted; one that does not fit
    // makes the whole too long.
    const auto room = [&] { return length >= 0 && static_cast<std::size_t>(length) < size; };
    // A piece that is cut still adds its full length: with size 60, a head of 46 and a reading of
    // 33 make 79. room() then stays false, so out + length is not used past the buffer, and
    // fitted() empties the text.
    if (result.has_reading && room())
        length +=
            std::snprintf(out + length, size - static_cast<std::size_t>(length), ",\"raw\":%u,\"pressure_mpa\":%.5f",
                          static_cast<unsigned>(result.raw), static_cast<double>(result.pressure_mpa));
    if (result.new_address >= 0 && room())
        length += std::snprintf(out + length, size - static_cast<std::size_t>(length), ",\"new_address\":%d",
                                result.new_address);
    if (room()) length += std::snprintf(out + length, size - static_cast<std::size_t>(length), "}");
    return fitted(length, out, size);
}

std::size_t PUBLISH_Json_Error(const timespec &time, int address, const char *message, char *out, std::size_t size) {
    if (size == 0) return 0;
    char stamp[kJsonTimeSize];
    const int head = address >= 0
                         ? std::snprintf(out, size, "{\"time\":\"%s\",\"address\":%d,\"error\":\"",
                                         PUBLISH_Format_Time(time, stamp), address)
                         : std::snprintf(out, size, "{\"time\":\"%s\",\"error\":\"", PUBLISH_Format_Time(time, stamp));
    constexpr std::size_t kClosing = 3;  // "} and the NUL
    if (fitted(head, out, size) == 0 || static_cast<std::size_t>(head) + kClosing > size) {
        out[0] = '\0';
        return 0;
    }
    std::size_t at = static_cast<std::size_t>(head);
    for (const char *p = message; *p != '\0' && *p != '\n'; ++p) {
        const bool escaped = *p == '"' || *p == '\\';
        // An escape and its character go in together or not at all, as a lone backslash would
        // escape the closing quote. At 44 of 48 bytes a plain character still fits, a quote does
        // not.
        if (at + (escaped ? 2 : 1) + kClosing > size) break;
        if (escaped) out[at++] = '\\';
        out[at++] = *p;
    }
    out[at++] = '"';
    out[at++] = '}';
    out[at] = '\0';
    return at;
}

std::size_t PUBLISH_Json_State(const char *result_object, float pressure_mpa, char *out, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t length = std::strlen(result_object);
    if (length < 2 || result_object[0] != '{' || result_object[length - 1] != '}') {
        out[0] = '\0';
        return 0;
    }
    // The precision leaves out the object's closing brace, and the format adds it again after the
    // new member. The text is read while out is written, so the two buffers must not overlap.
    const int n = std::snprintf(out, size, "%.*s,\"pressure_kpa\":%.2f}", static_cast<int>(length - 1), result_object,
                                static_cast<double>(pressure_mpa) * 1000.0);
    return fitted(n, out, size);
}
