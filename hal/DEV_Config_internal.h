// Entry points of the device layer for its own tests; the program never uses them.
#ifndef KLX74B_HAL_DEV_CONFIG_INTERNAL_H
#define KLX74B_HAL_DEV_CONFIG_INTERNAL_H

#include <cstdint>

// The platform check on the given file instead of "/etc/issue": echoes the
// first word and returns 82 for a word starting "Raspbi", -1 otherwise.
std::int32_t DEV_Equipment_Testing_At(const char *path);

#endif
