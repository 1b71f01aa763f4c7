// The board's value types: a byte of a frame, an address or a level
// (UBYTE), a pin number or register value (UWORD), a count of bytes or
// milliseconds (UDOUBLE).
#ifndef KLX74B_HAL_DEV_TYPES_H
#define KLX74B_HAL_DEV_TYPES_H

#include <cstdint>

using UBYTE = std::uint8_t;
using UWORD = std::uint16_t;
using UDOUBLE = std::uint32_t;

#endif
