// Another program on the serial line: who else has the port open.
#ifndef KLX74B_HAL_PORT_HOLDER_H
#define KLX74B_HAL_PORT_HOLDER_H

#include <sys/stat.h>

// Whether two files are one node: the same filesystem, inode and device
// numbers. The device numbers alone are not enough, as the pseudo-terminals
// of two devpts instances share theirs.
bool DEV_Same_Node(const struct stat &a, const struct stat &b);

// The reason to refuse the port at path because another process has it open
// ("in use by another program (mbpoll, PID 1234)"), or nullptr. The text
// lives in static storage until the next call.
// Another master is a process with the port's node open; not this process,
// not one that also holds the master side of the port's pseudo-terminal (the
// line's other end: a simulator, socat), not one this process may not look
// into, and not one that reached the port by a name other than the path's
// own (links resolved) or the kernel's ("/dev/ttyS1", "/dev/pts/3").
// Each call walks /proc once, so the caller looks once, before the port's
// first open (the claim it keeps then covers the reopen). No walk where the
// open alone says what is wrong: a path that is no character device, that
// does not open for another reason than being busy (exclusive mode), or that
// opens and is no terminal.
const char *DEV_Held_Elsewhere(const char *path);

#endif
