// The sensor exchange against the fake board: frames, decoding, retries and
// their timing, the direction line.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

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
using fake::framed;
using fake::read_answer;
using fake::write_echo;

const Bytes kAddressQuery = {0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01, 0xA1, 0xD7};

// The line's times on the fake clock: a request on the fake UART, and with
// the sensor's answer after it; the silence between frames at 9600 baud
// (t3.5, 3.65 ms, rounded up, and a millisecond for the clock); the response
// time-out of a silent sensor, and the silence that must follow it.
constexpr std::uint64_t kSend = fake::kRequestSendMs;
constexpr std::uint64_t kAnswered = kSend + fake::kSensorAnswerDelayMs;
constexpr std::uint64_t kGap = 5;
constexpr std::uint64_t kTimeout = kResponseTimeoutMs;
constexpr std::uint64_t kLateGuard = kLateAnswerGuardTimeouts * kTimeout;

// A fresh fake board, and the default line on its port.
void reset_line() {
    fake::reset();
    fake::adopt_port();
}

Bytes corrupted(Bytes frame) {
    frame.back() ^= 0x01;
    return frame;
}

Bytes repeat(const Bytes &frame, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

class SensorExchange : public testing::Test {
protected:
    void SetUp() override {
        reset_line();
        TXDEN_1 = 27;
        TXDEN_2 = 22;
    }
};

TEST_F(SensorExchange, RequestsAreTheProtocolFrames) {
    fake::queue_answer(read_answer(1, 1));
    EXPECT_EQ(KLX74B_get_addr(), 1);
    fake::queue_answer(read_answer(1, 0x0320));
    KLX74B_get_pressure(1);
    fake::queue_answer(write_echo(1, 2));
    KLX74B_set_addr(1, 2);
    fake::queue_answer(read_answer(200, 0));
    KLX74B_get_pressure(200);

    // Written out in full: a CRC computed here by the code under test would
    // agree with the requests whatever it got wrong.
    Bytes expected = kAddressQuery;
    for (const Bytes &f :
         {Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}, Bytes{0x01, 0x06, 0x00, 0x0F, 0x00, 0x02, 0x38, 0x08},
          Bytes{0xC8, 0x03, 0x00, 0x00, 0x00, 0x01, 0x95, 0x93}})
        expected.insert(expected.end(), f.begin(), f.end());
    EXPECT_EQ(support::hex(fake::bytes_written()), support::hex(expected));
}

TEST_F(SensorExchange, AddressIsTheLowByteOfTheRegister) {
    fake::queue_answer({0x01, 0x03, 0x02, 0x01, 0x05, 0x79, 0xD7});
    EXPECT_EQ(KLX74B_get_addr(), 5);
    // The query always goes to 0xFF, whatever was answered before.
    fake::queue_answer(read_answer(9, 200));
    EXPECT_EQ(KLX74B_get_addr(), 200);
    EXPECT_EQ(support::hex(fake::bytes_written()), support::hex(repeat(kAddressQuery, 2)));
}

TEST_F(SensorExchange, PressureIsCountsOf1250Pascal) {
    struct Case {
        std::uint16_t raw;
        float mpa;
    };
    for (const Case c : {Case{0x0000, 0.0F}, Case{0x0001, 0.00125F}, Case{0x00C8, 0.25F}, Case{0x0320, 1.0F},
                         Case{0x8000, 40.96F}, Case{0xFFFF, 81.91875F}}) {
        fake::queue_answer(read_answer(1, c.raw));
        const float p = KLX74B_get_pressure(1);
        EXPECT_EQ(p, static_cast<float>(c.raw) / 800.0F) << c.raw;
        EXPECT_FLOAT_EQ(p, c.mpa) << c.raw;
    }
}

