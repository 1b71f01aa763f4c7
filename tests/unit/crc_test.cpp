/*
 * Checks a table-driven CRC-16/MODBUS routine and the helpers that close a frame with its CRC or
 * test it. The routine is held against fixed answers, against a bit-by-bit reference on generated
 * data, and its two tables against the rule that makes their entries. It returns the CRC with its
 * bytes exchanged, so the high byte of the result is the one that goes on the line first. A shared
 * list of complete frames feeds both the checksum tests and the frame tests.
 */
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "Crc.h"
#include "CrcFrame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// CRC-16/MODBUS bit by bit, straight from its definition: the reference the
// table-driven routine must agree with.
std::uint16_t reference_crc(const Bytes &data) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i)
            crc =
                (crc & 1U) ? static_cast<std::uint16_t>((crc >> 1U) ^ 0xA001U) : static_cast<std::uint16_t>(crc >> 1U);
    }
    return crc;
}

// The length is passed as 16 bits, so data of 65536 bytes or more would be checked only in part.
std::uint16_t crc(const Bytes &data) { return CRC16(data.data(), static_cast<std::uint16_t>(data.size())); }

TEST(Crc16, KnownAnswers) {
    EXPECT_EQ(crc({}), 0xFFFF);
    const std::string_view digits = "123456789";
    EXPECT_EQ(crc(Bytes(digits.begin(), digits.end())), 0x374B);
    EXPECT_EQ(crc({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01}), 0xA1D7);
    EXPECT_EQ(crc({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0x3180);        // a silent answer to a read
    EXPECT_EQ(crc({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0x0194);  // ... and to a write
}

// Frames as they are on the line, CRC included.
const Bytes kKnownFrames[] = {
    {0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01, 0xA1, 0xD7},  // address query
    {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A},  // pressure request to 1
    {0x01, 0x06, 0x00, 0x0F, 0x00, 0x02, 0x38, 0x08},  // write of address 2 to 1
    {0x01, 0x03, 0x02, 0x00, 0x01, 0x79, 0x84},        // address answer 1
    {0x01, 0x03, 0x02, 0x03, 0x20, 0xB9, 0x6C},        // pressure answer 1.0 MPa
    {0x01, 0x03, 0x02, 0x01, 0x05, 0x79, 0xD7},       {0x02, 0x03, 0x02, 0x03, 0x20, 0xFD, 0x6C},
    {0x01, 0x06, 0x00, 0x0F, 0x00, 0x07, 0xF8, 0x0B},
};

// The CRC follows the body low byte first. Its first byte cancels the low half of the register and
// its second what is left, so an intact frame ends at zero.
TEST(Crc16, EveryFrameWithItsCrcGivesZero) {
    for (const Bytes &frame : kKnownFrames) EXPECT_EQ(crc(frame), 0x0000) << testing::PrintToString(frame);
}

TEST(Crc16, TablesFollowTheirRule) {
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t t = static_cast<std::uint16_t>(i);
        for (int k = 0; k < 8; ++k)
            t = (t & 1U) ? static_cast<std::uint16_t>((t >> 1U) ^ 0xA001U) : static_cast<std::uint16_t>(t >> 1U);
        // For i = 1 the loop gives t = 0xC0C1, so the Hi table holds 0xC1 and the Lo table 0xC0:
        // Hi is the low byte of the usual value.
        ASSERT_EQ(auchCRCHi[i], t & 0xFF) << i;
        ASSERT_EQ(auchCRCLo[i], t >> 8) << i;
    }
}

TEST(Crc16, AgreesWithTheBitwiseDefinitionWithBytesExchanged) {
    std::uint32_t seed = 12345;
    // Lengths start at 0 to cover empty data, and the fixed seed makes a failure repeatable.
    for (int n = 0; n < 300; ++n) {
        Bytes data(static_cast<std::size_t>(n));
        for (auto &b : data) {
            seed = seed * 1103515245U + 12345U;
            b = static_cast<std::uint8_t>(seed >> 16U);
        }
        const std::uint16_t ref = reference_crc(data);
        // For "123456789" the reference gives 0x4B37 and the routine 0x374B.
        ASSERT_EQ(crc(data), static_cast<std::uint16_t>((ref << 8U) | (ref >> 8U))) << n;
    }
}

// --- Frames closed with their CRC --------------------------------------------

TEST(CrcFrame, BuildsAndAcceptsEveryKnownFrame) {
    for (const Bytes &frame : kKnownFrames) {
        Bytes built(frame.begin(), frame.end() - kCrcLength);
        append_crc(built);
        EXPECT_EQ(built, frame);
        EXPECT_TRUE(crc_matches(frame)) << testing::PrintToString(frame);
    }
    constexpr std::array<std::uint8_t, 6> kQueryBody = {0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01};
    // Being constexpr, this also proves that with_crc can run at compile time.
    constexpr auto kQuery = with_crc(kQueryBody);
    EXPECT_EQ(Bytes(kQuery.begin(), kQuery.end()), kKnownFrames[0]);
}

TEST(CrcFrame, RefusesEveryFrameWithOneBitWrong) {
    for (const Bytes &frame : kKnownFrames)
        for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
            Bytes damaged = frame;
            // Bit 13, for example, is mask 0x20 in byte 1. The CRC's own bytes are damaged in turn
            // too.
            damaged[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
            EXPECT_FALSE(crc_matches(damaged)) << testing::PrintToString(frame) << " bit " << bit;
        }
}

TEST(CrcFrame, RefusesFramesTooShortForACrc) {
    EXPECT_FALSE(crc_matches(Bytes{}));
    EXPECT_FALSE(crc_matches(Bytes{0xFF}));
    EXPECT_TRUE(crc_matches(Bytes{0xFF, 0xFF}));  // an empty body: the CRC's initial value
}

TEST(CrcFrame, WritesOnlyTheLastTwoBytesOfItsFrame) {
    const Bytes &answer = kKnownFrames[3];
    Bytes buffer(answer.begin(), answer.end());
    // Clears the CRC of the seven-byte frame, so that the comparison below passes only if
    // write_crc puts it back.
    buffer[5] = buffer[6] = 0x00;
    buffer.insert(buffer.end(), {0xAA, 0xBB});  // bytes after the frame
    write_crc(std::span(buffer).first(answer.size()));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 7), answer);
    EXPECT_EQ(buffer[7], 0xAA);
    EXPECT_EQ(buffer[8], 0xBB);

    // One byte has no room for a CRC and must stay as it was.
    Bytes one{0x5A};
    write_crc(one);
    EXPECT_EQ(one, Bytes{0x5A});
}

}  // namespace
