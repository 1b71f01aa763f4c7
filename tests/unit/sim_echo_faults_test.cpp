// The simulator's echo faults: an address write that the sensor has taken,
// with its echo lost or garbled on the line; nothing else is touched.
#include <gtest/gtest.h>

#include "CrcFrame.h"
#include "faults.h"
#include "log.h"
#include "slave.h"
#include "support.h"

namespace {

using sim::Bytes;
using sim::with_crc;

const Bytes kRead = with_crc({0x05, 0x03, 0x02, 0x03, 0x20});
const Bytes kEcho = with_crc({0x05, 0x06, 0x00, 0x0F, 0x00, 0x06});
const Bytes kRefusal = with_crc({0x05, 0x86, 0x03});

// What the master receives for each answer in turn; nothing for a lost one.
std::vector<std::optional<Bytes>> through(const sim::FaultSettings &settings, const std::vector<Bytes> &answers) {
    const sim::Log quiet(true);
    sim::Faults faults(settings);
    std::vector<std::optional<Bytes>> out;
    for (Bytes a : answers) out.push_back(faults.apply(&a, quiet) ? std::optional<Bytes>(a) : std::nullopt);
    return out;
}

TEST(SimEchoFaults, EveryNthEchoIsLostAndOnlyEchoesCount) {
    const auto got = through({.lose_echo_every = 2}, {kRead, kEcho, kRefusal, kEcho, kRead, kEcho, kEcho});
    const std::vector<std::optional<Bytes>> expected = {kRead, kEcho, kRefusal,    std::nullopt,
                                                        kRead, kEcho, std::nullopt};
    EXPECT_EQ(got, expected);
}

TEST(SimEchoFaults, GarbledEchoFailsItsCrcAndKeepsItsLength) {
    struct Case {
        const char *name;
        sim::FaultSettings settings;
    };
    const Case cases[] = {
        {"every echo", {.garble_echo_every = 1}},
        {"seeded", {.garble_echo_every = 1, .seeded = true, .seed = 11}},
        // A foreign answer gets a new CRC: the garbling must come after it.
        {"with foreign answers", {.foreign_every = 1, .garble_echo_every = 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Bytes> answers(20, kEcho);
        for (const auto &got : through(c.settings, answers)) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->size(), kEcho.size());
            EXPECT_FALSE(crc_matches(*got)) << support::hex(*got);
        }
        const auto reads = through(c.settings, {kRead, kRefusal});
        EXPECT_TRUE(crc_matches(*reads[0]) && crc_matches(*reads[1])) << "reads and refusals are not echoes";
    }
}

}  // namespace
