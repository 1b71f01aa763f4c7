// The platform check: Raspbian by the first word of its issue file, or any
// system on a board that names itself a Raspberry Pi.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "DEV_Config_internal.h"

namespace {

constexpr const char *kPlatformFile = "/etc/issue";
// The first word of a Raspbian issue file is "Raspbian"; its first six
// characters are what is compared.
constexpr char kPlatformPrefix[] = "Raspbi";
constexpr std::size_t kComparedLength = sizeof kPlatformPrefix - 1;
constexpr std::size_t kShortestComparedWord = 5;
// Up to 19 characters of the first word and the space that ends it.
constexpr std::size_t kFirstWordBuffer = 20;
static_assert(kLongestFirstWord >= kFirstWordBuffer);
constexpr std::int32_t kRaspbian = kPlatformRaspbian;
constexpr std::int32_t kUnrecognised = -1;

// The board names itself in its device tree ("Raspberry Pi 4 Model B Rev 1.4"
// and a NUL). 64-bit Raspberry Pi OS is built on Debian's arm64 and its issue
// file says "Debian", so the board's own name is the second way in.
// /proc/device-tree is a link to the same folder.
constexpr const char *kBoardModelFile = "/sys/firmware/devicetree/base/model";
constexpr char kBoardModelPrefix[] = "Raspberry Pi";

// The issue file's part of the check: echoes the first word and compares it.
// *line_open tells whether the console line was left without its end (no
// file, no space, a word too long).
std::int32_t check_issue(const char *path, bool *line_open) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    std::printf("Current environment: ");
    *line_open = true;
    if (fd < 0) return kUnrecognised;

    std::array<char, kFirstWordBuffer> word{};
    std::size_t length = 0;
    std::int32_t result = kUnrecognised;
    char c = 0;
    // A failed read, the end of the file before the first space and a word
    // longer than kLongestFirstWord all leave the result unrecognised.
    while (read(fd, &c, 1) == 1) {
        // Of a word longer than the buffer only its start is kept.
        if (length < word.size()) word[length] = c;
        if (c == ' ') {
            std::puts("\r");
            *line_open = false;
            if (length < kShortestComparedWord) {
                std::puts("Unrecognizable\r");
            } else if (std::memcmp(word.data(), kPlatformPrefix, kComparedLength) == 0) {
                // A five-letter word compares its closing space with the 'i'.
                result = kRaspbian;
            }
            break;
        }
        if (length == kLongestFirstWord) break;
        std::putchar(static_cast<unsigned char>(c));
        ++length;
    }
    close(fd);
    return result;
}

// Whether the board's model name starts "Raspberry Pi".
bool is_raspberry_pi(const char *model_path) {
    const int fd = open(model_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<char, sizeof kBoardModelPrefix - 1> start{};
    std::size_t got = 0;
    while (got < start.size()) {
        const ssize_t n = read(fd, start.data() + got, start.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return got == start.size() && std::memcmp(start.data(), kBoardModelPrefix, start.size()) == 0;
}

}  // namespace

std::int32_t DEV_Equipment_Testing_At(const char *issue_path, const char *model_path) {
    bool line_open = false;
    if (check_issue(issue_path, &line_open) == kRaspbian) return kRaspbian;
    if (!is_raspberry_pi(model_path)) return kUnrecognised;
    // Start-up goes on below the echoed word, on a line of its own.
    if (line_open) std::puts("\r");
    return kRaspbian;
}

std::int32_t DEV_Equipment_Testing(void) { return DEV_Equipment_Testing_At(kPlatformFile, kBoardModelFile); }
