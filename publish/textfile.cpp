#include "textfile.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Readable by the collector's user, written only by the program's.
constexpr mode_t kTextfileMode = 0644;
// Fresh names tried before the write gives up: a name is refused only when
// something is there already, which random names make next to impossible
// unless someone keeps planting files in the folder.
constexpr int kFreshNameAttempts = 4;
// What a fresh name adds to the path: '.', 16 hex digits, the suffix.
constexpr std::size_t kFreshSuffixLength = 1 + 16 + sizeof kTextfileTemporarySuffix - 1;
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

// One series' labels: the line's device, and a sensor's address where the
// bus has several.
struct Labels {
    const char *device;
    UBYTE address;  // 0: no address label
};

void put_labels(Sink &out, const Labels &labels, const char *kind = nullptr) {
    out.put("{device=\"");
    out.label_value(labels.device);
    out.put('"');
    if (labels.address != 0) out.format(",address=\"%u\"", static_cast<unsigned>(labels.address));
    if (kind != nullptr) out.format(",kind=\"%s\"", kind);
    out.put('}');
}

void put_header(Sink &out, const char *name, const char *type, const char *help) {
    out.format("# HELP %s ", name);
    out.put(help);
    out.format("\n# TYPE %s %s\n", name, type);
}

// A metric family: its header once, then one sample for each sensor that
// has a value (value returns false for one that has none).
template <typename Value>
void put_family(Sink &out, const char *device, std::span<const TEXTFILE_Series> series, const char *name,
                const char *type, const char *help, Value value) {
    bool any = false;
    char text[32];
    for (const TEXTFILE_Series &one : series) {
        if (!value(one, text, sizeof text)) continue;
        if (!any) put_header(out, name, type, help);
        any = true;
        out.put(name);
        put_labels(out, {device, one.address});
        out.format(" %s\n", text);
    }
}

// The pressure in whole pascals from the five decimals of MPa that --json
// shows: one count is 1250 Pa, and the float's error stays far below 10 Pa.
long long pascals_of(float pressure_mpa) {
    const double tens = static_cast<double>(pressure_mpa) * 1e5;
    auto rounded = static_cast<long long>(tens);
    if (tens - static_cast<double>(rounded) >= 0.5) ++rounded;
    return rounded * 10;
}

void put_metrics(Sink &out, const char *device, std::span<const TEXTFILE_Series> series) {
    put_family(out, device, series, "klx74b_pressure_pascals", "gauge", "Pressure of the last good reading.",
               [](const TEXTFILE_Series &one, char *text, std::size_t size) {
                   if (one.last == nullptr) return false;
                   std::snprintf(text, size, "%lld", pascals_of(one.last->pressure_mpa));
                   return true;
               });
    put_family(out, device, series, "klx74b_pressure_raw", "gauge",
               "Raw count of the last good reading (register 0x0000).",
               [](const TEXTFILE_Series &one, char *text, std::size_t size) {
                   if (one.last == nullptr) return false;
                   std::snprintf(text, size, "%u", static_cast<unsigned>(one.last->raw));
                   return true;
               });
    put_family(out, device, series, "klx74b_bus_address", "gauge", "Bus address that gave the last good reading.",
               [](const TEXTFILE_Series &one, char *text, std::size_t size) {
                   if (one.last == nullptr) return false;
                   std::snprintf(text, size, "%u", static_cast<unsigned>(one.last->address));
                   return true;
               });
    put_family(out, device, series, "klx74b_last_reading_timestamp_seconds", "gauge",
               "Unix time of the last good reading.", [](const TEXTFILE_Series &one, char *text, std::size_t size) {
                   if (one.last == nullptr) return false;
                   std::snprintf(text, size, "%lld.%03ld", static_cast<long long>(one.last->time.tv_sec),
                                 one.last->time.tv_nsec / 1000000L);
                   return true;
               });
    constexpr const char *kFailed = "klx74b_failed_attempts_total";
    put_header(out, kFailed, "counter", "Failed attempts on the line since the start, by kind.");
    for (const TEXTFILE_Series &one : series) {
        const PUBLISH_Failures &failures = one.failures;
        const struct {
            const char *kind;
            std::uint64_t count;
        } kinds[] = {{"timeout", failures.timeouts},
                     {"crc", failures.crc},
                     {"exception", failures.exceptions},
                     {"foreign_answer", failures.foreign}};
        for (const auto &k : kinds) {
            out.put(kFailed);
            put_labels(out, {device, one.address}, k.kind);
            out.format(" %llu\n", static_cast<unsigned long long>(k.count));
        }
    }
}

