// The MQTT client's settings: the --mqtt URL, the id, their checks.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mqtt.h"

namespace {

// The two schemes differ at their fifth character (':' against 's'), so neither is a prefix of the
// other and the order in which they are tried does not matter.
constexpr char kScheme[] = "mqtt://";
constexpr char kTlsScheme[] = "mqtts://";
constexpr char kUsage[] = "klx74b: --mqtt takes mqtt://[user@]host[:port][/prefix] or mqtts://...: ";

// Returns -1 in every case, so that a check can report and leave in one statement. With size 0
// error is not touched; a line too long for the buffer is cut and loses its newline.
int fail(char *error, std::size_t size, const char *prefix, const char *what) {
    if (size > 0) std::snprintf(error, size, "%s%s\n", prefix, what);
    return -1;
}

// The cast is needed where char is signed: isalnum is undefined for negative values, which bytes
// from 0x80 up would give.
bool is_id_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

bool is_host_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// The '.' admits an IPv4 tail, as in ::ffff:10.0.0.1. A zone suffix (%eth0) is not taken: the scan
// in MQTT_Parse_Url stops at the '%', finds no ']' there and refuses the URL.
bool is_ipv6_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }

// A topic level's characters: printable ASCII that needs no escape in the
// discovery config's JSON, is no wildcard, and no '$' (a topic that begins
// with one is the broker's own, as $SYS).
bool is_prefix_char(char c) { return c > ' ' && c < 0x7F && c != '+' && c != '#' && c != '$' && c != '"' && c != '\\'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The user name as the URL writes it, %XX decoded (a '@' is %40), into out.
// Returns false for a bad escape, a control character, or no room.
bool decode_user(const char *from, const char *to, std::array<char, 65> &out) {
    std::size_t used = 0;
    for (const char *p = from; p < to; ++p) {
        char c = *p;
        if (c == '%') {
            // Both digits must lie before the '@' that ends the name: "%4@" leaves only two
            // characters and is refused. "%40" gives 4 * 16 + 0 = 64, which is '@'.
            if (to - p < 3 || hex_value(p[1]) < 0 || hex_value(p[2]) < 0) return false;
            c = static_cast<char>(hex_value(p[1]) * 16 + hex_value(p[2]));
            p += 2;
        }
        // Tested after decoding, so that %00 or %0A cannot bring in a control character. Bytes
        // from 0x80 up pass. The last place is kept for the NUL, which leaves 64 characters for
        // the name.
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7F || used + 1 >= out.size()) return false;
        out[used++] = c;
    }
    out[used] = '\0';
    return true;
}

}  // namespace