// A frame with a good CRC is taken only when it answers this request: the
// address asked, the function sent, the byte count of one register, the
// write echoed as sent. Anything else is one failed attempt, told with what
// was wrong, and the request goes out again.
TEST_F(SensorExchange, AnswersAreCheckedAgainstTheRequest) {
    struct Case {
        const char *name;
        Bytes wrong;
        std::function<int()> call;  // the operation's result once the right answer has come
        RTU_Status told;
        int result;
    };
    const Case cases[] = {
        {"another address answers the pressure read",
         {0x02, 0x03, 0x02, 0x03, 0x20, 0xFD, 0x6C},
         [] { return static_cast<int>(KLX74B_get_raw_pressure(1)); },
         RTU_Status::Foreign,
         800},
        {"another function code", framed({0x01, 0x04, 0x02, 0x03, 0x20}),
         [] { return static_cast<int>(KLX74B_get_raw_pressure(1)); }, RTU_Status::WrongFunction, 800},
        {"the byte count of two registers", framed({0x01, 0x03, 0x04, 0x03, 0x20}),
         [] { return static_cast<int>(KLX74B_get_raw_pressure(1)); }, RTU_Status::Mismatch, 800},
        {"an echo of 7 for a write of 2",
         {0x01, 0x06, 0x00, 0x0F, 0x00, 0x07, 0xF8, 0x0B},
         [] { return static_cast<int>(KLX74B_set_addr(1, 2)); },
         RTU_Status::Mismatch,
         2},
        {"an exception to the read", framed({0x01, 0x83, 0x02}),
         [] { return static_cast<int>(KLX74B_get_raw_pressure(1)); }, RTU_Status::Exception, 800},
        {"a function code of another request to the query", framed({0x01, 0x06, 0x00, 0x0F, 0x00}),
         [] { return static_cast<int>(KLX74B_get_addr()); }, RTU_Status::WrongFunction, 1},
    };
    // The failed attempts, into the list the sink was given as its context.
    std::vector<KLX74B_Event> failed;
    KLX74B_set_notice_sink(
        [](void *context, const KLX74B_Event &event) {
            if (event.notice == KLX74B_Notice::AttemptFailed)
                static_cast<std::vector<KLX74B_Event> *>(context)->push_back(event);
        },
        &failed);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_line();
        failed.clear();
        fake::queue_answer(c.wrong);
        const bool write = c.wrong[1] == 0x06 && c.wrong.size() == 8;
        // After a failed write the query finds the sensor still at 1.
        if (write) fake::queue_answer(read_answer(1, 1));
        fake::queue_answer(write ? write_echo(1, 2) : read_answer(1, c.result == 1 ? 1 : 800));
        support::StdoutCapture quiet;
        EXPECT_EQ(c.call(), c.result);
        quiet.finish();
        ASSERT_EQ(failed.size(), 1U);
        EXPECT_EQ(failed[0].status, c.told);
        if (c.told == RTU_Status::Exception) {
            EXPECT_EQ(failed[0].exception_code, 0x02);
        }
        EXPECT_EQ(fake::writes().size(), write ? 3U : 2U);
    }
    KLX74B_set_notice_sink(nullptr);
}

// The query answered with 0, the broadcast address: no write may go there.
// It is told and asked again after the pause, as a failed answer is.
TEST_F(SensorExchange, AnAddressOfZeroIsAskedAgain) {
    std::vector<KLX74B_Notice> told;
    KLX74B_set_notice_sink(
        [](void *context, const KLX74B_Event &event) {
            static_cast<std::vector<KLX74B_Notice> *>(context)->push_back(event.notice);
        },
        &told);
    fake::queue_answer(read_answer(1, 0));
    fake::queue_answer(read_answer(1, 0x0100));  // the high byte is no part of the address
    fake::queue_answer(read_answer(4, 4));
    EXPECT_EQ(KLX74B_get_addr(), 4);
    EXPECT_EQ(told, (std::vector<KLX74B_Notice>{KLX74B_Notice::AddressZero, KLX74B_Notice::AddressZero}));
    EXPECT_EQ(fake::delays(), (std::vector<std::uint32_t>{1000, 1000}));
    UBYTE echoed = 0;
    EXPECT_EQ(KLX74B_Write_Address(0, 1, &echoed).status, RTU_Status::Mismatch);
    EXPECT_EQ(fake::writes().size(), 3U) << "nothing written to address 0";
    KLX74B_set_notice_sink(nullptr);
}

