// The board library's serial calls, on the POSIX terminal interface.
#include "wiringSerial.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "termios_speeds.h"

namespace {

// VTIME counts tenths of a second: with VMIN 0 a read gives up after 10 s.
constexpr cc_t kReadTimeoutDeciseconds = 100;

// After raising the modem lines, the transceiver and the far end get 10 ms.
constexpr long kSettleNanoseconds = 10L * 1000L * 1000L;

bool lookup_speed(int baud, speed_t *code) {
    const std::optional<speed_t> speed = baud < 0 ? std::nullopt : termios_speed(static_cast<std::uint32_t>(baud));
    if (!speed) return false;
    *code = *speed;
    return true;
}

// Whether two settings are the same, field by field (the structure has
// padding).
bool same_settings(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Blocking reads, then raw 8N1 at the speed with the 10 s read. False, with
// errno telling why, when any step fails: a file, a FIFO or /dev/null is no
// terminal (ENOTTY), and a port whose settings cannot be made is no use.
// *changed tells whether the settings differed from the terminal's.
bool set_up_line(int fd, speed_t speed, bool *changed) {
    // Asked first: the terminal calls on a device that is no terminal fail
    // with whatever its driver answers (EINVAL from /dev/urandom), which
    // would hide the real reason.
    if (isatty(fd) == 0) {
        errno = ENOTTY;
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;

    termios options{};
    if (tcgetattr(fd, &options) != 0) return false;
    const termios before = options;
    cfmakeraw(&options);
    if (cfsetispeed(&options, speed) != 0 || cfsetospeed(&options, speed) != 0) return false;
    options.c_cflag |= CLOCAL | CREAD;
    options.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
    options.c_cflag |= CS8;
    options.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    options.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    options.c_cc[VMIN] = 0;
    options.c_cc[VTIME] = kReadTimeoutDeciseconds;
    *changed = !same_settings(before, options);
    // Success means only that some of the settings were taken; the device
    // layer reads them back.
    return tcsetattr(fd, TCSANOW, &options) == 0;
}

// Raises DTR and RTS where they are down; whether it raised one. Devices
// without modem lines (a pseudo-terminal, some adapters) refuse these; that
// is no reason to fail the open.
bool raise_modem_lines(int fd) {
    int status = 0;
    constexpr int kRaised = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMGET, &status) != 0 || (status & kRaised) == kRaised) return false;
    status |= kRaised;
    ioctl(fd, TIOCMSET, &status);
    return true;
}

void sleep_fully(long nanoseconds) {
    timespec left{0, nanoseconds};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// When an open waits for the line to settle: always, as the board library
// does; or only where it changed the line, for a terminal that stayed open.
enum class Settle : std::uint8_t { Always, AfterAChange };

int open_line(const char *device, int baud, Settle settle) {
    speed_t speed = 0;
    if (!lookup_speed(baud, &speed)) return -2;

    // O_NONBLOCK only for the open itself: a modem-controlled line without
    // carrier would otherwise block here.
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    bool changed = false;
    if (!set_up_line(fd, speed, &changed)) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return -1;
    }
    // Both run: the lines are raised whatever the settings were.
    const bool raised = raise_modem_lines(fd);
    if (settle == Settle::Always || changed || raised) sleep_fully(kSettleNanoseconds);
    return fd;
}

}  // namespace

extern "C" {

int serialOpen(const char *device, const int baud) { return open_line(device, baud, Settle::Always); }

int serialReopen(const char *device, const int baud) { return open_line(device, baud, Settle::AfterAChange); }

void serialClose(const int fd) { close(fd); }

void serialFlush(const int fd) { tcflush(fd, TCIOFLUSH); }

void serialPutchar(const int fd, const unsigned char c) {
    // One byte: the write either takes it or fails, with errno telling why;
    // there is no partial case.
    (void)!write(fd, &c, 1);
}

int serialGetchar(const int fd) {
    unsigned char c = 0;
    // A time-out reads nothing and leaves errno alone; a failure sets it.
    if (read(fd, &c, 1) != 1) return -1;
    return c;
}

}  // extern "C"
