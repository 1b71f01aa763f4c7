// The board library's serial calls, on the POSIX terminal interface.
#include "wiringSerial.h"

#include <cerrno>
#include <cstdint>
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

// Blocking reads, then raw 8N1 at the speed with the 10 s read. False, with
// errno telling why, when any step fails: a file, a FIFO or /dev/null is no
// terminal (ENOTTY), and a port whose settings cannot be made is no use.
bool set_up_line(int fd, speed_t speed) {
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
    cfmakeraw(&options);
    if (cfsetispeed(&options, speed) != 0 || cfsetospeed(&options, speed) != 0) return false;
    options.c_cflag |= CLOCAL | CREAD;
    options.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
    options.c_cflag |= CS8;
    options.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    options.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    options.c_cc[VMIN] = 0;
    options.c_cc[VTIME] = kReadTimeoutDeciseconds;
    // Success means only that some of the settings were taken; the device
    // layer reads them back.
    return tcsetattr(fd, TCSANOW, &options) == 0;
}

void sleep_fully(long nanoseconds) {
    timespec left{0, nanoseconds};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" {

int serialOpen(const char *device, const int baud) {
    speed_t speed = 0;
    if (!lookup_speed(baud, &speed)) return -2;

    // O_NONBLOCK only for the open itself: a modem-controlled line without
    // carrier would otherwise block here.
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    if (!set_up_line(fd, speed)) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return -1;
    }

    // Devices without modem lines (a pseudo-terminal, some adapters) refuse
    // these; that is no reason to fail the open.
    int status = 0;
    if (ioctl(fd, TIOCMGET, &status) == 0) {
        status |= TIOCM_DTR | TIOCM_RTS;
        ioctl(fd, TIOCMSET, &status);
    }

    sleep_fully(kSettleNanoseconds);
    return fd;
}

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