// Each request leaves in one write; a lost answer costs the response
// time-out, a cut one the inter-byte time-out after its last byte, never a
// wait for every byte that did not come.
TEST_F(SensorExchange, RequestsLeaveWholeAndAnswersAreTimed) {
    fake::queue_answer({});
    fake::queue_answer({0x01, 0x03, 0x02});
    fake::queue_answer(read_answer(1, 800));
    EXPECT_EQ(KLX74B_get_raw_pressure(1), 800);
    EXPECT_EQ(fake::writes(), (std::vector<std::size_t>{8, 8, 8}));
    // The time-out, and the silence after it; the cut frame ended by the
    // inter-byte time-out, which is its recovery too.
    EXPECT_EQ(fake::now_ms(), kSend + kTimeout + kLateGuard + kAnswered + kByteTimeoutMs + kAnswered);
    // --timeout sets the response time-out.
    reset_line();
    RTU_Settings settings;
    settings.response_timeout_ms = 250;
    RTU_Configure(settings);
    fake::queue_answer({});
    fake::queue_answer(read_answer(1, 800));
    EXPECT_EQ(KLX74B_get_raw_pressure(1), 800);
    EXPECT_EQ(fake::now_ms(), kSend + 250 + kLateAnswerGuardTimeouts * 250 + kAnswered);
    RTU_Configure({});
}

// The run's deadline and the stop end an operation in whatever it waits
// for, and say which; the direction line is left receiving.
TEST_F(SensorExchange, DeadlineAndStopEndAnOperation) {
    fake::queue_answer({});
    fake::queue_answer({});
    WAIT_Set_Deadline(1500);
    UBYTE address = 0;
    EXPECT_EQ(KLX74B_Ask_Address(&address).status, RTU_Status::Expired);
    EXPECT_EQ(fake::now_ms(), 1500U) << "inside the pause after the first time-out";
    WAIT_Set_Deadline(0);
    EXPECT_EQ(fake::pin_level(27), 1);

    reset_line();
    int ends[2] = {-1, -1};
    ASSERT_EQ(pipe(ends), 0);
    WAIT_Watch_Stop(ends[0]);
    fake::queue_answer({});
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    EXPECT_EQ(KLX74B_Ask_Address(&address).status, RTU_Status::Stopped);
    EXPECT_EQ(fake::now_ms(), 0U) << "no time spent once the stop is there";
    WAIT_Watch_Stop(-1);
    close(ends[0]);
    close(ends[1]);
    EXPECT_TRUE(fake::writes().empty()) << "the stop came before the request";
}

// One corrupted answer, then a good one: the same request again, after the
// operation's own failure action. The address write asks for the address in
// between, and the sensor is still at the old one.
TEST_F(SensorExchange, EachOperationHasItsFailureAction) {
    struct Case {
        const char *name;
        Bytes good;
        std::function<void()> call;
        std::vector<std::uint32_t> delays;
        std::string console;
        Bytes asked;  // the answer to an address query in between, if one is sent
        std::uint64_t elapsed_ms;
    };
    // A bad frame's recovery, the inter-byte time-out of silence, passes
    // within the pause of the operations that pause; the pressure read, sent
    // again at once, waits it out.
    const Case cases[] = {
        {"get_addr", read_answer(1, 1), [] { KLX74B_get_addr(); }, {1000}, "", {}, kAnswered + 1000 + kAnswered},
        {"get_pressure",
         read_answer(1, 800),
         [] { KLX74B_get_pressure(1); },
         {},
         "",
         {},
         kAnswered + kByteTimeoutMs + kAnswered},
        {"set_addr",
         write_echo(1, 2),
         [] { KLX74B_set_addr(1, 2); },
         {1000},
         "set addr error\r\n",
         read_answer(1, 1),
         kAnswered + 1000 + kAnswered + kGap + kAnswered},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_line();
        fake::queue_answer(corrupted(c.good));
        if (!c.asked.empty()) fake::queue_answer(c.asked);
        fake::queue_answer(c.good);
        support::StdoutCapture capture;
        c.call();
        EXPECT_EQ(capture.finish(), c.console);
        EXPECT_EQ(fake::delays(), c.delays);
        EXPECT_EQ(fake::now_ms(), c.elapsed_ms);
        const Bytes sent = fake::bytes_written();
        const std::size_t between = c.asked.empty() ? 0 : kAddressQuery.size();
        ASSERT_EQ(sent.size(), 16U + between);
        EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 8), Bytes(sent.end() - 8, sent.end()));
        EXPECT_EQ(Bytes(sent.begin() + 8, sent.end() - 8),
                  Bytes(kAddressQuery.begin(), kAddressQuery.begin() + between));
    }
}

