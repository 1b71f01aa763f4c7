// Modbus RTU frames closed with their CRC.
//
// A frame is its body followed by two CRC bytes: the CRC-16/MODBUS of the
// body, low byte first on the wire (CRC16's high byte). These build such
// frames and check them; all are pure and usable in constant expressions.
// A body may be up to 65535 bytes (CRC16's length), far more than the 254 of
// a Modbus RTU frame.
#ifndef KLX74B_SENSOR_CRC_FRAME_H
#define KLX74B_SENSOR_CRC_FRAME_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "Crc.h"

inline constexpr std::size_t kCrcLength = 2;  // the CRC bytes that close every frame

namespace crc_detail {
// The CRC bytes that close a frame of body, in the order they are sent.
constexpr std::array<std::uint8_t, kCrcLength> crc_bytes(std::span<const std::uint8_t> body) {
    const std::uint16_t crc = CRC16(body.data(), static_cast<std::uint16_t>(body.size()));
    return {static_cast<std::uint8_t>(crc >> 8U), static_cast<std::uint8_t>(crc & 0xFFU)};
}
}  // namespace crc_detail

// Overwrites the last two bytes of frame with the CRC of the bytes before
// them. Needs a frame of at least two bytes; a shorter one is left alone.
constexpr void write_crc(std::span<std::uint8_t> frame) {
    if (frame.size() < kCrcLength) return;
    const std::size_t body = frame.size() - kCrcLength;
    const auto crc = crc_detail::crc_bytes(frame.first(body));
    std::ranges::copy(crc, frame.begin() + static_cast<std::ptrdiff_t>(body));
}

// True when frame ends in the CRC of the bytes before it; false for a frame
// too short to hold the CRC.
constexpr bool crc_matches(std::span<const std::uint8_t> frame) {
    if (frame.size() < kCrcLength) return false;
    const std::size_t body = frame.size() - kCrcLength;
    return std::ranges::equal(crc_detail::crc_bytes(frame.first(body)), frame.subspan(body));
}

// The frame of a fixed-length body: the body with its CRC after it.
template <std::size_t N>
constexpr std::array<std::uint8_t, N + kCrcLength> with_crc(const std::array<std::uint8_t, N> &body) {
    std::array<std::uint8_t, N + kCrcLength> frame{};
    std::ranges::copy(body, frame.begin());
    write_crc(frame);
    return frame;
}

// Appends the CRC of the bytes it holds to a growable frame (std::vector).
template <class Bytes>
constexpr void append_crc(Bytes &frame) {
    frame.resize(frame.size() + kCrcLength);
    write_crc(frame);
}

namespace crc_detail {
constexpr auto kCheckBody = std::to_array(kCheckInput);
static_assert(with_crc(kCheckBody)[9] == 0x37 && with_crc(kCheckBody)[10] == 0x4B, "check value, low byte first");
static_assert(crc_matches(with_crc(kCheckBody)));
static_assert(!crc_matches(std::array<std::uint8_t, 1>{0xFF}) && !crc_matches(std::span<const std::uint8_t>{}));
}  // namespace crc_detail

#endif
