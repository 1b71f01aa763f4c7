/*
 * Writes log entries to standard error: frame turns bytes into text and passes it to line, which
 * stamps the time and is where quiet_ is checked.
 */
#include "log.h"

#include <cstdio>
#include <ctime>

namespace sim {

void Log::line(const char *what, const std::string &text) const {
    if (quiet_) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::fprintf(stderr, "%02d:%02d:%02d.%03ld %s %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                 now.tv_nsec / 1000000L, what, text.c_str());
}

void Log::frame(const char *what, const Bytes &bytes, const std::string &note) const {
    std::string text;
    // Room for a blank, two hex digits and the terminating null.
    char hex[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", bytes[i]);
        text += hex;
    }
    if (!note.empty()) text += "  (" + note + ")";
    line(what, text);
}

}  // namespace sim
