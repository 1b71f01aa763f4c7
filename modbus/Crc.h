// CRC-16 of Modbus RTU frames.
//
// Modbus RTU closes every frame with CRC-16/MODBUS (reflected polynomial
// 0xA001, initial value 0xFFFF, no final XOR), low byte first on the wire.
// CRC16 returns that CRC with its two bytes exchanged, so that the high byte of
// the result is the one sent first.
#ifndef KLX74B_SENSOR_CRC_H
#define KLX74B_SENSOR_CRC_H

#include <array>
#include <cstdint>

namespace crc_detail {

// T(i): the byte i run through eight steps of the reflected CRC register.
constexpr std::uint16_t table_entry(unsigned index) {
    auto value = static_cast<std::uint16_t>(index);
    for (int bit = 0; bit < 8; ++bit) {
        const bool carry = (value & 1U) != 0;
        value = static_cast<std::uint16_t>(value >> 1U);
        if (carry) value = static_cast<std::uint16_t>(value ^ 0xA001U);
    }
    return value;
}

constexpr std::array<std::uint8_t, 256> make_table(bool high_byte_of_entry) {
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        const std::uint16_t entry = table_entry(i);
        table[i] = static_cast<std::uint8_t>(high_byte_of_entry ? entry >> 8U : entry & 0xFFU);
    }
    return table;
}

}  // namespace crc_detail

// The two lookup tables: auchCRCHi[i] is the low byte of T(i), auchCRCLo[i]
// its high byte. The names follow the accumulators they feed, not the halves
// of T(i).
inline constexpr std::array<std::uint8_t, 256> auchCRCHi = crc_detail::make_table(false);
inline constexpr std::array<std::uint8_t, 256> auchCRCLo = crc_detail::make_table(true);

static_assert(auchCRCHi[0] == 0x00 && auchCRCHi[1] == 0xC1 && auchCRCHi[2] == 0x81 && auchCRCHi[3] == 0x40);
static_assert(auchCRCLo[0] == 0x00 && auchCRCLo[1] == 0xC0 && auchCRCLo[2] == 0xC1 && auchCRCLo[3] == 0x01);

// CRC over usDataLen bytes at puchMsg: the byte to send first in the high
// byte. No bytes give 0xFFFF; a whole frame with its CRC bytes gives 0x0000.
// Pure, and usable in constant expressions.
constexpr std::uint16_t CRC16(const std::uint8_t *puchMsg, std::uint16_t usDataLen) {
    std::uint8_t high = 0xFF;
    std::uint8_t low = 0xFF;
    for (std::uint16_t i = 0; i < usDataLen; ++i) {
        const std::uint8_t index = high ^ puchMsg[i];
        high = low ^ auchCRCHi[index];
        low = auchCRCLo[index];
    }
    return static_cast<std::uint16_t>(high << 8U | low);
}

namespace crc_detail {
constexpr std::uint8_t kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(CRC16(kCheckInput, sizeof kCheckInput) == 0x374B, "CRC-16/MODBUS check value, bytes exchanged");
}  // namespace crc_detail

#endif