TEST_F(SensorExchange, SilentSensorIsAskedAgainUntilItAnswers) {
    fake::queue_answer({});
    fake::queue_answer({});
    fake::queue_answer(read_answer(3, 3));
    EXPECT_EQ(KLX74B_get_addr(), 3);
    EXPECT_EQ(support::hex(fake::bytes_written()), support::hex(repeat(kAddressQuery, 3)));
    // Each silent attempt: the request, the response time-out, and the
    // silence that must follow it, which the 1000 ms pause passes within.
    EXPECT_EQ(fake::now_ms(), 2 * (kSend + kTimeout + kLateGuard) + kAnswered);
}

TEST_F(SensorExchange, ExceptionAnswerFailsTheCheck) {
    // A refused write: the 5-byte exception ends the frame at once; the
    // address query finds the sensor still at its old address, and the
    // write is sent again.
    fake::queue_answer(framed({0x01, 0x86, 0x03}));
    fake::queue_answer(read_answer(1, 1));
    fake::queue_answer(write_echo(1, 2));
    support::StdoutCapture capture;
    EXPECT_EQ(KLX74B_set_addr(1, 2), 2);
    EXPECT_EQ(capture.finish(), "set addr error\r\n");
    EXPECT_EQ(fake::now_ms(), kAnswered + 1000 + kAnswered + kGap + kAnswered);
    EXPECT_EQ(fake::bytes_written().size(), 24U);
}

