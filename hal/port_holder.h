// Another program on the serial line: who else has the port open.
#ifndef KLX74B_HAL_PORT_HOLDER_H
#define KLX74B_HAL_PORT_HOLDER_H

#include <sys/stat.h>

// Whether two files are one node: the same filesystem, inode and device
// numbers. The device numbers alone are not enough, as the pseudo-terminals
// of two devpts instances share theirs.
bool DEV_Same_Node(const struct stat &a, const struct stat &b);

// The reason to refuse the port at path because another process has it open
// ("in use by another program (mbpoll, PID 1234)"), or nullptr. Only a
// terminal counts; processes this one may not look into are not seen. The
// text lives in static storage until the next call.
const char *DEV_Held_Elsewhere(const char *path);

#endif