// The folder that holds path, "." for a bare name; false when it does not fit.
bool folder_of(const char *path, char (&folder)[PATH_MAX]) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::snprintf(folder, sizeof folder, ".");
        return true;
    }
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);  // "/x": "/"
    if (length >= sizeof folder) return false;
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    return true;
}

// The errnos of open(O_TMPFILE) that say the folder's file system (or the
// kernel, before 3.11: EISDIR) makes no unnamed files.
bool no_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Makes fresh "<path>.<16 random hex digits>.tmp". The random part comes from
// the kernel without waiting for its pool (early at boot), then from the
// clock: the name need not be secret, only new, and O_EXCL or linkat refuse
// it when something is there already.
void make_fresh_name(const char *path, int attempt, char (&fresh)[PATH_MAX]) {
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        random = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30U) ^
                 (static_cast<std::uint64_t>(getpid()) << 40U) ^ static_cast<std::uint64_t>(attempt);
    }
    std::snprintf(fresh, sizeof fresh, "%s.%016llx%s", path, static_cast<unsigned long long>(random),
                  kTextfileTemporarySuffix);
}

// Opens a file under a fresh name beside path for writing, made by this call:
// O_EXCL fails on anything already there (a link, a FIFO, another user's
// file) instead of opening it, O_NONBLOCK keeps the open from waiting in any
// case. Returns the descriptor, or -1 with errno.
int create_fresh(const char *path, char (&fresh)[PATH_MAX]) {
    for (int attempt = 0;; ++attempt) {
        make_fresh_name(path, attempt, fresh);
        const int fd = open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kTextfileMode);
        if (fd >= 0 || errno != EEXIST || attempt + 1 == kFreshNameAttempts) return fd;
    }
}

// Gives the unnamed file fd a fresh name beside path; linkat never replaces
// what is there. Through /proc/self/fd, which needs no privilege, or, where
// /proc is not mounted, through the descriptor itself (CAP_DAC_READ_SEARCH).
// Returns 0 or the errno.
int link_fresh(int fd, const char *path, char (&fresh)[PATH_MAX]) {
    char by_proc[32];
    std::snprintf(by_proc, sizeof by_proc, "/proc/self/fd/%d", fd);
    for (int attempt = 0;; ++attempt) {
        make_fresh_name(path, attempt, fresh);
        int result = linkat(AT_FDCWD, by_proc, AT_FDCWD, fresh, AT_SYMLINK_FOLLOW);
        if (result != 0 && errno == ENOENT) result = linkat(fd, "", AT_FDCWD, fresh, AT_EMPTY_PATH);
        if (result == 0) return 0;
        if (errno != EEXIST || attempt + 1 == kFreshNameAttempts) return errno;
    }
}

}  // namespace

int TEXTFILE_Write(const char *path, const char *device, const PUBLISH_Reading *last,
                   const PUBLISH_Failures &failures) {
    const TEXTFILE_Series one{0, last, failures};
    return TEXTFILE_Write_Series(path, device, std::span(&one, 1));
}

int TEXTFILE_Write_Series(const char *path, const char *device, std::span<const TEXTFILE_Series> series) {
    char folder[PATH_MAX];
    char fresh[PATH_MAX];
    if (!folder_of(path, folder) || std::strlen(path) + kFreshSuffixLength >= sizeof fresh) return ENAMETOOLONG;
    // An unnamed file in the target folder: nothing anyone planted can be
    // opened in its place. Where the file system has no such files, a name
    // only this call has made.
    bool named = false;
    int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, kTextfileMode);
    if (fd < 0 && no_unnamed_files(errno)) {
        fd = create_fresh(path, fresh);
        named = fd >= 0;
    }
    if (fd < 0) return errno;
    Sink out(fd);
    put_metrics(out, device, series);
    int error = out.flush();
    if (error == 0 && fchmod(fd, kTextfileMode) != 0) error = errno;
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (error == 0 && !named) {
        error = link_fresh(fd, path, fresh);
        named = error == 0;
    }
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(fresh, path) != 0) error = errno;
    if (error != 0 && named) unlink(fresh);
    return error;
}
