// Serial calls of the board library, as the device layer uses them.
//
// Same C signatures as the Raspberry Pi's own library. A port is opened raw,
// 8N1, with a read that waits at most 10 s for a byte.
#ifndef KLX74B_BOARD_WIRINGSERIAL_H
#define KLX74B_BOARD_WIRINGSERIAL_H

#ifdef __cplusplus
extern "C" {
#endif

// The board library declares its parameters const; the declarations stay as it has them.
// NOLINTBEGIN(readability-avoid-const-params-in-decls)

// Opens the device read-write (never as the controlling terminal), raw 8N1
// with CLOCAL and CREAD, VMIN 0 and VTIME 100, raises DTR and RTS where the
// device has them, then waits 10 ms for the line to settle.
// Returns the descriptor; -1 when the device cannot be opened or set up,
// nothing left open (errno tells why: ENOTTY for a device that is no
// terminal), -2 for a speed outside 50 to 230400 baud or not a standard rate.
int serialOpen(const char *device, const int baud);

// This library's own, beside the Raspberry Pi library's calls: serialOpen
// for a terminal that this process holds open on another descriptor all
// along, so that no close has released it (dropped its modem lines) since
// it was set up. It waits for the line to settle only where it changed the
// line: other settings than the terminal had, or a modem line raised.
// Returns as serialOpen does.
int serialReopen(const char *device, const int baud);

// Closes the descriptor.
void serialClose(const int fd);

// Discards received-but-unread and written-but-unsent bytes.
void serialFlush(const int fd);

// Writes one byte; a failed write leaves its errno.
void serialPutchar(const int fd, const unsigned char c);

// The next received byte as 0 to 255, or -1 after 10 s without one (errno
// untouched) or on error (errno set by the read).
int serialGetchar(const int fd);

// NOLINTEND(readability-avoid-const-params-in-decls)

#ifdef __cplusplus
}
#endif

#endif
