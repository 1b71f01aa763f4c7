// The bus's timing as the line keeps it, on the fake clock: the silence
// between frames, the recovery after a failed attempt, late answers that are
// never taken, bytes that come before the request has left, and the
// response time-out counted from the request's end on the wire.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "DEV_Config.h"
#include "KLX74B.h"
#include "fake_board.h"
#include "fake_line.h"
#include "modbus_rtu.h"
#include "sensor_frames.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fake::Call;
using fake::read_answer;

constexpr std::uint64_t kSend = fake::kRequestSendMs;
constexpr std::uint64_t kAnswered = kSend + fake::kSensorAnswerDelayMs;
constexpr std::uint64_t kTimeout = kResponseTimeoutMs;

const Bytes kPressureRead = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};

// When each request was written, on the fake clock.
std::vector<std::uint64_t> request_times() {
    std::vector<std::uint64_t> at;
    for (const fake::Event &e : fake::log())
        if (e.call == Call::Send) at.push_back(e.at_ms);
    return at;
}

class LineTiming : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        TXDEN_1 = 27;
        fake::adopt_port();
    }
    void TearDown() override { RTU_Configure({}); }

    static RTU_Answer read_pressure() {
        std::array<std::uint8_t, 7> answer{};
        return RTU_Exchange(kPressureRead, answer, RTU_Responder::Addressed);
    }
};

TEST_F(LineTiming, FrameGapFollowsTheSerialLineRule) {
    // t3.5 in whole milliseconds, and one for the clock: 3.5 characters up to
    // 19200 baud, 1.75 ms above it.
    struct Case {
        std::uint32_t baud;
        RTU_Parity parity;
        std::uint32_t gap_ms;
    };
    const Case cases[] = {
        {1200, RTU_Parity::None, 31},  // 29.2 ms
        {9600, RTU_Parity::None, 5},   // 3.65 ms
        {9600, RTU_Parity::Even, 6},   // 4.01 ms: 11 bits a character
        {19200, RTU_Parity::None, 3},  // 1.82 ms
        {38400, RTU_Parity::None, 3},  // 1.75 ms fixed
        {115200, RTU_Parity::Odd, 3},  // 1.75 ms fixed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        RTU_Settings settings;
        settings.baud = c.baud;
        settings.parity = c.parity;
        RTU_Configure(settings);
        EXPECT_EQ(RTU_Frame_Gap_ms(RTU_Default_Line()), c.gap_ms);
    }
}

// Bytes on the bus before a request push it back until the bus has been
// silent for t3.5 since the last of them; they are read and dropped, and
// the answer after the request is read from its start.
TEST_F(LineTiming, RequestWaitsForSilenceOnTheBus) {
    fake::queue_answer(read_answer(1, 800));
    ASSERT_EQ(read_pressure().status, RTU_Status::Ok);
    // Stray bytes 2 and 6 ms after the answer (a driver letting go of an
    // unbiased pair), then the next request.
    fake::deliver_at(kAnswered + 2, {0x00});
    fake::deliver_at(kAnswered + 6, {0x00});
    fake::queue_answer(read_answer(1, 801));
    std::array<std::uint8_t, 7> answer{};
    ASSERT_EQ(RTU_Exchange(kPressureRead, answer, RTU_Responder::Addressed).status, RTU_Status::Ok);
    EXPECT_EQ(answer[4], 801 & 0xFF);
    const auto at = request_times();
    ASSERT_EQ(at.size(), 2U);
    EXPECT_GE(at[1], kAnswered + 6 + RTU_Frame_Gap_ms(RTU_Default_Line()));
}

