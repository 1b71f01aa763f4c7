// The simulated sensor's answers, frame by frame.
#include <algorithm>

#include <gtest/gtest.h>

#include "slave.h"
#include "support.h"

namespace {

using sim::Bytes;
using sim::with_crc;

// One row of the table: a request and the answer it must get. Both stay without CRC so that the
// rows show bare bytes; the loop adds the CRC to each with with_crc.
struct Case {
    const char *name;
    Bytes request;                // without CRC
    // An empty optional means silence, which is a different result from an exception frame such as
    // 0x09 0x83 0x02: that one is an answer and has to match byte for byte.
    std::optional<Bytes> answer;  // without CRC; nothing for no answer
};

// A request body: address, function, register and count or value, big-endian.
Bytes request(std::uint8_t to, std::uint8_t function, std::uint16_t reg, std::uint16_t word) {
    // The cast after the shift keeps the low eight bits, so a word of 0x0105 goes out as 0x01 0x05
    // and register 15 as 0x00 0x0F.
    return {to,
            function,
            static_cast<std::uint8_t>(reg >> 8U),
            static_cast<std::uint8_t>(reg),
            static_cast<std::uint8_t>(word >> 8U),
            static_cast<std::uint8_t>(word)};
}

Bytes read_request(std::uint8_t to, std::uint16_t reg, std::uint16_t count) { return request(to, 0x03, reg, count); }

Bytes write_request(std::uint8_t to, std::uint16_t reg, std::uint16_t value) { return request(to, 0x06, reg, value); }

TEST(SimSlave, AnswersAsTheSensorDoes) {
    // The header is address, function and a byte count of 32 (16 registers of two bytes); 0x03
    // 0x20 is register 0, the raw value 800.
    Bytes all_registers = {0x09, 0x03, 32, 0x03, 0x20};
    // Five bytes stand already; 28 zeros fill registers 1 to 14, and the two bytes pushed next are
    // register 15, the address 9. That makes 35 bytes before the CRC.
    all_registers.resize(5 + 28, 0);
    all_registers.push_back(0x00);
    all_registers.push_back(0x09);
    // An exception answer has the function with its top bit set (0x03 gives 0x83, 0x06 gives
    // 0x86), then a code: 2 for a register outside what may be read or written, 3 for a bad count
    // or value, 1 for an unknown function. A read of 2 from register 15 runs past the last
    // register. The value 0x0105 has a low byte of 5, a valid address by itself, so its refusal
    // shows that the whole word is checked.
    const Case cases[] = {
        {"pressure", read_request(9, 0, 1), Bytes{0x09, 0x03, 0x02, 0x03, 0x20}},
        {"address", read_request(9, 15, 1), Bytes{0x09, 0x03, 0x02, 0x00, 0x09}},
        {"address at 0xFF", read_request(0xFF, 15, 1), Bytes{0x09, 0x03, 0x02, 0x00, 0x09}},
        {"pressure at 0xFF", read_request(0xFF, 0, 1), std::nullopt},
        {"other address", read_request(8, 0, 1), std::nullopt},
        {"a register between", read_request(9, 7, 1), Bytes{0x09, 0x03, 0x02, 0x00, 0x00}},
        {"all sixteen", read_request(9, 0, 16), all_registers},
        {"past the map", read_request(9, 15, 2), Bytes{0x09, 0x83, 0x02}},
        {"outside the map", read_request(9, 16, 1), Bytes{0x09, 0x83, 0x02}},
        {"no registers", read_request(9, 0, 0), Bytes{0x09, 0x83, 0x03}},
        {"write of another register", write_request(9, 0, 5), Bytes{0x09, 0x86, 0x02}},
        {"address 0", write_request(9, 15, 0), Bytes{0x09, 0x86, 0x03}},
        {"address 254", write_request(9, 15, 254), Bytes{0x09, 0x86, 0x03}},
        {"address 0x0105", write_request(9, 15, 0x0105), Bytes{0x09, 0x86, 0x03}},
        {"write at 0xFF", write_request(0xFF, 15, 5), std::nullopt},
        {"another function", Bytes{0x09, 0x04, 0x00, 0x00, 0x00, 0x01}, Bytes{0x09, 0x84, 0x01}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new slave for each row, so that no row depends on what an earlier one did.
        sim::Slave slave({.address = 9, .raw = 800});
        std::string why;
        const auto answer = slave.handle(with_crc(c.request), &why);
        // Fatal on purpose: the comparison below dereferences c.answer, which holds a value only
        // if both sides agree that there is an answer.
        ASSERT_EQ(answer.has_value(), c.answer.has_value()) << why;
        if (answer) {
            EXPECT_EQ(support::hex(*answer), support::hex(with_crc(*c.answer)));
        }
        // Holds for all rows, because each write in the table is either refused or left
        // unanswered.
        EXPECT_EQ(slave.address(), 9);
    }
}

TEST(SimSlave, WriteTakesTheNewAddress) {
    // 1 and 253 are the ends of the accepted range; the table above has 0 and 254 refused.
    for (int address : {1, 2, 200, 253}) {
        sim::Slave slave({.address = 9});
        std::string why;
        const Bytes request = with_crc(write_request(9, 15, static_cast<std::uint16_t>(address)));
        // A taken write is answered with the request itself, CRC included, so the echo still
        // carries the old address 9 although the slave has already moved.
        EXPECT_EQ(slave.handle(request, &why), request) << address;
        EXPECT_EQ(slave.address(), address);
        // Now only the new address (and 0xFF) gets answers.
        EXPECT_EQ(slave.handle(with_crc(read_request(9, 0, 1)), &why).has_value(), address == 9);
        EXPECT_TRUE(slave.handle(with_crc(read_request(static_cast<std::uint8_t>(address), 0, 1)), &why).has_value());
    }
}

// The master whose echo was lost cannot tell a taken write from a refused
// one by sending it again: once taken, the old address is dead.
TEST(SimSlave, TakenWriteLeavesTheOldAddressSilent) {
    sim::Slave slave({.address = 3});
    std::string why;
    const Bytes write = with_crc(write_request(3, 15, 4));
    EXPECT_EQ(slave.handle(write, &why), write);
    // The frame is unchanged and its CRC still good; it goes unanswered because it names address 3
    // and the slave now listens at 4.
    EXPECT_FALSE(slave.handle(write, &why)) << "the same write again, to the old address";
    EXPECT_EQ(slave.address(), 4);
    // The answer names 4 twice, as the sender in its first byte and as the value of register 15,
    // although the request went to 0xFF.
    EXPECT_EQ(support::hex(*slave.handle(with_crc(read_request(0xFF, 15, 1)), &why)),
              support::hex(with_crc({0x04, 0x03, 0x02, 0x00, 0x04})))
        << "the address query finds it at the new address";
    // Answering the query at 0xFF must not bring address 3 back.
    EXPECT_FALSE(slave.handle(write, &why)) << "nor after the query";
}

TEST(SimSlave, BadFramesGetNoAnswer) {
    sim::Slave slave({.address = 1});
    std::string why;
    Bytes frame = with_crc(read_request(1, 0, 1));
    // The frame is six bytes of body and two of CRC, so index 7 is the last CRC byte; one flipped
    // bit there spoils the check and leaves the body intact.
    frame[7] ^= 0x40;
    EXPECT_FALSE(slave.handle(frame, &why));
    // Too short to hold a body and a CRC; like the empty frame after it, it must give no answer
    // rather than an exception.
    EXPECT_FALSE(slave.handle(Bytes{0x01, 0x03}, &why));
    EXPECT_FALSE(slave.handle(Bytes{}, &why));
}

TEST(SimSlave, ConfiguredMisbehaviour) {
    std::string why;
    // The echo names 99 while the write asked for 2, so a master that compares the echo sees a
    // mismatch even though the address did change.
    sim::Slave echo({.address = 1, .echo = 99});
    EXPECT_EQ(support::hex(*echo.handle(with_crc(write_request(1, 15, 2)), &why)),
              support::hex(with_crc(write_request(1, 15, 99))));
    EXPECT_EQ(echo.address(), 2) << "the write itself is taken";

    // Only the sender byte is altered: register 15 still reads 1, the slave's real address.
    sim::Slave foreign({.address = 1, .answer_as = 77});
    EXPECT_EQ(support::hex(*foreign.handle(with_crc(read_request(1, 15, 1)), &why)),
              support::hex(with_crc({77, 0x03, 0x02, 0x00, 0x01})));

    // The value 2 would be accepted otherwise, so exception 3 here comes from the option and not
    // from the range check.
    sim::Slave refusing({.address = 1, .refuse_writes = true});
    EXPECT_EQ(support::hex(*refusing.handle(with_crc(write_request(1, 15, 2)), &why)),
              support::hex(with_crc({0x01, 0x86, 0x03})));
    EXPECT_EQ(refusing.address(), 1);

    sim::Slave ramp({.address = 1, .raw = 1000, .ramp = true});
    std::vector<int> seen;
    // 120 readings have to be enough to climb from 1000 to the top at 1400, which the maximum
    // below expects to be hit exactly.
    for (int i = 0; i < 120; ++i) {
        const Bytes a = *ramp.handle(with_crc(read_request(1, 0, 1)), &why);
        // The data follows address, function and byte count, high byte first: 0x03 0xE8 gives 3 *
        // 256 + 232 = 1000.
        seen.push_back(a[3] << 8 | a[4]);
    }
    EXPECT_EQ(seen[0], 1000);
    EXPECT_NE(seen[1], seen[0]) << "moves every reading";
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 1400);
    EXPECT_EQ(*std::min_element(seen.begin(), seen.end()), 1000);
}

}  // namespace
