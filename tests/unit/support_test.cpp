// The tests' own machinery where a fault would hide failures: checks made in
// a child process must reach the parent as failures of the test, each with
// its place and message, however many there are; the terminal a progress
// bar is checked on must show what a terminal shows.
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace std::chrono_literals;

// Collects into results the failures that run reports, instead of failing
// this test with them.
template <class Run>
void catch_failures(testing::TestPartResultArray *results, Run run) {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, results);
    run();
}

TEST(ChildChecks, AFailedCheckIsReportedAtItsPlaceWithItsMessage) {
    std::string line;  // of the failing check, as the child prints it
    testing::TestPartResultArray results;
    catch_failures(&results, [&] {
        support::Child child([] {
            CHILD_CHECK(true, "not reported");
            std::printf("%d", __LINE__ + 1);
            CHILD_CHECK(2 + 2 == 5, "the sum");
            return 0;
        });
        EXPECT_EQ(support::exit_code(child.wait(5s)), 0);
        line = child.out;
    });
    ASSERT_EQ(results.size(), 1);
    const testing::TestPartResult &failure = results.GetTestPartResult(0);
    EXPECT_TRUE(failure.nonfatally_failed());
    EXPECT_STREQ(failure.file_name(), __FILE__);
    EXPECT_EQ(std::to_string(failure.line_number()), line);
    EXPECT_NE(std::string(failure.message()).find("2 + 2 == 5: the sum"), std::string::npos) << failure.message();
}

// More than the pipe holds: the parent drains it while the child writes.
TEST(ChildChecks, EveryFailureArrivesInOrder) {
    constexpr int kChecks = 2000;
    testing::TestPartResultArray results;
    catch_failures(&results, [] {
        support::Child child([] {
            for (int i = 0; i < kChecks; ++i) CHILD_CHECK(i < 0, "check " + std::to_string(i) + std::string(40, '.'));
            return 0;
        });
        EXPECT_EQ(support::exit_code(child.wait(10s)), 0);
    });
    ASSERT_EQ(results.size(), kChecks);
    for (int i : {0, 1, kChecks - 1})
        EXPECT_NE(std::string(results.GetTestPartResult(i).message()).find("check " + std::to_string(i) + "."),
                  std::string::npos)
            << i;
}

// A child that is killed, or never waited for, still has its checks reported.
TEST(ChildChecks, ReportedWhenTheChildIsKilled) {
    testing::TestPartResultArray results;
    catch_failures(&results, [] {
        support::Child child([] {
            CHILD_CHECK(false, "before the hang");
            for (;;) pause();
            return 0;
        });
        EXPECT_EQ(child.wait(300ms), -1);
    });
    ASSERT_EQ(results.size(), 1);
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("before the hang"), std::string::npos);
}

// What a terminal shows: "\r" writes over the line from its start, "\n"
// starts the next, trailing blanks are nothing to see.
TEST(Screen, ShowsWhatATerminalShows) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
        std::size_t widest;
    };
    const Case cases[] = {
        {"abc", {"abc"}, 3},
        {"abc\r12", {"12c"}, 3},
        {"[####] 1 s left\r" + std::string(15, ' ') + "\r", {""}, 15},
        {"[####] 1 s left\r      \r", {"       1 s left"}, 15},
        {"bar\r   \rfound\n", {"found", ""}, 5},
        {"one\r\ntwo\n", {"one", "two", ""}, 3},
        {"", {""}, 0},
    };
    for (const Case &c : cases) {
        const support::Screen screen = support::screen_of(c.text);
        EXPECT_EQ(screen.lines, c.lines) << c.text;
        EXPECT_EQ(screen.widest, c.widest) << c.text;
    }
}

}  // namespace