// A bus that never falls silent (another master, a babbling device) is no
// place to send: LineBusy after the response time-out, nothing sent.
// Through a reopen at the same speed and parity the port goes on hearing
// the bus (the claim holds it open): the silence heard since the first open
// counts, and the first request leaves at once. At another setting what it
// heard says nothing: the silence is counted from the reopen.
TEST_F(LineTiming, AReopenAtTheSameSettingKeepsTheSilenceHeard) {
    struct Case {
        const char *name;
        RTU_Parity parity;
        std::uint64_t wait_ms;
    };
    RTU_Settings even;
    even.parity = RTU_Parity::Even;
    RTU_Line even_line;
    even_line.settings = even;
    const Case cases[] = {
        {"the same setting", RTU_Parity::None, 0},
        {"another parity", RTU_Parity::Even, RTU_Frame_Gap_ms(even_line)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        RTU_Line line;
        RTU_Set_Direction(line, DEV_Direction_Line());
        const char *why = nullptr;
        ASSERT_EQ(RTU_Open(line, fake::port_path().c_str(), &why), 0) << why;
        DEV_Delay_ms(20);  // the bus silent meanwhile
        RTU_Close_For_Reopen(line);
        RTU_Settings settings;
        settings.parity = c.parity;
        RTU_Configure(line, settings);
        ASSERT_EQ(RTU_Open(line, fake::port_path().c_str(), &why), 0) << why;
        const std::uint64_t reopened = fake::now_ms();
        fake::queue_answer(read_answer(1, 800));
        std::array<std::uint8_t, 7> answer{};
        EXPECT_EQ(RTU_Exchange(line, kPressureRead, answer, RTU_Responder::Addressed).status, RTU_Status::Ok);
        const auto at = request_times();
        ASSERT_EQ(at.size(), 1U);
        EXPECT_EQ(at[0] - reopened, c.wait_ms);
        RTU_Close(line);
    }
}

TEST_F(LineTiming, BusThatIsNeverSilentGetsNoRequest) {
    for (std::uint64_t t = 0; t < 3 * kTimeout; t += 2) fake::deliver_at(t, {0x55});
    EXPECT_EQ(read_pressure().status, RTU_Status::LineBusy);
    EXPECT_TRUE(fake::writes().empty());
}

// The silence before the next request, after each kind of answer: the frame
// gap after a whole frame (a reading, an exception), the inter-byte time-out
// after a frame whose end is not known (a bad CRC, a frame cut short), the
// late-answer guard after none.
TEST_F(LineTiming, SilenceAfterAnAnswerFitsWhatCameOfIt) {
    Bytes garbled = read_answer(1, 800);
    garbled.back() ^= 0xFFU;
    const Bytes cut(garbled.begin(), garbled.begin() + 4);
    const std::uint32_t gap = RTU_Frame_Gap_ms(RTU_Default_Line());
    struct Case {
        const char *what;
        Bytes answer;
        RTU_Status status;
        std::uint64_t quiet_ms;  // from the end of what came
    };
    const Case cases[] = {
        {"a reading", read_answer(1, 800), RTU_Status::Ok, gap},
        {"an exception", fake::framed({0x01, 0x83, 0x02}), RTU_Status::Exception, gap},
        {"a bad CRC", garbled, RTU_Status::BadCrc, kByteTimeoutMs},
        {"a frame cut short", cut, RTU_Status::ShortFrame, kByteTimeoutMs},
        {"no answer", {}, RTU_Status::Timeout, kLateAnswerGuardTimeouts * kTimeout},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fake::queue_answer(c.answer);
        EXPECT_EQ(read_pressure().status, c.status);
        // The end of what came: the read's end, or the time-out's.
        const std::uint64_t ended = fake::now_ms();
        fake::queue_answer(read_answer(1, 800));
        EXPECT_EQ(read_pressure().status, RTU_Status::Ok);
        const auto at = request_times();
        ASSERT_EQ(at.size(), 2U);
        const std::uint64_t since = c.status == RTU_Status::ShortFrame ? ended - kByteTimeoutMs : ended;
        EXPECT_EQ(at[1] - since, c.quiet_ms);
    }
}

// An answer that comes after the response time-out, by one to three
// time-outs, is read and dropped in the silence that follows the time-out,
// never taken as the answer to the next request, whichever it is.
TEST_F(LineTiming, LateAnswerIsNeverTaken) {
    for (const std::uint64_t late : {kTimeout + 1, 2 * kTimeout, 3 * kTimeout}) {
        SCOPED_TRACE(late);
        SetUp();
        support::StdoutCapture quiet;
        testing::internal::CaptureStderr();
        // The query's answer comes late, with the address of a sensor at 5;
        // asked again, the sensor at 7 answers in time.
        fake::queue_answer(read_answer(5, 5), static_cast<std::int64_t>(late));
        fake::queue_answer(read_answer(7, 7));
        UBYTE address = 0;
        EXPECT_EQ(KLX74B_Ask_Address(&address).status, RTU_Status::Ok);
        EXPECT_EQ(address, 7);
        // The pressure's answer late too: its raw value is never returned.
        fake::queue_answer(read_answer(7, 5), static_cast<std::int64_t>(late));
        fake::queue_answer(read_answer(7, 800));
        UWORD raw = 0;
        EXPECT_EQ(KLX74B_Read_Pressure(7, &raw).status, RTU_Status::Ok);
        EXPECT_EQ(raw, 800);
        testing::internal::GetCapturedStderr();
        quiet.finish();
        EXPECT_EQ(fake::writes().size(), 4U);
    }
}

// A sensor that is late for a while, then fast again: each late answer
// costs its attempt, and the first answer in time is the reading.
TEST_F(LineTiming, SensorLateThenFastGivesItsReading) {
    for (int i = 0; i < 3; ++i) fake::queue_answer(read_answer(1, static_cast<std::uint16_t>(100 + i)), 2 * kTimeout);
    fake::queue_answer(read_answer(1, 800));
    fake::queue_answer(read_answer(1, 801));
    testing::internal::CaptureStderr();
    UWORD raw = 0;
    EXPECT_EQ(KLX74B_Read_Pressure(1, &raw).status, RTU_Status::Ok);
    EXPECT_EQ(raw, 800);
    EXPECT_EQ(KLX74B_Read_Pressure(1, &raw).status, RTU_Status::Ok);
    EXPECT_EQ(raw, 801);
    testing::internal::GetCapturedStderr();
    // Each request after a time-out waits out the silence that follows it.
    const auto at = request_times();
    ASSERT_EQ(at.size(), 5U);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_GE(at[i] - at[i - 1], kSend + kTimeout + kLateAnswerGuardTimeouts * kTimeout);
}

// The silence after a time-out is a setting: none beyond t3.5 for a master
// that takes no answer from another address than the one it asked.
TEST_F(LineTiming, SilenceAfterATimeOutIsASetting) {
    for (const std::uint32_t guard : {0U, kLateAnswerGuardTimeouts}) {
        SCOPED_TRACE(guard);
        SetUp();
        RTU_Settings settings;
        settings.response_timeout_ms = 20;
        settings.late_answer_guard_timeouts = guard;
        RTU_Configure(settings);
        EXPECT_EQ(read_pressure().status, RTU_Status::Timeout);
        fake::queue_answer(read_answer(1, 800));
        EXPECT_EQ(read_pressure().status, RTU_Status::Ok);
        const auto at = request_times();
        ASSERT_EQ(at.size(), 2U);
        // The time-out's own 20 ms of silence count; t3.5 has passed in them.
        EXPECT_EQ(at[1] - at[0], kSend + 20 + guard * 20U);
    }
}

// Trailing bytes after each answer: the answer is taken, the bytes are
// dropped before the next request, and every request reads a whole answer.
TEST_F(LineTiming, TrailingBytesAfterEachAnswerCostNothing) {
    for (int i = 0; i < 5; ++i) {
        Bytes answer = read_answer(1, static_cast<std::uint16_t>(800 + i));
        answer.insert(answer.end(), {0x00, 0x00, 0x00, 0x00, 0x00});
        fake::queue_answer(answer);
    }
    for (int i = 0; i < 5; ++i) {
        UWORD raw = 0;
        ASSERT_EQ(KLX74B_Read_Pressure(1, &raw).status, RTU_Status::Ok);
        EXPECT_EQ(raw, 800 + i);
    }
    EXPECT_EQ(fake::writes().size(), 5U) << "one request a reading";
}

// An answer whose bytes come one by one, as a UART hands them on at the
// line's speed, is taken in two reads: its first byte, then the rest once
// its wire time has passed. Bytes slower than that are waited for up to the
// inter-byte time-out since the last one; a frame that stops short ends
// that long after its last byte.
TEST_F(LineTiming, AnAnswerComingByteByByteIsReadInOneGo) {
    const Bytes reading = read_answer(1, 800);
    const Bytes exception = fake::framed({0x01, 0x83, 0x02});
    const Bytes cut(reading.begin(), reading.begin() + 3);
    struct Case {
        const char *what;
        Bytes bytes;
        std::uint64_t gap_ms;
        RTU_Status status;
        std::size_t most_reads;
    };
    const Case cases[] = {
        {"a reading at 9600 baud's pace", reading, 1, RTU_Status::Ok, 2},
        {"an exception at that pace", exception, 1, RTU_Status::Exception, 2},
        {"a reading all at once", reading, 0, RTU_Status::Ok, 1},
        // Each byte's pause ends before it: a read that finds nothing, then one that takes it.
        {"a slow sender within the inter-byte time-out", reading, 60, RTU_Status::Ok, 14},
        {"a frame cut after three bytes", cut, 1, RTU_Status::ShortFrame, 3},
        {"a gap beyond the inter-byte time-out", reading, 120, RTU_Status::ShortFrame, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        fake::adopt_port();
        fake::queue_answer(c.bytes, fake::kSensorAnswerDelayMs, c.gap_ms);
        const RTU_Answer answer = read_pressure();
        EXPECT_EQ(answer.status, c.status);
        std::size_t reads = 0;
        std::uint64_t last_byte_at = 0;
        for (const fake::Event &e : fake::log()) {
            if (e.call == Call::Receive) ++reads;
            if (e.call == Call::ReceiveByte) last_byte_at = e.at_ms;
        }
        EXPECT_LE(reads, c.most_reads);
        if (c.status == RTU_Status::ShortFrame) {
            EXPECT_EQ(fake::now_ms() - last_byte_at, kByteTimeoutMs) << "given up after the inter-byte time-out";
        }
    }
}

// Without a direction line (an adapter that turns the bus itself) the
// request's wire time passes before the response time-out starts: at 1200
// baud the request alone takes 67 ms, more than a 50 ms time-out. A byte
// that comes while the request is still on the wire is no answer to it.
TEST_F(LineTiming, WithoutADirectionLineTheTimeOutStartsAtTheWiresEnd) {
    RTU_Settings settings;
    settings.baud = 1200;
    settings.drive_direction = false;
    settings.response_timeout_ms = 50;
    RTU_Configure(settings);
    fake::set_request_send_ms(67);
    // The answer 40 ms after the request has left: 107 ms after the write.
    fake::queue_answer(read_answer(1, 800), 40);
    std::array<std::uint8_t, 7> answer{};
    EXPECT_EQ(RTU_Exchange(kPressureRead, answer, RTU_Responder::Addressed).status, RTU_Status::Ok);
    EXPECT_TRUE(std::none_of(fake::log().begin(), fake::log().end(), [](const fake::Event &e) {
        return e.call == Call::Write || e.call == Call::Drain;
    })) << "no direction line driven, no drain";

    // Bytes 30 ms after the write, while the request is on the wire.
    fake::queue_answer(read_answer(1, 800), -37);
    EXPECT_EQ(RTU_Exchange(kPressureRead, answer, RTU_Responder::Addressed).status, RTU_Status::LineBusy);
}

// Only the query address takes an answer from any address; any other
// request takes its own address's answer alone.
TEST_F(LineTiming, AnyResponderIsTheCallersChoice) {
    const Bytes query = {0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01, 0xA1, 0xD7};
    std::array<std::uint8_t, 7> answer{};
    fake::queue_answer(read_answer(9, 9));
    EXPECT_EQ(RTU_Exchange(query, answer, RTU_Responder::Any).status, RTU_Status::Ok);
    fake::queue_answer(read_answer(9, 9));
    EXPECT_EQ(RTU_Exchange(query, answer, RTU_Responder::Addressed).status, RTU_Status::Foreign);
}

}  // namespace
