// The simulator's bus of several sensors, the timing faults of its answers,
// and whether a master's line settings carry the sensors' characters.
#include <termios.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CrcFrame.h"
#include "bus.h"
#include "line.h"
#include "options.h"
#include "support.h"

namespace {

using sim::Bytes;
using sim::with_crc;
using namespace std::chrono_literals;

Bytes read_request(std::uint8_t to, std::uint8_t reg) { return with_crc({to, 0x03, 0x00, reg, 0x00, 0x01}); }
Bytes read_answer(std::uint8_t from, std::uint16_t value) {
    return with_crc({from, 0x03, 0x02, static_cast<std::uint8_t>(value >> 8U), static_cast<std::uint8_t>(value)});
}

// The sensors a command line puts on the bus.
std::vector<sim::SensorSettings> bus_of(std::vector<std::string> args) {
    args.insert(args.begin(), {"klx74b-sim", "--pty", "l"});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    const sim::CommandLine line = sim::parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.ask, sim::CommandLine::Ask::kServe) << line.error;
    return sim::sensors(line.options);
}

// What the bus sends back for each request, in hex; "" for no answer.
std::vector<std::string> replies(sim::Bus &bus, const std::vector<Bytes> &requests) {
    const sim::Log quiet(true);
    std::vector<std::string> out;
    for (const Bytes &r : requests) {
        const auto reply = bus.answer(r, quiet);
        out.push_back(reply ? support::hex(reply->bytes) : "");
    }
    return out;
}

TEST(SimBus, EachSensorAnswersAtItsOwnAddressWithItsOwnValue) {
    sim::Bus bus(bus_of({"--address", "3,7,12", "--raw", "100,200,300"}));
    EXPECT_EQ(bus.addresses(), "3, 7, 12");
    const std::vector<std::string> got = replies(
        bus, {read_request(3, 0), read_request(7, 0), read_request(12, 0), read_request(12, 15), read_request(5, 0)});
    const std::vector<std::string> expected = {support::hex(read_answer(3, 100)), support::hex(read_answer(7, 200)),
                                               support::hex(read_answer(12, 300)), support::hex(read_answer(12, 12)),
                                               ""};
    EXPECT_EQ(got, expected);
}

