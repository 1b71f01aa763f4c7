// Answers as a KLX74B sends them, for scripting the fake board's sensor.
#ifndef KLX74B_TESTS_SENSOR_FRAMES_H
#define KLX74B_TESTS_SENSOR_FRAMES_H

#include <cstdint>
#include <vector>

#include "CrcFrame.h"

namespace fake {

using Bytes = std::vector<std::uint8_t>;

// The frame body closed with its CRC, the byte to send first first.
inline Bytes framed(Bytes body) {
    append_crc(body);
    return body;
}

// The 7-byte answer to a read of one register holding value.
inline Bytes read_answer(std::uint8_t address, std::uint16_t value) {
    return framed(
        {address, 0x03, 0x02, static_cast<std::uint8_t>(value >> 8U), static_cast<std::uint8_t>(value & 0xFFU)});
}

// The 8-byte echo of a write of value into the address register.
inline Bytes write_echo(std::uint8_t address, std::uint8_t value) {
    return framed({address, 0x06, 0x00, 0x0F, 0x00, value});
}

}  // namespace fake

#endif
