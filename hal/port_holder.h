// Another program on the serial line: who else has the port open.
#ifndef KLX74B_HAL_PORT_HOLDER_H
#define KLX74B_HAL_PORT_HOLDER_H

#include <cstddef>

#include <sys/stat.h>

// Whether two files are one node: the same filesystem, inode and device
// numbers. The device numbers alone are not enough, as the pseudo-terminals
// of two devpts instances share theirs.
bool DEV_Same_Node(const struct stat &a, const struct stat &b);

// The reason to refuse the port at path because another process has it open
// ("in use by another program (mbpoll, PID 1234)"), or because it is in
// exclusive mode (TIOCEXCL, which refuses this open) with no holder found:
// left so by a program that has ended, as far as this process may see, or
// with no other process it may look into to tell; else nullptr. The text
// lives in static storage until the next call.
// Another master is a process with the port's node open; not this process,
// not one that also holds the master side of the port's pseudo-terminal (the
// line's other end: a simulator, socat), not one this process may not look
// into (another user's without privilege, one that /proc hides), and not one
// that reached the port by a name other than the path's own (links resolved)
// or the kernel's ("/dev/ttyS1", "/dev/pts/3").
// Each call walks /proc once, so the caller looks once, before the port's
// first open (the claim it keeps then covers the reopen). No walk where the
// open alone says what is wrong: a path that is no character device, that
// does not open for another reason than being busy (exclusive mode), or that
// opens and is no terminal.
const char *DEV_Held_Elsewhere(const char *path);

// Whether a /proc/PID/stat text is that of a kernel thread (PF_KTHREAD in
// its flags, the ninth field); false for a text that is no such line.
bool DEV_Is_Kernel_Thread(const char *stat);

// The process numbers of a /proc/PID/task/TID/children text (numbers, each
// followed by a blank or a line end; a number that the text ends in may have
// been cut, and is not taken), at most most of them, into pids; how many.
std::size_t DEV_Parse_Pids(const char *text, std::size_t length, unsigned *pids, std::size_t most);

// The reason for an open that the terminal's exclusive mode refused (EBUSY)
// where no lookup tells more: held, or left so by a program that has ended.
// Static storage.
const char *DEV_Exclusive_Reason(void);

#endif
