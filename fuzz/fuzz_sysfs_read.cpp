// The sysfs level parse on arbitrary value-file contents, in a private mount
// namespace with a fake "/sys/class/gpio".
//
// Oracle: no sanitizer report; the result is the decimal number that leads
// the first three bytes (after white space, with an optional sign), 0 when
// there is none.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysfs_gpio.h"

namespace {

constexpr const char *kValueFile = "/sys/class/gpio/gpio5/value";

int reference_parse(const std::uint8_t *data, std::size_t size) {
    std::size_t i = 0;
    const std::size_t end = size < 3 ? size : 3;
    while (i < end && data[i] != 0 && std::isspace(data[i])) ++i;
    bool negative = false;
    if (i < end && (data[i] == '+' || data[i] == '-')) negative = data[i++] == '-';
    int value = 0;
    while (i < end && data[i] >= '0' && data[i] <= '9') value = value * 10 + (data[i++] - '0');
    return negative ? -value : value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=755") != 0) {
        std::perror("fuzz_sysfs_read: a private mount namespace (run as root)");
        std::exit(1);
    }
    mkdir("/sys/class/gpio", 0755);
    mkdir("/sys/class/gpio/gpio5", 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const int fd = open(kValueFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    close(fd);
    if (SYSFS_GPIO_Read(5) != reference_parse(data, size)) {
        std::fprintf(stderr, "oracle: parse\n");
        std::abort();
    }
    return 0;
}
