// The tally of a sensor's failed attempts: the counters by kind, the failures
// since the last valid answer in words, and the one moment the failing
// answers are named, on the fake clock.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <wiringPi.h>

#include "fake_board.h"
#include "tally.h"

namespace {

using app::Failing;
using app::FailuresText;
using app::Tally;

std::string described(const Failing &failing) {
    FailuresText text{};
    app::describe_failures(failing, text);
    return text.data();
}

TEST(Tally, FailuresAreDescribedByKindInTheirOrder) {
    struct Case {
        const char *name;
        Failing failing;
        const char *text;
    };
    const Case cases[] = {
        {"none", {}, "none at all"},
        {"bad CRCs alone", {.bad_crc = 12}, "12 with a bad CRC or cut short"},
        {"exceptions name the last code",
         {.exceptions = 3, .exception_code = 2},
         "3 Modbus exceptions (the last with code 2)"},
        {"foreign answers alone", {.foreign = 1}, "1 from another address or not for this request"},
        {"all three, in order, with commas",
         {.bad_crc = 1, .exceptions = 2, .exception_code = 4, .foreign = 3},
         "1 with a bad CRC or cut short, 2 Modbus exceptions (the last with code 4), 3 from another address or not "
         "for this request"},
        {"the first kind missing: no leading comma",
         {.exceptions = 1, .exception_code = 1, .foreign = 5},
         "1 Modbus exceptions (the last with code 1), 5 from another address or not for this request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(described(c.failing), c.text);
    }
}

// The longest description, every count at its most, fits whole.
TEST(Tally, TheLongestDescriptionFitsWhole) {
    const Failing most{
        .bad_crc = 4294967295U, .exceptions = 4294967295U, .exception_code = 255, .foreign = 4294967295U};
    EXPECT_EQ(described(most),
              "4294967295 with a bad CRC or cut short, 4294967295 Modbus exceptions (the last with code 255), "
              "4294967295 from another address or not for this request");
}

// Each attempt counts once in the total by kind; the answers that came but
// failed (no time-out) count since the last valid answer, and are to be named
// once, at the first failure kFailingAnswersWindowMs after the first.
TEST(Tally, FailingAnswersAreToBeNamedOnceAfterTheWindow) {
    using S = RTU_Status;
    struct Attempt {
        std::uint32_t after_ms;  // on the fake clock since the one before
        S status;
        bool tell;
    };
    struct Case {
        const char *name;
        std::vector<Attempt> attempts;
        PUBLISH_Failures total;
        unsigned bad_crc, exceptions, foreign;
    };
    constexpr auto kWindow = static_cast<std::uint32_t>(app::kFailingAnswersWindowMs);
    const Case cases[] = {
        {"time-outs alone are never named: they brought no answer",
         {{0, S::Timeout, false}, {kWindow, S::Timeout, false}, {kWindow, S::Timeout, false}},
         {.timeouts = 3},
         0,
         0,
         0},
        {"named at the window's end, once",
         {{0, S::BadCrc, false},
          {kWindow - 1, S::ShortFrame, false},
          {1, S::Exception, true},
          {kWindow, S::Foreign, false}},
         {.crc = 2, .exceptions = 1, .foreign = 1},
         2,
         1,
         1},
        {"the window starts with the first answer that failed, not a time-out",
         {{0, S::Timeout, false},
          {kWindow, S::WrongFunction, false},
          {kWindow - 1, S::Mismatch, false},
          {1, S::LineBusy, true}},
         {.timeouts = 1, .foreign = 3},
         0,
         0,
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        delay(1000);  // the window's start is a time of its own, not the clock's 0
        Tally tally{};
        for (const Attempt &a : c.attempts) {
            delay(a.after_ms);
            EXPECT_EQ(app::tally_failure(tally, a.status, 0x02), a.tell) << "at " << fake::now_ms() << " ms";
        }
        EXPECT_EQ(tally.total.timeouts, c.total.timeouts);
        EXPECT_EQ(tally.total.crc, c.total.crc);
        EXPECT_EQ(tally.total.exceptions, c.total.exceptions);
        EXPECT_EQ(tally.total.foreign, c.total.foreign);
        EXPECT_EQ(tally.recent.bad_crc, c.bad_crc);
        EXPECT_EQ(tally.recent.exceptions, c.exceptions);
        EXPECT_EQ(tally.recent.foreign, c.foreign);
        EXPECT_EQ(tally.recent.exception_code, c.exceptions > 0 ? 0x02 : 0);
    }
}

}  // namespace
