/*
 * Hands its arguments straight to the system calls, with short counts, EINTR and errno left to the
 * caller.
 */
#include "port_os.h"

#include <ctime>

#include <termios.h>
#include <unistd.h>

int PORT_Poll(pollfd *fds, nfds_t count, int timeout_ms) { return poll(fds, count, timeout_ms); }

ssize_t PORT_Read(int fd, void *buffer, std::size_t length) { return read(fd, buffer, length); }

ssize_t PORT_Write(int fd, const void *data, std::size_t length) { return write(fd, data, length); }

int PORT_Drain(int fd) { return tcdrain(fd); }

std::int64_t PORT_Now_ms(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the multiplication, which a 32-bit time_t would overflow; 12 s and 345678901
    // ns give 12345.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