int MQTT_Parse_Url(const char *url, MQTT_Config *config, char *error, std::size_t error_size) {
    // All parsing goes into this copy, which is written back only at the very end: any failing
    // return leaves the caller's config as it was, and fields the URL does not set keep their
    // values.
    MQTT_Config parsed = *config;
    const char *p = url;
    if (std::strncmp(p, kScheme, sizeof kScheme - 1) == 0) {
        parsed.tls = false;
        p += sizeof kScheme - 1;
    } else if (std::strncmp(p, kTlsScheme, sizeof kTlsScheme - 1) == 0) {
        parsed.tls = true;
        p += sizeof kTlsScheme - 1;
    } else {
        return fail(error, error_size, kUsage, "it starts with neither");
    }
    // Looks at everything behind the scheme, the user name included: a '?' or '#' in the name has
    // to be written %3F or %23.
    if (std::strpbrk(p, "?#") != nullptr)
        return fail(error, error_size, kUsage,
                    "no query (?...) or fragment (#...): the path after the host is the topics' prefix alone");
    const char *authority_end = p + std::strcspn(p, "/");
    // The user name ends at the authority's last '@'.
    const char *at = nullptr;
    // Taking the last one lets a name hold a plain '@': "a@b@host" gives the user "a@b".
    for (const char *q = p; q < authority_end; ++q)
        if (*q == '@') at = q;
    parsed.user[0] = '\0';
    if (at != nullptr) {
        // Searched before decoding, so a ':' that belongs to the name can still be given as %3A.
        if (std::memchr(p, ':', static_cast<std::size_t>(at - p)) != nullptr)
            return fail(error, error_size, "klx74b: --mqtt: ",
                        "no password in the URL, where every user of the machine sees it: put it in a file for "
                        "--mqtt-password-file");
        // "@host" needs its own test, because decode_user accepts an empty range.
        if (at == p || !decode_user(p, at, parsed.user))
            return fail(error, error_size, kUsage, "the user name is empty, too long or badly escaped");
        p = at + 1;
    }
    // The host: [IPv6] or a name or IPv4 address, up to the port's ':'.
    const char *host_begin = p;
    const char *host_end = nullptr;
    if (*p == '[') {
        host_begin = ++p;
        while (p < authority_end && is_ipv6_char(*p)) ++p;
        if (p == authority_end || *p != ']')
            return fail(error, error_size, kUsage, "an IPv6 address is not closed by ]");
        // host_end stays on the ']' while p moves behind it, where the port's ':' or the end of
        // the authority must follow.
        host_end = p++;
    } else {
        while (p < authority_end && is_host_name_char(*p)) ++p;
        host_end = p;
    }
    const auto host_length = static_cast<std::size_t>(host_end - host_begin);
    if (host_length == 0)
        return fail(error, error_size, kUsage, "the host is missing or has a character no host name has");
    if (host_length >= parsed.host.size()) return fail(error, error_size, kUsage, "the host name is too long");
    std::memcpy(parsed.host.data(), host_begin, host_length);
    parsed.host[host_length] = '\0';
    // The scheme's default is set on each parse, so a port left in config by an earlier URL does
    // not carry over.
    parsed.port = parsed.tls ? kMqttTlsPort : kMqttPort;
    if (p < authority_end && *p == ':') {
        unsigned long port = 0;
        const char *digits = ++p;
        // The bound on port ends the loop before the number can overflow: "99999999999" stops
        // after five digits at 99999, and the next check refuses it.
        while (p < authority_end && std::isdigit(static_cast<unsigned char>(*p)) != 0 && port <= 65535)
            port = port * 10 + static_cast<unsigned long>(*p++ - '0');
        if (p == digits || p != authority_end || port < 1 || port > 65535)
            return fail(error, error_size, kUsage, "the port must be a number from 1 to 65535");
        parsed.port = static_cast<UWORD>(port);
    }
    // Catches what is left when the host scan stopped early, as at the blank in "my host" or the x
    // in "[::1]x".
    if (p != authority_end)
        return fail(error, error_size, kUsage, "the host is missing or has a character no host name has");
    // The prefix: the path without its leading and trailing slashes.
    while (*p == '/') ++p;
    std::size_t length = std::strlen(p);
    while (length > 0 && p[length - 1] == '/') --length;
    if (length == 0) {
        std::snprintf(parsed.prefix.data(), parsed.prefix.size(), "%s", kMqttDefaultPrefix);
    } else {
        if (length >= parsed.prefix.size()) return fail(error, error_size, kUsage, "the prefix is too long");
        for (std::size_t i = 0; i < length; ++i) {
            if (!is_prefix_char(p[i]))
                return fail(error, error_size, kUsage,
                            "the prefix may not hold blanks, control characters, '+', '#', '$', '\"' or '\\'");
            // Reading p[i + 1] stays inside the string: the last character is no slash after the
            // trimming, so the first test already fails there.
            if (p[i] == '/' && p[i + 1] == '/')
                return fail(error, error_size, kUsage, "the prefix has an empty topic level (//)");
        }
        std::memcpy(parsed.prefix.data(), p, length);
        parsed.prefix[length] = '\0';
    }
    *config = parsed;
    return 0;
}

int MQTT_Set_Id(const char *id, MQTT_Config *config, char *error, std::size_t error_size) {
    const std::size_t length = std::strlen(id);
    bool good = length > 0 && length < config->id.size();
    for (std::size_t i = 0; good && i < length; ++i) good = is_id_char(id[i]);
    if (!good) return fail(error, error_size, "klx74b: --mqtt-id takes 1 to 64 letters, digits, '-' or '_'", "");
    // The length was checked against the array above, so the copy with its NUL fits.
    std::memcpy(config->id.data(), id, length + 1);
    return 0;
}

