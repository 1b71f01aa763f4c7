// The real klx74b's everyday options against the simulated sensor: reading
// without writing, putting the sensor at one address, one bounded cycle,
// JSON for other tools, and a sensor that has fallen silent. What went over
// the line is read from the simulator's log.
#include <chrono>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "harness.h"
#include "slave.h"

namespace e2e {
namespace {

std::string frame(sim::Bytes body) { return support::hex(sim::with_crc(std::move(body))); }
std::string query() { return frame({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01}); }
std::string pressure_read(std::uint8_t address) { return frame({address, 0x03, 0x00, 0x00, 0x00, 0x01}); }
std::string address_write(std::uint8_t address, std::uint8_t next) {
    return frame({address, 0x06, 0x00, 0x0F, 0x00, next});
}

// The requests the program sent, in order.
std::vector<std::string> requests(const std::vector<Frame> &frames) {
    std::vector<std::string> out;
    for (const Frame &f : frames)
        if (f.kind == "rx") out.push_back(f.bytes);
    return out;
}

int writes(const std::vector<Frame> &frames) {
    int n = 0;
    for (const std::string &r : requests(frames)) n += r.substr(3, 2) == "06" ? 1 : 0;
    return n;
}

const std::string kError = "set addr error\r\n";
const std::string kSilent =
    "klx74b: no answer from the sensor on /dev/ttySC1 (still asking): check its power, the A/B wiring (A to A, B "
    "to B) and that it is set to 9600 baud 8N1\n";
const std::string kAnswersAgain = "klx74b: the sensor on /dev/ttySC1 answers again\n";

class Everyday : public EndToEnd {
protected:
    // The program's standard output, each line read by jq as one JSON value
    // and shown as the members a test looks at; every line must parse.
    std::string through_jq(const std::string &json) {
        const std::string file = dir_.file("out.json", json);
        support::Child jq({JQ_BIN, "-R", "-c", "-e",
                           "fromjson | if type != \"object\" then error(\"not an object\") else . end"
                           " | .time |= test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z$\")"
                           " | .error |= (. != null)",
                           file});
        const int status = jq.wait(10s);
        EXPECT_EQ(support::exit_code(status), 0) << jq.err << "\n" << json;
        return jq.out;
    }
};

// No write request ever; the console's own lines; a cycle every 2000 ms.
TEST_F(Everyday, ReadOnlyNeverWrites) {
    start_sim({"--address", "9", "--raw", "200"});
    start_program_with({"--read-only"});
    const std::string reading = "addr= 9 \r\npressure= 0.25000Mpa\r\n";
    ASSERT_TRUE(await(reading + reading + reading, 20s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_TRUE(program_->out.starts_with(kStartup + reading + reading + reading)) << program_->out;
    EXPECT_TRUE(program_->out.ends_with(kStopLine));
    EXPECT_EQ(program_->out.find("set addr"), std::string::npos);

    const auto frames = stop_sim();
    EXPECT_EQ(writes(frames), 0) << sim_log();
    const auto rx = requests(frames);
    ASSERT_GE(rx.size(), 6U);
    std::vector<long> queries;
    for (const Frame &f : frames)
        if (f.kind == "rx" && f.bytes == query()) queries.push_back(f.at_ms);
    for (std::size_t i = 0; i < rx.size(); ++i) EXPECT_EQ(rx[i], i % 2 == 0 ? query() : pressure_read(9)) << i;
    for (std::size_t i = 1; i < queries.size(); ++i) EXPECT_GE(queries[i] - queries[i - 1], 2000) << i;
}

// Put at the address, the program ends by itself: status 0, no stop line.
// (The flush and close before the end are seen on the fake board.)
TEST_F(Everyday, SetAddressWritesOnceAndEnds) {
    struct Case {
        const char *name;
        std::vector<std::string> sim_options;
        std::string console;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"a clean line", {"--address", "5"}, "addr= 5 \r\nset addr to 9\r\n", {query(), address_write(5, 9)}},
        {"already there: nothing written",
         {"--address", "9"},
         "addr= 9 \r\naddr already 9: nothing written\r\n",
         {query()}},
        // The third answer is the query after the write: the echo garbled, then
        // the query's answer too. The query is asked again, never the write.
        {"a garbled echo and a garbled query",
         {"--address", "5", "--garble-echo-every", "1", "--corrupt-every", "3"},
         "addr= 5 \r\n" + kError + "set addr to 9\r\n",
         {query(), address_write(5, 9), query(), query()}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_sim(c.sim_options);
        start_program_with({"--set-address", "9"});
        const int status = program_->wait(30s);
        EXPECT_EQ(support::exit_code(status), 0) << program_->err;
        EXPECT_EQ(program_->out, kStartup + c.console);
        const auto frames = stop_sim();
        EXPECT_EQ(requests(frames), c.requests) << sim_log();
        EXPECT_EQ(count(sim_log(), "stopped address 9"), 1) << sim_log();
    }
}

// The measuring cycle after a garbled echo and a garbled answer to the query
// after it: the query again a second later, not the write to an address that
// nobody answers any more.
TEST_F(Everyday, CycleAsksAgainAfterAGarbledEchoAndQuery) {
    // The fourth answer is the query's after the first write.
    start_sim({"--address", "20", "--garble-echo-every", "1", "--corrupt-every", "4"});
    start_program();
    ASSERT_TRUE(await("set addr to 21\r\n", 20s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out,
              kStartup + "addr= 20 \r\npressure= 1.00000Mpa\r\n" + kError + "set addr to 21\r\n" + kStopLine);
    const auto frames = stop_sim();
    std::vector<Frame> rx;
    for (const Frame &f : frames)
        if (f.kind == "rx") rx.push_back(f);
    ASSERT_EQ(requests(frames),
              (std::vector<std::string>{query(), pressure_read(20), address_write(20, 21), query(), query()}))
        << sim_log();
    EXPECT_GE(rx[4].at_ms - rx[3].at_ms, 1000) << "the pause of the address query";
}

TEST_F(Everyday, OnceIsOneCycleThenTheCleanEnd) {
    struct Case {
        std::vector<std::string> arguments;
        std::string console;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {{"--once"}, cycle_text(5, "1.00000", 6), {query(), pressure_read(5), address_write(5, 6)}},
        {{"--once", "--read-only"}, "addr= 5 \r\npressure= 1.00000Mpa\r\n", {query(), pressure_read(5)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        start_sim({"--address", "5"});
        start_program_with(c.arguments);
        const int status = program_->wait(30s);
        EXPECT_EQ(support::exit_code(status), 0) << program_->err;
        EXPECT_EQ(program_->out, kStartup + c.console);
        EXPECT_EQ(requests(stop_sim()), c.requests) << sim_log();
    }
}

// A silent sensor is asked again for ever; --once ends at its bound of 5 s
// from the start through the clean end, with status 1 and one line that says
// why.
TEST_F(Everyday, OnceWithoutAnAnswerEndsWithStatus1) {
    constexpr auto kOnceBound = 5s;
    start_sim({"--silent-every", "1"});
    start_program_with({"--once", "--read-only"});
    const int status = program_->wait(kOnceBound + kLoadMargin);
    EXPECT_EQ(support::exit_code(status), 1) << program_->err;
    EXPECT_EQ(program_->out, kStartup);
    EXPECT_EQ(count(program_->err, "klx74b: no answer from the sensor on /dev/ttySC1 within 5 s of the start\n"), 1)
        << program_->err;
    // Asked again after each response time-out and the pause: as many
    // queries as fit in the bound, counting the first, and nothing else.
    const std::vector<std::string> asked = requests(stop_sim());
    const auto fit = static_cast<std::size_t>(kOnceBound / kUnansweredRetry);
    EXPECT_GE(asked.size(), fit);
    EXPECT_LE(asked.size(), fit + 1);
    for (const std::string &request : asked) EXPECT_EQ(request, query());
}

// Standard output carries only JSON, a line a cycle and a line for each
// failed write; jq reads every line.
TEST_F(Everyday, JsonLinesParse) {
    struct Case {
        std::vector<std::string> sim_options;
        std::vector<std::string> arguments;
        std::string until;  // the JSON text to wait for before the stop; none: the run ends by itself
        std::string members;
    };
    const Case cases[] = {
        {{"--address", "5"},
         {"--once", "--json", "--read-only"},
         "",
         R"({"time":true,"address":5,"raw":800,"pressure_mpa":1,"error":false})"
         "\n"},
        {{"--address", "5", "--raw", "200"},
         {"--json", "--once"},
         "",
         R"({"time":true,"address":5,"raw":200,"pressure_mpa":0.25,"new_address":6,"error":false})"
         "\n"},
        {{"--address", "5", "--garble-echo-every", "2"},
         {"--json"},
         R"("new_address":8})",
         R"({"time":true,"address":5,"raw":800,"pressure_mpa":1,"new_address":6,"error":false})"
         "\n"
         R"({"time":true,"address":6,"error":true})"
         "\n"
         R"({"time":true,"address":6,"raw":800,"pressure_mpa":1,"new_address":7,"error":false})"
         "\n"
         R"({"time":true,"address":7,"raw":800,"pressure_mpa":1,"new_address":8,"error":false})"
         "\n"},
        {{"--address", "5"},
         {"--json", "--set-address", "247"},
         "",
         R"({"time":true,"address":5,"new_address":247,"error":false})"
         "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        start_sim(c.sim_options);
        start_program_with(c.arguments);
        if (c.until.empty()) {
            EXPECT_EQ(support::exit_code(program_->wait(30s)), 0) << program_->err;
        } else {
            ASSERT_TRUE(program_->wait_for_stdout(c.until, 30s)) << program_->err;
            EXPECT_EQ(support::exit_code(interrupt()), 0);
            EXPECT_TRUE(program_->err.ends_with(kStopLine)) << "the stop line, too, on standard error";
        }
        EXPECT_NE(program_->err.find(kStartup), std::string::npos) << program_->err;
        EXPECT_EQ(through_jq(program_->out), c.members) << program_->out;
        stop_sim();
    }
}

// A sensor that stops answering is named once, at the first response
// time-out, and its return once; standard output stays the console's.
TEST_F(Everyday, SilentSensorIsNamedOnceAndItsReturn) {
    // The second request, the pressure read, goes unanswered; the third,
    // the same read again, is answered.
    start_sim({"--address", "5", "--silent-every", "2"});
    start_program_with({"--read-only"});
    ASSERT_TRUE(program_->wait_for_stderr(kSilent, kResponseTimeout + kLoadMargin)) << program_->err;
    // Named after the response time-out of the pressure read, which is then
    // sent again at once.
    sim_->wait_until([&] { return requests(parse_frames(sim_log())).size() >= 2; }, 5s);
    const std::vector<std::string> asked = requests(parse_frames(sim_log()));
    ASSERT_GE(asked.size(), 2U);
    EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 2),
              (std::vector<std::string>{query(), pressure_read(5)}));
    ASSERT_TRUE(program_->wait_for_stderr(kAnswersAgain, kUnansweredRetry + kLoadMargin)) << program_->err;
    ASSERT_TRUE(await("addr= 5 \r\npressure= 1.00000Mpa\r\n", 10s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out, kStartup + "addr= 5 \r\npressure= 1.00000Mpa\r\n" + kStopLine);
    // The notices alternate: silent, answers again, silent (the next query
    // goes unanswered too), and so on.
    std::vector<std::string> notices;
    std::istringstream lines(program_->err);
    for (std::string line; std::getline(lines, line);)
        if (line + "\n" == kSilent || line + "\n" == kAnswersAgain) notices.push_back(line + "\n");
    ASSERT_GE(notices.size(), 2U) << program_->err;
    for (std::size_t i = 0; i < notices.size(); ++i) EXPECT_EQ(notices[i], i % 2 == 0 ? kSilent : kAnswersAgain) << i;
}

// Refused before anything is touched: one line, status 2, no start-up, the
// port never opened.
TEST_F(Everyday, BadCommandLinesAreRefused) {
    const std::vector<std::string> cases[] = {
        {"--set-address", "0"},
        {"--set-address", "248"},
        {"--set-address", "x"},
        {"--set-address", "-1"},
        {"--set-address", "99999999999"},
        {"--set-address"},
        {"--read-only", "--set-address", "9"},
    };
    start_sim({});
    for (const std::vector<std::string> &arguments : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        start_program_with(arguments);
        EXPECT_EQ(support::exit_code(program_->wait(10s)), 2);
        EXPECT_EQ(program_->out, "");
        EXPECT_EQ(count(program_->err, "\n"), 1) << program_->err;
        EXPECT_TRUE(program_->err.starts_with("klx74b: ")) << program_->err;
    }
    stop_sim();
    EXPECT_EQ(count(sim_log(), "port opened"), 0) << sim_log();
    EXPECT_TRUE(parse_frames(sim_log()).empty()) << sim_log();
}

// Answers that come but all fail: one line within some 10 s naming what was
// wrong and what to check, not again until a valid answer; with --json the
// same as an "error" object.
TEST_F(Everyday, FailingAnswersAreNamedOnce) {
    struct Case {
        std::vector<std::string> sim_options;
        std::string which;  // what the line says was wrong
    };
    const Case cases[] = {
        {{"--corrupt-every", "1"}, "with a bad CRC or cut short"},
        {{"--refuse-reads"}, "Modbus exceptions (the last with code 4)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.which);
        start_sim(c.sim_options);
        start_program_with({"--json", "--read-only"});
        const std::string told = "klx74b: answers come on /dev/ttySC1 but none is valid (";
        ASSERT_TRUE(program_->wait_for_stderr(told, 15s)) << program_->err;
        // Named once: a further 3 s of failing answers adds nothing.
        program_->wait_for_stderr("never", 3s);
        EXPECT_EQ(support::exit_code(interrupt()), 0);
        EXPECT_EQ(count(program_->err, told), 1) << program_->err;
        EXPECT_NE(program_->err.find(c.which), std::string::npos) << program_->err;
        EXPECT_NE(program_->err.find("check the speed (9600 baud) and parity, the A/B wiring"), std::string::npos);
        EXPECT_EQ(count(program_->out, "\"error\":\"answers come on /dev/ttySC1 but none is valid"), 1)
            << program_->out;
        through_jq(program_->out);
        stop_sim();
    }
}

// --once and --set-address end with status 0 only when their work is done
// and written: a standard output that takes nothing more is a failure, and
// so is a sensor that never takes the new address, within 30 s.
TEST_F(Everyday, OnceAndSetAddressFailWhenTheirWorkIsNotDone) {
    start_sim({});
    std::vector<std::string> argv = program_command(link_);
    argv.insert(argv.end(), {"--once", "--read-only"});
    program_ = std::make_unique<support::Child>([argv] {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, STDOUT_FILENO) != STDOUT_FILENO) return 120;
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        return 127;
    });
    EXPECT_EQ(support::exit_code(program_->wait(15s)), 1) << program_->err;
    EXPECT_NE(program_->err.find("klx74b: cannot write the readings to standard output\n"), std::string::npos)
        << program_->err;
    stop_sim();

    start_sim({"--refuse-writes"});
    start_program_with({"--set-address", "9"});
    EXPECT_EQ(support::exit_code(program_->wait(45s)), 1) << program_->err;
    EXPECT_NE(program_->err.find("klx74b: the sensor on /dev/ttySC1 did not take address 9 within 30 s\n"),
              std::string::npos)
        << program_->err;
    EXPECT_GE(count(program_->out, "set addr error\r\n"), 10) << "refused again and again until then";
    stop_sim();
}

// --once on a system that is not Raspbian: halted, as without it, but only
// until the bound of 5 s from the start, then status 1.
TEST_F(Everyday, OnceOnAnotherPlatformEndsAtItsBound) {
    start_sim({});
    std::vector<std::string> argv = program_command(link_, {"--issue", "Debian GNU/Linux 12 \\n \\l"});
    argv.push_back("--once");
    const auto started = std::chrono::steady_clock::now();
    program_ = std::make_unique<support::Child>(argv);
    EXPECT_EQ(support::exit_code(program_->wait(15s)), 1) << program_->err;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 4500ms);
    EXPECT_LE(took, 6900ms);
    EXPECT_EQ(program_->out,
              "set wiringPi lib success  !!! \r\nCurrent environment: Debian\r\n"
              "Device read failed or unrecognized!!!\r\n");
    EXPECT_NE(program_->err.find("klx74b: nothing measured within 5 s of the start\n"), std::string::npos)
        << program_->err;
    EXPECT_EQ(count(sim_log(), " rx "), 0) << "no request from a halted program";
}

}  // namespace
}  // namespace e2e
