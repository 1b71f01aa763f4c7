// The real klx74b against the simulated sensor, byte for byte on the console
// and frame for frame on the line.
#include <sys/wait.h>
#include <algorithm>

#include "harness.h"
#include "slave.h"

namespace e2e {
namespace {

TEST_F(EndToEnd, FourCyclesThroughTheWrap) {
    start_sim({"--address", "252", "--raw", "800"});
    start_program();
    ASSERT_TRUE(await("set addr to 3\r\n", 15s));
    const int status = interrupt();  // in the pause after the fourth cycle
    EXPECT_EQ(support::exit_code(status), 0);
    EXPECT_EQ(program_->out, kStartup + cycle_text(252, "1.00000", 253) + cycle_text(253, "1.00000", 1) +
                                 cycle_text(1, "1.00000", 2) + cycle_text(2, "1.00000", 3) + kStopLine);

    const auto frames = stop_sim();
    std::vector<Frame> expected;
    for (auto [address, next] : {std::pair{252, 253}, {253, 1}, {1, 2}, {2, 3}}) {
        const auto cycle = cycle_frames(address, 800, next);
        expected.insert(expected.end(), cycle.begin(), cycle.end());
    }
    EXPECT_EQ(bytes_of(frames), bytes_of(expected));
    EXPECT_NE(sim_log().find("port closed"), std::string::npos) << "the stop closes the port";
}

TEST_F(EndToEnd, StopsInTheMiddleOfAnExchange) {
    start_sim({"--silent-every", "1"});  // a sensor that never answers
    start_program();
    ASSERT_TRUE(await(kStartup, 5s));
    EXPECT_FALSE(program_->wait_for_stdout("addr=", 500ms));
    const int status = interrupt();
    EXPECT_EQ(support::exit_code(status), 0);
    EXPECT_EQ(program_->out, kStartup + kStopLine);
    stop_sim();
    EXPECT_NE(sim_log().find("port closed"), std::string::npos);
}

TEST_F(EndToEnd, HaltsOnAnotherPlatformUntilInterrupted) {
    const std::string empty = dir_.file("empty-issue", "");
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string environment;
    };
    const Case cases[] = {
        {"Debian", {"--issue", "Debian GNU/Linux 12 \\n \\l"}, "Debian\r\n"},
        {"Arch", {"--issue", "Arch Linux \\r (\\l)"}, "Arch\r\nUnrecognizable\r\n"},
        {"raspbian", {"--issue", "raspbian GNU/Linux 12"}, "raspbian\r\n"},
        {"empty", {"--issue-file", empty}, ""},
        {"none", {"--no-issue"}, ""},
    };
    start_sim({});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_program(c.options);
        if (!await("unrecognized!!!\r\n", 5s)) return;
        EXPECT_FALSE(program_->wait_for_stdout(kStopLine, 300ms)) << "halted until the signal";
        const int status = interrupt();
        EXPECT_EQ(support::exit_code(status), 0);
        EXPECT_EQ(program_->out, "set wiringPi lib success  !!! \r\nCurrent environment: " + c.environment +
                                     "Device read failed or unrecognized!!!\r\n" + kStopLine);
    }
    stop_sim();
    EXPECT_EQ(sim_log().find("port opened"), std::string::npos) << "the port is never opened";
}

// Every second answer corrupted: each operation retries in its own way.
TEST_F(EndToEnd, CorruptedAnswersAreAskedForAgain) {
    start_sim({"--address", "7", "--corrupt-every", "2"});
    start_program();
    ASSERT_TRUE(await("set addr to 9\r\n", 20s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out, kStartup +
                                 cycle_text(7, "1.00000", 8)
                                     .insert(sizeof "addr= 7 \r\npressure= 1.00000Mpa\r\n" - 1, "set addr error\r\n") +
                                 cycle_text(8, "1.00000", 9)
                                     .insert(sizeof "addr= 8 \r\npressure= 1.00000Mpa\r\n" - 1, "set addr error\r\n") +
                                 kStopLine);
    // Answers 2, 4, 6, ... are bad. The request after a bad answer shows the
    // retry: the same request again, or, after the address write, the address
    // query that finds the sensor at its new address. The time between them
    // is the operation's failure action.
    const auto frames = stop_sim();
    std::vector<Frame> rx;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(rx), [](const Frame &f) { return f.kind == "rx"; });
    ASSERT_GE(rx.size(), 10U);
    const std::string query = "FF 03 00 0F 00 01 A1 D7";
    struct Retry {
        std::size_t first;
        long min_ms, max_ms;
        bool asks_address;
    };
    // Cycle 1: address ok (1); pressure bad (2), again at once (3); write bad
    // (4), the address query after 1000 ms (5). Cycle 2: address bad (6),
    // again after 1000 ms (7); pressure bad (8)... with answers counted from 1.
    // "At once" is below the 1 s failure action, and the failure action below
    // the 2 s pause of a cycle: each bound lies 900 ms short of the next
    // behaviour, room for a loaded machine's delays.
    for (const Retry r : {Retry{1, 0, 900, false}, Retry{3, 1000, 1900, true}, Retry{5, 1000, 1900, false}}) {
        EXPECT_EQ(rx[r.first + 1].bytes, r.asks_address ? query : rx[r.first].bytes) << r.first;
        const long gap = rx[r.first + 1].at_ms - rx[r.first].at_ms;
        EXPECT_GE(gap, r.min_ms) << r.first;
        EXPECT_LE(gap, r.max_ms) << r.first;
    }
}