namespace {

constexpr std::size_t kIdHashDigits = 12;
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Takes the running hash as an argument so that calls can be chained over several fields. The
// constants and the order, XOR before multiplication, must stay: another result would give a
// machine a new id and so new topics.
std::uint64_t fnv1a(std::uint64_t hash, const char *text) {
    for (const char *p = text; *p != '\0'; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * kFnvPrime;
    return hash;
}

// The first line of a small file, or "" when it cannot be read.
void first_line(const char *path, char *out, std::size_t size) {
    out[0] = '\0';
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the fstat below
    // then lets only a regular file be read.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    struct stat st {};
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = read(fd, out, size - 1);
    close(fd);
    // A failed or skipped read (n is -1) and an empty file both end as "".
    out[n > 0 ? n : 0] = '\0';
    out[std::strcspn(out, "\r\n")] = '\0';
}

constexpr char kById[] = "/dev/serial/by-id";

}  // namespace

void MQTT_Default_Id(const char *host_name, const char *machine_id, const char *stable_device, MQTT_Config *config) {
    std::uint64_t hash = fnv1a(kFnvOffset, *machine_id != '\0' ? machine_id : host_name);
    // Without it "ab" with "c" and "a" with "bc" would hash alike.
    hash = fnv1a(hash * kFnvPrime, stable_device);  // the multiplication parts the two fields
    const char *slash = std::strrchr(stable_device, '/');
    const char *device_name = slash != nullptr ? slash + 1 : stable_device;
    std::array<char, 65> &id = config->id;
    // The readable part, cut so that "-" and the hash fit behind it.
    std::array<char, sizeof config->id - 1 - kIdHashDigits> text{};
    // text has 65 - 1 - 12 = 52 places, so at most 51 characters; with '-' and 12 digits that
    // makes 64, which fits id with its NUL. The cut loses no distinction, since the hash covers
    // the whole names.
    std::snprintf(text.data(), text.size(), "%s%s%s", host_name, *host_name != '\0' && *device_name != '\0' ? "-" : "",
                  device_name);
    for (char &c : text) {
        if (c == '\0') break;
        if (!is_id_char(c)) c = '_';
    }
    // The shift by 64 - 48 = 16 keeps the hash's upper 48 bits, and %012llx pads with zeros, so
    // there are always 12 digits.
    std::snprintf(id.data(), id.size(), "%s%s%012llx", text.data(), text[0] != '\0' ? "-" : "",
                  static_cast<unsigned long long>(hash >> (64 - 4 * kIdHashDigits)));
}

void MQTT_Machine_Id(char *out, std::size_t size) {
    if (size == 0) return;
    first_line("/etc/machine-id", out, size);
    if (out[0] == '\0') first_line("/var/lib/dbus/machine-id", out, size);
}

void MQTT_Stable_Device(const char *device, char *out, std::size_t size) {
    if (size == 0) return;
    // The name as given is the answer from the start, so every early return below leaves a usable
    // result.
    std::snprintf(out, size, "%s", device);
    if (std::strncmp(device, kById, sizeof kById - 1) == 0) return;
    struct stat target {};
    if (stat(device, &target) != 0 || !S_ISCHR(target.st_mode)) return;
    DIR *folder = opendir(kById);
    if (folder == nullptr) return;
    // The same character device: one adapter may have several names (its
    // interfaces); the first in name order is taken, for a stable choice.
    char best[256] = "";
    while (const dirent *entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        // Holds the folder, the slash, a name of 255 characters and the NUL exactly.
        char path[sizeof kById + 256];
        std::snprintf(path, sizeof path, "%s/%s", kById, entry->d_name);
        struct stat link {};
        // stat follows the link, so st_rdev is the number of the device behind it; a dangling link
        // fails here and is skipped.
        if (stat(path, &link) != 0 || !S_ISCHR(link.st_mode) || link.st_rdev != target.st_rdev) continue;
        // readdir promises no order, so the smallest name is searched for instead of taking the
        // first match.
        if (best[0] == '\0' || std::strcmp(entry->d_name, best) < 0)
            std::snprintf(best, sizeof best, "%s", entry->d_name);
    }
    closedir(folder);
    if (best[0] != '\0') std::snprintf(out, size, "%s/%s", kById, best);
}

int MQTT_Validate(const MQTT_Config &config, char *error, std::size_t error_size) {
    if (config.host[0] == '\0') return fail(error, error_size, "klx74b: MQTT: ", "no broker given (--mqtt URL)");
    if (config.id[0] == '\0') return fail(error, error_size, "klx74b: MQTT: ", "no id (--mqtt-id)");
    // Only the path's presence is checked here; the file itself is not opened.
    if (config.password_file != nullptr && config.user[0] == '\0')
        return fail(error, error_size, "klx74b: --mqtt-password-file ",
                    "needs a user name in the URL (mqtt://USER@host): MQTT sends no password without one");
    if (config.sensor_count > config.sensors.size())
        return fail(error, error_size, "klx74b: MQTT: ", "more sensors than it has topics for");
    return 0;
}

long MQTT_Next_Pause_Ms(long previous_ms) {
    if (previous_ms <= 0) return kMqttFirstPauseMs;
    // Comparing with half the limit caps the doubling: 1000, 2000, 4000, 8000, 16000, 32000, then
    // 60000, as 32000 is not below 30000.
    return previous_ms >= kMqttLongestPauseMs / 2 ? kMqttLongestPauseMs : previous_ms * 2;
}
