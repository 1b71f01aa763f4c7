// Entry points of the device layer for its own files and tests.
#ifndef KLX74B_HAL_DEV_CONFIG_INTERNAL_H
#define KLX74B_HAL_DEV_CONFIG_INTERNAL_H

#include <cstddef>
#include <cstdint>

// The longest first word of the issue file that is echoed and compared; a
// longer one is no system's name, and reading stops there.
inline constexpr std::size_t kLongestFirstWord = 255;

// The platform check on the given files instead of "/etc/issue" and the
// board's device-tree model: echoes the first word of the issue file and
// returns 82 for a word starting "Raspbi", or for a model starting
// "Raspberry Pi" whatever the word (ending the console line first when the
// echo left it open); -1 otherwise.
std::int32_t DEV_Equipment_Testing_At(const char *issue_path, const char *model_path);

// The platform code of Raspbian (or a Raspberry Pi board): 82, the 'R'.
inline constexpr std::int32_t kPlatformRaspbian = 'R';

// The check on "/etc/issue" and the board's device-tree model.
std::int32_t DEV_Equipment_Testing(void);

#endif
