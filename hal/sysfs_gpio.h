// GPIO lines through the kernel's sysfs interface under "/sys/class/gpio",
// without a GPIO library.
//
// Each call opens one file, does one write or one read and closes it again;
// the module keeps no state and prints nothing. A line's own files exist only
// while it is exported, so a caller exports, sets the direction, reads and
// writes, then unexports. GPIO numbers are the kernel's, written in decimal
// unchanged. Any thread may call; calls on one line are not serialised.
#ifndef KLX74B_HAL_SYSFS_GPIO_H
#define KLX74B_HAL_SYSFS_GPIO_H

// Hands the line to user space: writes its number to ".../export".
// -1 when the control file cannot be opened; otherwise 0, even when the
// kernel refuses the number (already exported, no such line).
int SYSFS_GPIO_Export(int Pin);
// Gives the line back: writes its number to ".../unexport". Results as Export.
int SYSFS_GPIO_Unexport(int Pin);
// Dir 0 writes "in", any other value "out". 0, or -1 when the line's direction
// file cannot be opened or the write fails.
int SYSFS_GPIO_Direction(int Pin, int Dir);
// The line's level as parsed from at most 3 bytes of its value file (0 or 1),
// or -1 when the file cannot be opened or read.
int SYSFS_GPIO_Read(int Pin);
// value 0 writes "0", any other value "1". 0, or -1 when the value file
// cannot be opened or the write fails.
int SYSFS_GPIO_Write(int Pin, int value);

#endif
