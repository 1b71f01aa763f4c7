#include "sysfs_gpio.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *kExportFile = "/sys/class/gpio/export";
constexpr const char *kUnexportFile = "/sys/class/gpio/unexport";
constexpr const char *kDirectionFile = "/sys/class/gpio/gpio%d/direction";
constexpr const char *kValueFile = "/sys/class/gpio/gpio%d/value";

// The whole decimal text of any int, sign included: GPIO numbers of 1000 and
// more are common, and a number cut short would name another line.
constexpr std::size_t kNumberText = sizeof "-2147483648";
// The longest line file, for the most negative number, is 41 characters.
constexpr std::size_t kPathBuffer = 60;
static_assert(sizeof "/sys/class/gpio/gpio-2147483648/direction" <= kPathBuffer);
// The value file holds "0" or "1" and a newline.
constexpr std::size_t kValueReadSize = 3;

// "in" at index 0, "out" at index 3.
constexpr char kDirectionWords[] = "in\0out";
static_assert(sizeof kDirectionWords == 7);
constexpr char kLevelCharacters[] = "01";

int write_number(const char *control_file, int pin) {
    const int fd = open(control_file, O_WRONLY);
    if (fd < 0) return -1;
    char text[kNumberText];
    const int length = std::snprintf(text, sizeof text, "%d", pin);
    // The kernel's answer to the number (refused, already exported) is not
    // this call's to report.
    (void)!write(fd, text, static_cast<std::size_t>(length));
    close(fd);
    return 0;
}

int write_line_file(const char *format, int pin, const char *bytes, std::size_t count) {
    char path[kPathBuffer];
    std::snprintf(path, sizeof path, format, pin);
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return -1;
    const ssize_t written = write(fd, bytes, count);
    close(fd);
    return written < 0 ? -1 : 0;
}

}  // namespace

int SYSFS_GPIO_Export(int Pin) { return write_number(kExportFile, Pin); }

int SYSFS_GPIO_Unexport(int Pin) { return write_number(kUnexportFile, Pin); }

int SYSFS_GPIO_Direction(int Pin, int Dir) {
    return Dir == 0 ? write_line_file(kDirectionFile, Pin, &kDirectionWords[0], 2)
                    : write_line_file(kDirectionFile, Pin, &kDirectionWords[3], 3);
}

int SYSFS_GPIO_Read(int Pin) {
    char path[kPathBuffer];
    std::snprintf(path, sizeof path, kValueFile, Pin);
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    char text[kValueReadSize + 1];
    const ssize_t got = read(fd, text, kValueReadSize);
    close(fd);
    if (got < 0) return -1;
    text[got] = '\0';
    // Leading blanks, a sign and digits, as atoi takes them; three characters
    // cannot overflow.
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

int SYSFS_GPIO_Write(int Pin, int value) {
    return write_line_file(kValueFile, Pin, &kLevelCharacters[value == 0 ? 0 : 1], 1);
}
