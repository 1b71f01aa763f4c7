// Direct serial driver on the POSIX terminal interface, without the board
// library: one port at a time, raw mode, blocking reads.
//
// Order: DEV_HARDWARE_UART_begin once, then reads, writes, setBaudrate and Set
// in any order, then DEV_HARDWARE_UART_end. Before begin and after end no
// operation touches any descriptor or prints anything: Set returns 0 and the
// others return as if their system call had failed. Failures are reported on
// standard error; success prints nothing. Not for concurrent callers.
#ifndef KLX74B_HAL_DEV_HARDWARE_UART_H
#define KLX74B_HAL_DEV_HARDWARE_UART_H

#include <cstdint>

#include <termios.h>

struct HARDWARE_UART {
    // The open port's descriptor as open() returned it. It keeps its value
    // after end, when it no longer names this driver's port.
    int port_fd;
};

// The driver's state record and its only copy of the port settings (all zero
// at process start; Set reads the port into it, setBaudrate applies it whole).
extern HARDWARE_UART hardware_UART;
extern struct termios UART_Set;

// Opens the device read-write, not as the controlling terminal, then sets
// 9600 baud and 8N1 raw with VMIN 1 and VTIME 150: a read waits for the first
// byte without limit. When the device cannot be opened, reports
// "Failed to open UART device.\n" through perror and returns with the driver
// closed and port_fd negative, for the caller to decide what follows.
void DEV_HARDWARE_UART_begin(const char *UART_device);

// Closes the port; reports "Failed to close UART device.\n" through perror
// when close fails.
void DEV_HARDWARE_UART_end(void);

// Discards both queues, then applies UART_Set with the speed for the key: a
// bit rate (50 to 230400) or the termios speed code (1 to 15, 4097 to 4099).
// Any other key selects 9600 baud. Reports "tcsetattr fd" through perror when
// the port refuses the settings.
void DEV_HARDWARE_UART_setBaudrate(std::uint32_t Baudrate);

// Character format: 5 to 8 data bits, 1 or 2 stop bits, parity 'N', 'E', 'O'
// or 'S' in either case ('S': no parity bit, input parity check on). Also
// raw mode, VMIN 1, VTIME 150, pending input discarded. Returns 1 when
// applied, 0 on a failure; a bad argument is reported with a fixed text and
// leaves the port untouched, checking data bits, then parity, then stop bits.
int DEV_HARDWARE_UART_Set(int databits, int stopbits, int parity);

// One write of the byte; returns 0.
int DEV_HARDWARE_UART_writeByte(std::uint8_t buf);
// One write of len bytes from buf, not repeated for a partial write; returns 0.
int DEV_HARDWARE_UART_write(const char *buf, std::uint32_t len);
// One read of a byte: the byte, or 0 when the read delivered none.
std::uint8_t DEV_HARDWARE_UART_readByte(void);
// One read of up to len bytes into buf; the rest of buf is left as it was.
// Returns 0: the caller cannot tell how many bytes came.
int DEV_HARDWARE_UART_read(char *buf, std::uint32_t len);

#endif
