// What the serial line asks of the operating system while it runs: one
// function a system call. The program links the real ones (port_os.cpp);
// the unit tests link the fake board's, which keep a fake clock and a
// scripted sensor behind the same calls.
#ifndef KLX74B_HAL_PORT_OS_H
#define KLX74B_HAL_PORT_OS_H

#include <cstddef>
#include <cstdint>

#include <poll.h>
#include <sys/types.h>

// poll(2): returns what it returns, with errno.
int PORT_Poll(pollfd *fds, nfds_t count, int timeout_ms);
// read(2) and write(2) on a descriptor.
ssize_t PORT_Read(int fd, void *buffer, std::size_t length);
ssize_t PORT_Write(int fd, const void *data, std::size_t length);
// tcdrain(3): returns once everything written has left the UART; 0 or -1.
int PORT_Drain(int fd);
// The monotonic clock in milliseconds.
std::int64_t PORT_Now_ms(void);

#endif