// At 0xFF every sensor answers: the master gets the answers ANDed, whose CRC
// fails; with one sensor left answering, its answer alone.
TEST(SimBus, TheAddressQueryCollidesWhereSeveralAnswer) {
    const Bytes query = read_request(0xFF, 15);
    struct Case {
        std::vector<std::string> args;
        Bytes expected;
    };
    const Case cases[] = {
        {{"--address", "3,7,12"}, sim::mixed({read_answer(3, 3), read_answer(7, 7), read_answer(12, 12)})},
        {{"--address", "3", "--address", "7"}, sim::mixed({read_answer(3, 3), read_answer(7, 7)})},
        {{"--address", "3,7", "--silent", "3"}, read_answer(7, 7)},
        {{"--address", "3,7", "--other-kind", "3"}, read_answer(7, 7)},
        {{"--address", "9"}, read_answer(9, 9)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        sim::Bus bus(bus_of(c.args));
        EXPECT_EQ(replies(bus, {query}), std::vector<std::string>{support::hex(c.expected)});
    }
    const Bytes collision = sim::mixed({read_answer(3, 3), read_answer(7, 7), read_answer(12, 12)});
    EXPECT_FALSE(crc_matches(collision)) << support::hex(collision);
}

TEST(SimBus, MixedBytesAreTheAndOfTheAnswersAlignedAtTheirStart) {
    EXPECT_EQ(sim::mixed({{0xF0, 0x0F}, {0x3C, 0xFF, 0x55}}), (Bytes{0x30, 0x0F, 0x55}));
    EXPECT_EQ(sim::mixed({{0x12, 0x34}}), (Bytes{0x12, 0x34}));
}

// The faults strike the sensors named, and only them; a silent sensor
// never holds up the others.
TEST(SimBus, FaultsStrikeTheirOwnSensor) {
    sim::Bus bus(bus_of({"--address", "3,7", "--silent", "7", "--corrupt-every", "1", "--faults-at", "3"}));
    const std::vector<std::string> got = replies(bus, {read_request(3, 0), read_request(7, 0)});
    ASSERT_EQ(got.size(), 2U);
    EXPECT_NE(got[0], "") << "answered";
    EXPECT_NE(got[0], support::hex(read_answer(3, 800))) << "with its CRC altered";
    EXPECT_EQ(got[1], "") << "7 is silent";
    sim::Bus other(bus_of({"--address", "3,7", "--corrupt-every", "1", "--faults-at", "7"}));
    EXPECT_EQ(replies(other, {read_request(3, 0)}), std::vector<std::string>{support::hex(read_answer(3, 800))});
}

// A device of another kind beside a sensor: at its own address it answers
// every request with exception 0x02, as a device without the sensor's
// registers; the sensor beside it answers as ever.
TEST(SimBus, ADeviceOfAnotherKindAnswersWithAnException) {
    sim::Bus bus(bus_of({"--address", "3,7", "--other-kind", "7"}));
    const Bytes write = with_crc({7, 0x06, 0x00, 0x0F, 0x00, 0x05});
    const std::vector<std::string> got =
        replies(bus, {read_request(7, 15), read_request(7, 0), write, read_request(3, 15)});
    const std::vector<std::string> expected = {
        support::hex(with_crc({7, 0x83, 0x02})), support::hex(with_crc({7, 0x83, 0x02})),
        support::hex(with_crc({7, 0x86, 0x02})), support::hex(read_answer(3, 3))};
    EXPECT_EQ(got, expected);
}

TEST(SimBus, OneSensorIsTheSensorAsBefore) {
    const std::vector<sim::SensorSettings> one = bus_of({"--address", "9", "--raw", "1234"});
    ASSERT_EQ(one.size(), 1U);
    EXPECT_EQ(one[0].slave.address, 9);
    EXPECT_EQ(one[0].slave.raw, 1234);
    sim::Bus bus(one);
    sim::Slave slave({.address = 9, .raw = 1234});
    for (const Bytes &r : {read_request(9, 0), read_request(0xFF, 15), read_request(9, 16), read_request(8, 0)}) {
        std::string why;
        const auto alone = slave.handle(r, &why);
        EXPECT_EQ(replies(bus, {r}), std::vector<std::string>{alone ? support::hex(*alone) : ""});
    }
}

// Late for the first N answers, then in time; trailing bytes after each.
TEST(SimFaults, LateAnswersAndTrailingBytes) {
    const sim::Log quiet(true);
    struct Case {
        const char *name;
        sim::FaultSettings settings;
        std::vector<unsigned> late_ms;  // per answer, 0 in time
        Bytes tail;
    };
    const Case cases[] = {
        {"late", {.late_ms = 300}, {300, 300, 300, 300}, {}},
        {"late for two", {.late_ms = 250, .late_for = 2}, {250, 250, 0, 0}, {}},
        {"one trailing zero", {.trailing = 1}, {0, 0, 0, 0}, {0x00}},
        {"five trailing 0xFF", {.trailing = 5, .trailing_value = 0xFF}, {0, 0, 0, 0}, Bytes(5, 0xFF)},
    };
    const Bytes answer = read_answer(1, 800);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Faults faults(c.settings);
        for (const unsigned expected : c.late_ms) {
            Bytes a = answer;
            ASSERT_TRUE(faults.apply(&a, quiet));
            const auto late = faults.lateness();
            EXPECT_EQ(late ? late->count() : 0, expected);
            Bytes whole = answer;
            whole.insert(whole.end(), c.tail.begin(), c.tail.end());
            EXPECT_EQ(a, whole);
        }
    }
}

// A pseudo-terminal keeps the speed and PARODD, not PARENB: there even and
// none are one; a serial device tells all three apart.
TEST(SimLine, AMasterMustMatchTheSensorsSpeedAndParity) {
    struct Case {
        tcflag_t cflag;
        speed_t speed;
        sim::Parity parity;
        bool on_a_pty;
        bool carries;
    };
    using P = sim::Parity;
    const Case cases[] = {
        {CS8, B9600, P::kNone, true, true},
        {CS8, B19200, P::kNone, true, false},
        {CS8 | PARODD, B9600, P::kNone, true, false},
        {CS8 | PARODD, B9600, P::kOdd, true, true},
        {CS8, B9600, P::kEven, true, true},
        {CS8, B9600, P::kOdd, true, false},
        {CS8 | PARENB, B9600, P::kEven, false, true},
        {CS8, B9600, P::kEven, false, false},
        {CS8 | PARENB | PARODD, B9600, P::kEven, false, false},
        {CS8 | PARENB | PARODD, B1200, P::kOdd, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(&c - cases));
        EXPECT_EQ(sim::carries(c.cflag, c.speed, 9600, c.parity, c.on_a_pty), c.carries);
    }
    EXPECT_TRUE(sim::carries(CS8 | PARENB | PARODD, B1200, 1200, P::kOdd, false));
}

// The times of a slow line: 8.3 ms a character at 1200 baud.
TEST(SimLine, TimesAt1200Baud) {
    using Ms = std::chrono::duration<double, std::milli>;
    const sim::LineTimes t = sim::line_times(1200);
    EXPECT_NEAR(Ms(t.character).count(), 8.333, 0.001);
    EXPECT_NEAR(Ms(t.frame_gap).count(), 32.08, 0.01);
}

}  // namespace