TEST_F(EndToEnd, StrayBytesCostOneAttempt) {
    // Junk ahead of every second answer: each such attempt fails and the next
    // one, with the input realigned, succeeds.
    start_sim({"--address", "3", "--stray-every", "2"});
    start_program();
    ASSERT_TRUE(await("set addr to 5\r\n", 20s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    const std::string error = "set addr error\r\n";
    EXPECT_EQ(program_->out, kStartup + "addr= 3 \r\npressure= 1.00000Mpa\r\n" + error + "set addr to 4\r\n" +
                                 "addr= 4 \r\npressure= 1.00000Mpa\r\n" + error + "set addr to 5\r\n" + kStopLine);
    const auto frames = stop_sim();
    std::vector<std::string> rx;
    for (const Frame &f : frames)
        if (f.kind == "rx") rx.push_back(f.bytes);
    // Cycle 1: address, pressure twice, the write and the address query that
    // finds the sensor at its new address; cycle 2: address and pressure
    // twice each, the write and the query. No request needs a third attempt.
    const auto frame = [](sim::Bytes body) { return support::hex(sim::with_crc(std::move(body))); };
    const std::string query = frame({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01});
    const std::string pressure_3 = frame({3, 0x03, 0x00, 0x00, 0x00, 0x01});
    const std::string pressure_4 = frame({4, 0x03, 0x00, 0x00, 0x00, 0x01});
    const std::string write_4 = frame({3, 0x06, 0x00, 0x0F, 0x00, 4});
    const std::string write_5 = frame({4, 0x06, 0x00, 0x0F, 0x00, 5});
    EXPECT_EQ(rx, (std::vector<std::string>{query, pressure_3, pressure_3, write_4, query, query, query, pressure_4,
                                            pressure_4, write_5, query}));
}

// An answer from another address is no answer to this request: the address
// query, which any address answers, goes through, the pressure read at 10
// never does, and nothing is written.
TEST_F(EndToEnd, ForeignAnswersAreNotTaken) {
    start_sim({"--address", "10", "--answer-as", "77", "--raw", "65535"});
    start_program();
    ASSERT_TRUE(await("addr= 10 \r\n", 10s));
    EXPECT_TRUE(sim_->wait_until([&] { return count(sim_->err, "rx 0A 03 00 00 00 01") >= 20; }, 10s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out, kStartup + "addr= 10 \r\n" + kStopLine);
    EXPECT_EQ(count(sim_log(), "rx 0A 06"), 0) << "no write after a reading that never came";
}

// A sensor that takes the new address but echoes another value: the echo is
// no valid answer, and the address query finds where the sensor really is.
TEST_F(EndToEnd, AnEchoOfAnotherValueIsCheckedByTheQuery) {
    start_sim({"--address", "10", "--echo", "99"});
    start_program();
    ASSERT_TRUE(await("set addr to 11\r\n", 10s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out,
              kStartup + "addr= 10 \r\npressure= 1.00000Mpa\r\nset addr error\r\nset addr to 11\r\n" + kStopLine);
}

// A sensor that refuses every write: one "set addr error" per attempt, each
// attempt ending with the five bytes of the exception response, at once. Two
// refusals are all the case needs: the address query after the first finds
// the sensor still at its old address, and the same write goes out again,
// with no "set addr to". The stop comes in the pause after the second error
// line, which follows the second refusal within milliseconds.
TEST_F(EndToEnd, RefusedWritesAreReportedPerAttempt) {
    const std::string error = "set addr error\r\n";
    start_sim({"--address", "1", "--refuse-writes"});
    start_program();
    ASSERT_TRUE(await(error + error, kLoadMargin));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out, kStartup + "addr= 1 \r\npressure= 1.00000Mpa\r\n" + error + error + kStopLine);
    const auto frames = stop_sim();
    EXPECT_EQ(count(sim_log(), "rx 01 06 00 0F 00 02 38 08"), 2);
    const std::string query = "rx FF 03 00 0F 00 01 A1 D7";
    const std::string write = "rx 01 06 00 0F 00 02 38 08";
    EXPECT_EQ(bytes_of(frames),
              (std::vector<std::string>{query, "tx 01 03 02 00 01 79 84", "rx 01 03 00 00 00 01 84 0A",
                                        "tx 01 03 02 03 20 B9 6C", write, "tx 01 86 03 02 61", query,
                                        "tx 01 03 02 00 01 79 84", write, "tx 01 86 03 02 61"}));
}

TEST_F(EndToEnd, EachLineReachesAPipeWhenItHappens) {
    start_sim({});
    start_program();
    ASSERT_TRUE(await("addr= 3 \r\n", 10s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    // When did each cycle's first line arrive?
    std::vector<std::int64_t> arrivals;
    std::string seen;
    for (const auto &[at, chunk] : program_->out_chunks) {
        const int before = count(seen, "addr= ");
        seen += chunk;
        for (int i = before; i < count(seen, "addr= "); ++i) arrivals.push_back(at);
    }
    ASSERT_EQ(arrivals.size(), 3U);
    EXPECT_GE(arrivals[1] - arrivals[0], 1900) << "the first cycle's lines came before the pause, not at exit";
    EXPECT_GE(arrivals[2] - arrivals[1], 1900);
}

}  // namespace
}  // namespace e2e
