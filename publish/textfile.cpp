#include "textfile.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Readable by the collector's user, written only by the program's.
constexpr mode_t kTextfileMode = 0644;
// U+FFFD, the replacement character: the exposition format is UTF-8, and a
// device path need not be.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Output to the temporary file through a fixed buffer: whole writes, and the
// first failure kept.
class Sink {
public:
    explicit Sink(int fd) : fd_(fd) {}
    void put(char c) {
        if (used_ == buffer_.size()) flush();
        buffer_[used_++] = c;
    }
    void put(const char *text) {
        while (*text != '\0') put(*text++);
    }
    template <typename... Values>
    void format(const char *format, Values... values) {
        char text[64];
        std::snprintf(text, sizeof text, format, values...);
        put(text);
    }
    // The exposition format's label value: backslash, double quote and line
    // feed escaped, every byte that is not part of valid UTF-8 replaced.
    void label_value(const char *value) {
        const auto *p = reinterpret_cast<const unsigned char *>(value);
        while (*p != 0) {
            const std::size_t length = utf8_length(p);
            if (length == 0) {
                put(kReplacement);
                ++p;
                continue;
            }
            if (*p == '\\' || *p == '"') put('\\');
            if (*p == '\n') {
                put("\\n");
            } else {
                for (std::size_t i = 0; i < length; ++i) put(static_cast<char>(p[i]));
            }
            p += length;
        }
    }
    // Writes what is buffered; returns 0 or the first errno.
    int flush() {
        std::size_t done = 0;
        while (error_ == 0 && done < used_) {
            const ssize_t n = write(fd_, buffer_.data() + done, used_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                error_ = n < 0 ? errno : EIO;
            else
                done += static_cast<std::size_t>(n);
        }
        used_ = 0;
        return error_;
    }

private:
    // The length of the valid UTF-8 sequence at p (1 to 4), or 0.
    static std::size_t utf8_length(const unsigned char *p) {
        const unsigned char c = p[0];
        if (c < 0x80) return 1;
        std::size_t length = 0;
        unsigned lowest_second = 0x80, highest_second = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) lowest_second = 0xA0;   // no overlong form
            if (c == 0xED) highest_second = 0x9F;  // no surrogate
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) lowest_second = 0x90;
            if (c == 0xF4) highest_second = 0x8F;  // nothing above U+10FFFF
        } else {
            return 0;
        }
        if (p[1] < lowest_second || p[1] > highest_second) return 0;
        for (std::size_t i = 2; i < length; ++i)
            if ((p[i] & 0xC0) != 0x80) return 0;
        return length;
    }

    int fd_;
    std::array<char, 1024> buffer_{};
    std::size_t used_ = 0;
    int error_ = 0;
};

struct Labels {
    const char *device;
    const PUBLISH_Reading *last;
};

void put_labels(Sink &out, const Labels &labels, const char *kind = nullptr) {
    out.put("{device=\"");
    out.label_value(labels.device);
    out.put('"');
    if (labels.last != nullptr) out.format(",address=\"%u\"", static_cast<unsigned>(labels.last->address));
    if (kind != nullptr) out.format(",kind=\"%s\"", kind);
    out.put('}');
}

void put_header(Sink &out, const char *name, const char *type, const char *help) {
    out.format("# HELP %s ", name);
    out.put(help);
    out.format("\n# TYPE %s %s\n", name, type);
}

void put_gauge(Sink &out, const Labels &labels, const char *name, const char *help, const char *value) {
    put_header(out, name, "gauge", help);
    out.put(name);
    put_labels(out, labels);
    out.format(" %s\n", value);
}

void put_metrics(Sink &out, const Labels &labels, const PUBLISH_Failures &failures) {
    if (const PUBLISH_Reading *last = labels.last; last != nullptr) {
        char value[32];
        // In whole pascals from the five decimals of MPa that --json shows:
        // one count is 1250 Pa, and the float's error stays far below 10 Pa.
        const double tens = static_cast<double>(last->pressure_mpa) * 1e5;
        auto rounded = static_cast<long long>(tens);
        if (tens - static_cast<double>(rounded) >= 0.5) ++rounded;
        const long long pascals = rounded * 10;
        std::snprintf(value, sizeof value, "%lld", pascals);
        put_gauge(out, labels, "klx74b_pressure_pascals", "Pressure of the last good reading.", value);
        std::snprintf(value, sizeof value, "%u", static_cast<unsigned>(last->raw));
        put_gauge(out, labels, "klx74b_pressure_raw", "Raw count of the last good reading (register 0x0000).", value);
        std::snprintf(value, sizeof value, "%u", static_cast<unsigned>(last->address));
        put_gauge(out, labels, "klx74b_bus_address", "Bus address that gave the last good reading.", value);
        std::snprintf(value, sizeof value, "%lld.%03ld", static_cast<long long>(last->time.tv_sec),
                      last->time.tv_nsec / 1000000L);
        put_gauge(out, labels, "klx74b_last_reading_timestamp_seconds", "Unix time of the last good reading.", value);
    }
    constexpr const char *kFailed = "klx74b_failed_attempts_total";
    put_header(out, kFailed, "counter", "Failed attempts on the line since the start, by kind.");
    const struct {
        const char *kind;
        std::uint64_t count;
    } kinds[] = {{"timeout", failures.timeouts},
                 {"crc", failures.crc},
                 {"exception", failures.exceptions},
                 {"foreign_answer", failures.foreign}};
    for (const auto &k : kinds) {
        out.put(kFailed);
        put_labels(out, labels, k.kind);
        out.format(" %llu\n", static_cast<unsigned long long>(k.count));
    }
}

}  // namespace

int TEXTFILE_Write(const char *path, const char *device, const PUBLISH_Reading *last,
                   const PUBLISH_Failures &failures) {
    char temporary[PATH_MAX];
    const int length = std::snprintf(temporary, sizeof temporary, "%s%s", path, kTextfileTemporarySuffix);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof temporary) return ENAMETOOLONG;
    // O_NOFOLLOW: a link planted at the temporary name is not written through.
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kTextfileMode);
    if (fd < 0) return errno;
    Sink out(fd);
    put_metrics(out, {device, last}, failures);
    int error = out.flush();
    if (error == 0 && fchmod(fd, kTextfileMode) != 0) error = errno;
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary, path) != 0) error = errno;
    if (error != 0) unlink(temporary);
    return error;
}