// The sensor takes a new address the moment it has the write and then answers
// only there and at 0xFF. After a failed write the address query, asked again
// after each pause until an answer is valid, tells whether the write took
// effect; only the old address sends the write again, so no write ever goes
// out while the sensor's address is unknown.
TEST_F(SensorExchange, FailedAddressWriteAsksWhereTheSensorIs) {
    const Bytes write = {0x01, 0x06, 0x00, 0x0F, 0x00, 0x02, 0x38, 0x08};  // 1 -> 2
    const Bytes refused = framed({0x01, 0x86, 0x03});
    const Bytes lost = {};
    constexpr std::uint64_t kPause = 1000;
    struct Case {
        const char *name;
        std::vector<Bytes> answers;   // one for each request, in turn
        std::vector<Bytes> requests;  // what must go out, and nothing more
        int errors;
        std::uint64_t elapsed_ms;
        UBYTE result = 2;
    };
    const Case cases[] = {
        {"garbled echo, write taken",
         {corrupted(write_echo(1, 2)), read_answer(2, 2)},
         {write, kAddressQuery},
         1,
         kAnswered + kPause + kAnswered},
        {"lost echo, write taken",
         {lost, read_answer(2, 2)},
         {write, kAddressQuery},
         1,
         kSend + kTimeout + kLateGuard + kAnswered},
        {"the value decides, not the answer's address byte",
         {corrupted(write_echo(1, 2)), read_answer(9, 2)},
         {write, kAddressQuery},
         1,
         kAnswered + kPause + kAnswered},
        {"refused twice at the old address, then taken",
         {refused, read_answer(1, 1), refused, read_answer(1, 1), write_echo(1, 2)},
         {write, kAddressQuery, write, kAddressQuery, write},
         2,
         2 * (kAnswered + kPause + kAnswered + kGap) + kAnswered},
        {"the query finds a third address: nothing written there",
         {corrupted(write_echo(1, 2)), read_answer(5, 5)},
         {write, kAddressQuery},
         1,
         kAnswered + kPause + kAnswered,
         5},
        {"garbled echo, and the query's answer garbled too: the query again",
         {corrupted(write_echo(1, 2)), corrupted(read_answer(2, 2)), read_answer(2, 2)},
         {write, kAddressQuery, kAddressQuery},
         1,
         kAnswered + kPause + kAnswered + kPause + kAnswered},
        {"garbled echo and query, then the old address: the write again",
         {corrupted(write_echo(1, 2)), corrupted(read_answer(1, 1)), read_answer(1, 1), write_echo(1, 2)},
         {write, kAddressQuery, kAddressQuery, write},
         1,
         kAnswered + kPause + kAnswered + kPause + kAnswered + kGap + kAnswered},
        {"lost echo, and the query's answer lost too: the query again",
         {lost, lost, read_answer(2, 2)},
         {write, kAddressQuery, kAddressQuery},
         1,
         2 * (kSend + kTimeout + kLateGuard) + kAnswered},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_line();
        for (const Bytes &a : c.answers) fake::queue_answer(a);
        // Never reached when all goes right; a wrong sequence of requests
        // then ends here, in failed checks, instead of in silence for ever.
        fake::queue_answer(write_echo(1, 0xEE));
        support::StdoutCapture capture;
        const UBYTE result = KLX74B_set_addr(1, 2);
        const std::string console = capture.finish();
        EXPECT_EQ(result, c.result);
        std::string errors;
        for (int i = 0; i < c.errors; ++i) errors += "set addr error\r\n";
        EXPECT_EQ(console, errors);
        Bytes expected;
        for (const Bytes &r : c.requests) expected.insert(expected.end(), r.begin(), r.end());
        EXPECT_EQ(support::hex(fake::bytes_written()), support::hex(expected));
        EXPECT_EQ(fake::now_ms(), c.elapsed_ms);
    }
}

// What the exchange tells besides its results, with the fake clock's time
// when it tells it. A sensor that has fallen silent is named once, at the
// first response time-out, and again only after it has answered.
class SensorNotices : public SensorExchange {
protected:
    struct Told {
        KLX74B_Notice notice;
        std::uint64_t at_ms;
        bool operator==(const Told &) const = default;
    };
    static std::vector<Told> &told() {
        static std::vector<Told> list;
        return list;
    }
    void SetUp() override {
        SensorExchange::SetUp();
        // Every failed attempt is told as well; these cases are about the rest.
        KLX74B_set_notice_sink([](void * /*context*/, const KLX74B_Event &e) {
            if (e.notice != KLX74B_Notice::AttemptFailed) told().push_back({e.notice, fake::now_ms()});
        });
        // An answer first: whatever an earlier test left told is cleared.
        fake::queue_answer(read_answer(1, 1));
        KLX74B_get_addr();
        reset_line();
        told().clear();
    }
    void TearDown() override { KLX74B_set_notice_sink(nullptr); }
};

TEST_F(SensorNotices, SilenceIsToldOnceAndTheAnswerAfterIt) {
    using N = KLX74B_Notice;
    // A silent attempt of the query: the request, the response time-out and
    // the silence after it, the pause within it.
    constexpr std::uint64_t kSilentQuery = kSend + kTimeout + kLateGuard;
    struct Case {
        const char *name;
        std::vector<Bytes> answers;
        std::function<void()> call;
        std::vector<Told> told;
    };
    const Case cases[] = {
        {"three silent queries, then an answer",
         {{}, {}, {}, read_answer(3, 3)},
         [] { KLX74B_get_addr(); },
         {{N::Silent, kSend + kTimeout}, {N::AnswersAgain, 3 * kSilentQuery + kAnswered}}},
        {"a garbled answer is an answer",
         {corrupted(read_answer(3, 3)), read_answer(3, 3)},
         [] { KLX74B_get_addr(); },
         {}},
        {"a cut answer: bytes came, the sensor is not silent",
         {{0x01, 0x03}, read_answer(1, 800)},
         [] { KLX74B_get_pressure(1); },
         {}},
        {"a lost echo, then the query answered",
         {{}, read_answer(2, 2)},
         [] { KLX74B_set_addr(1, 2); },
         {{N::Silent, kSend + kTimeout},
          {N::WriteFailed, kSend + kTimeout},
          {N::AnswersAgain, kSilentQuery + kAnswered}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_line();
        told().clear();
        for (const Bytes &a : c.answers) fake::queue_answer(a);
        c.call();
        EXPECT_EQ(told(), c.told);
    }
}

TEST_F(SensorNotices, DefaultLinesNameTheDeviceAndWhatToCheck) {
    KLX74B_set_notice_sink(nullptr);
    UART_Device = "/dev/ttySC1";
    support::StdoutCapture console;
    fake::queue_answer({});
    fake::queue_answer(read_answer(3, 3));
    testing::internal::CaptureStderr();
    KLX74B_get_addr();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.finish(), "") << "standard output stays the console's";
    EXPECT_EQ(err,
              "klx74b: no answer from the sensor on /dev/ttySC1 (still asking): check its power, the A/B wiring "
              "(A to A, B to B) and that it is set to 9600 baud 8N1\n"
              "klx74b: the sensor on /dev/ttySC1 answers again\n");
    UART_Device = nullptr;
}

TEST_F(SensorExchange, StrayBytesCostOneAttempt) {
    // Noise already waiting is dropped before the request goes out.
    fake::inject_input({0x55, 0xAA, 0x00});
    fake::queue_answer(read_answer(1, 800));
    EXPECT_EQ(KLX74B_get_pressure(1), 1.0F);
    EXPECT_EQ(fake::bytes_written().size(), 8U);

    // Junk ahead of an answer: that attempt fails, the rest of the answer is
    // dropped, and the next attempt reads a whole answer from its start.
    reset_line();
    Bytes late = {0x13, 0x11, 0x03};
    const Bytes good = read_answer(1, 800);
    late.insert(late.end(), good.begin(), good.end());
    fake::queue_answer(late);
    fake::queue_answer(good);
    EXPECT_EQ(KLX74B_get_pressure(1), 1.0F);
    EXPECT_EQ(fake::bytes_written().size(), 16U);
}

// The transceiver sends only from the start of a send until the request has
// left the UART and the turnaround has passed, and every operation leaves
// it receiving. Each send comes after t3.5 of silence on the bus.
TEST_F(SensorExchange, DirectionLineFramesEverySend) {
    fake::queue_answer(corrupted(read_answer(1, 1)));
    fake::queue_answer(read_answer(1, 1));
    KLX74B_get_addr();
    EXPECT_EQ(fake::pin_level(27), 1);
    fake::queue_answer(corrupted(read_answer(1, 1)));
    fake::queue_answer(read_answer(1, 1));
    KLX74B_get_pressure(1);
    EXPECT_EQ(fake::pin_level(27), 1);
    // The write's echo garbled, and the address query that follows it.
    fake::queue_answer(corrupted(write_echo(1, 2)));
    fake::queue_answer(read_answer(2, 2));
    support::StdoutCapture quiet;
    KLX74B_set_addr(1, 2);
    quiet.finish();
    EXPECT_EQ(fake::pin_level(27), 1);

    const auto &log = fake::log();
    int sends = 0;
    int level = 1;
    std::uint64_t last_byte_at = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const fake::Event &e = log[i];
        if (e.call == Call::Write) {
            ASSERT_EQ(e.a, 27) << "only TXDEN_1 is driven";
            if (e.b == 0) {
                ++sends;
                if (sends > 1) {
                    EXPECT_GE(e.at_ms, last_byte_at + kGap) << "the bus silent for t3.5 before the send";
                }
                // Then exactly: the 8 bytes in one write, the drain (the fake
                // UART sends longer than the computed turnaround), back to
                // receiving only once the last byte has left.
                ASSERT_GE(log.size(), i + 12);
                EXPECT_EQ(log[i + 1].call, Call::Send);
                EXPECT_EQ(log[i + 1].b, 8);
                for (std::size_t k = 2; k <= 9; ++k) EXPECT_EQ(log[i + k].call, Call::SendByte);
                EXPECT_EQ(log[i + 10].call, Call::Drain);
                EXPECT_EQ(log[i + 11].call, Call::Write);
                EXPECT_EQ(log[i + 11].b, 1);
                EXPECT_GE(log[i + 11].at_ms, log[i + 1].at_ms + fake::kRequestSendMs)
                    << "let go before the request left";
            }
            level = e.b;
        }
        if (e.call == Call::ReceiveByte) last_byte_at = e.at_ms;
        if (e.call == Call::Receive) {
            EXPECT_EQ(level, 1) << "reading while sending";
        }
        if (e.call == Call::SendByte) {
            EXPECT_EQ(level, 0) << "sending while receiving";
        }
    }
    EXPECT_EQ(sends, 6);
}

// --- One exchange a reading, and a bus shared with other devices -------------

// A fresh line, and the sensor's answers to the case's requests, in turn.
void answer_with(const std::vector<Bytes> &answers) {
    reset_line();
    for (const Bytes &a : answers) fake::queue_answer(a);
}

// The requests that went out, one frame of 8 bytes each.
std::vector<Bytes> requests_sent() {
    const Bytes sent = fake::bytes_written();
    std::vector<Bytes> requests;
    for (std::size_t at = 0; at + 8 <= sent.size(); at += 8)
        requests.emplace_back(sent.begin() + at, sent.begin() + at + 8);
    return requests;
}

Bytes pressure_read(std::uint8_t address) { return framed({address, 0x03, 0x00, 0x00, 0x00, 0x01}); }
Bytes address_read(std::uint8_t address) { return framed({address, 0x03, 0x00, 0x0F, 0x00, 0x01}); }
Bytes address_write(std::uint8_t address, std::uint8_t value) {
    return framed({address, 0x06, 0x00, 0x0F, 0x00, value});
}

std::vector<Bytes> times(const Bytes &frame, int count) {
    return std::vector<Bytes>(static_cast<std::size_t>(count), frame);
}

std::vector<Bytes> joined(std::initializer_list<std::vector<Bytes>> parts) {
    std::vector<Bytes> all;
    for (const std::vector<Bytes> &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A read with a bound on its attempts gives up after the last one with that
// attempt's failure, so that the caller can ask where the sensor is; without
// one it reads on until an answer comes.
TEST_F(SensorExchange, BoundedPressureReadEndsWithTheLastFailure) {
    const Bytes silent = {};
    struct Case {
        const char *name;
        std::vector<Bytes> answers;
        unsigned attempts;
        RTU_Status status;
        int requests;
        UWORD raw = 0;
    };
    const Case cases[] = {
        {"five silent of five", times(silent, 5), 5, RTU_Status::Timeout, 5},
        {"five garbled of five", times(corrupted(read_answer(1, 800)), 5), 5, RTU_Status::BadCrc, 5},
        {"an answer from another address, the last", {silent, silent, read_answer(2, 800)}, 3, RTU_Status::Foreign, 3},
        {"the fifth answered", joined({times(silent, 4), {read_answer(1, 800)}}), 5, RTU_Status::Ok, 5, 800},
        {"no bound: seven silent, then an answer", joined({times(silent, 7), {read_answer(1, 200)}}), 0, RTU_Status::Ok,
         8, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer_with(c.answers);
        // A bound not kept would take this one too.
        fake::queue_answer(read_answer(1, 0xEEEE));
        UWORD raw = 0;
        EXPECT_EQ(KLX74B_Read_Pressure(1, &raw, c.attempts).status, c.status);
        EXPECT_EQ(requests_sent(), times(pressure_read(1), c.requests));
        if (c.status == RTU_Status::Ok) {
            EXPECT_EQ(raw, c.raw);
        }
    }
}

// A case of a search for the sensor: the answers in turn, the requests that
// must go out for them, and the address the search ends with.
struct SearchCase {
    const char *name;
    std::vector<Bytes> answers;
    std::vector<Bytes> requests;
    UBYTE result;
};

// The search asks each given address once a round, the pause between rounds,
// and nothing else: no query at 0xFF, which other devices on the bus answer.
TEST_F(SensorExchange, SearchAsksOnlyTheGivenAddresses) {
    const Bytes silent = {};
    const std::array<UBYTE, 2> where = {9, 5};
    using Case = SearchCase;
    const Case cases[] = {
        {"the first", {read_answer(9, 9)}, {address_read(9)}, 9},
        {"the second", {silent, read_answer(5, 5)}, {address_read(9), address_read(5)}, 5},
        {"a garbled answer is no sensor found",
         {corrupted(read_answer(9, 9)), read_answer(5, 5)},
         {address_read(9), address_read(5)},
         5},
        {"another device's answer is no sensor found",
         {read_answer(7, 9), read_answer(5, 5)},
         {address_read(9), address_read(5)},
         5},
        {"a second round", {silent, silent, read_answer(9, 9)}, {address_read(9), address_read(5), address_read(9)}, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer_with(c.answers);
        UBYTE found = 0;
        EXPECT_EQ(KLX74B_Find_At(where, &found).status, RTU_Status::Ok);
        EXPECT_EQ(found, c.result);
        EXPECT_EQ(requests_sent(), c.requests);
    }
    // The pause after a round where none answered.
    const std::vector<std::uint32_t> delays = fake::delays();
    EXPECT_NE(std::find(delays.begin(), delays.end(), 1000U), delays.end());

    // A sensor that is nowhere: the run's deadline ends the search.
    reset_line();
    WAIT_Set_Deadline(60000);
    UBYTE found = 0;
    EXPECT_EQ(KLX74B_Find_At(where, &found).status, RTU_Status::Expired);
    WAIT_Set_Deadline(0);
    EXPECT_EQ(fake::now_ms(), 60000U);
    const std::vector<Bytes> sent = requests_sent();
    ASSERT_GE(sent.size(), 4U);
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], address_read(where[i % 2])) << i;
    EXPECT_EQ(fake::pin_level(27), 1);
}

// A failed write on a shared bus looks for the sensor at the new address,
// then the old, and never asks 0xFF.
TEST_F(SensorExchange, FailedWriteOnASharedBusSearchesTheTwoAddresses) {
    const Bytes silent = {};
    const Bytes refused = framed({0x01, 0x86, 0x03});
    using Case = SearchCase;
    const Case cases[] = {
        {"lost echo, write taken", {silent, read_answer(2, 2)}, {address_write(1, 2), address_read(2)}, 2},
        {"garbled echo, write taken",
         {corrupted(write_echo(1, 2)), read_answer(2, 2)},
         {address_write(1, 2), address_read(2)},
         2},
        {"refused: found at the old address, written again",
         {refused, silent, read_answer(1, 1), write_echo(1, 2)},
         {address_write(1, 2), address_read(2), address_read(1), address_write(1, 2)},
         2},
        {"lost echo, then neither answers for a round",
         {silent, silent, silent, read_answer(2, 2)},
         {address_write(1, 2), address_read(2), address_read(1), address_read(2)},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer_with(c.answers);
        fake::queue_answer(write_echo(1, 0xEE));
        support::StdoutCapture capture;
        UBYTE echoed = 0;
        EXPECT_EQ(KLX74B_Write_Address(1, 2, &echoed, KLX74B_Search::OldAndNew).status, RTU_Status::Ok);
        capture.finish();
        EXPECT_EQ(echoed, c.result);
        EXPECT_EQ(requests_sent(), c.requests);
        for (const Bytes &r : requests_sent()) EXPECT_NE(r[0], 0xFF) << "nothing to 0xFF";
    }
}

}  // namespace
