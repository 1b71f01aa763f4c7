// The real klx74b on any RS485 line: another device path, no direction
// line, another speed, a known address, another interval, and a quiet
// console, against the simulated sensor.
#include <sstream>

#include "harness.h"
#include "slave.h"

namespace e2e {
namespace {

std::string frame(sim::Bytes body) { return support::hex(sim::with_crc(std::move(body))); }

class LineOptions : public EndToEnd {
protected:
    // The program as it runs on a PC with a USB adapter: outside the
    // sandbox, on the simulator's pseudo-terminal at its own path.
    void start_on_this_machine(const std::vector<std::string> &arguments) {
        // env finds an emulator, where there is one, on the PATH.
        std::vector<std::string> argv = {"/usr/bin/env"};
        std::istringstream runner(KLX74B_RUNNER);
        for (std::string word; runner >> word;) argv.push_back(word);
        argv.push_back(KLX74B_BIN);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        program_ = std::make_unique<support::Child>(argv);
    }

    std::vector<Frame> requests() {
        std::vector<Frame> rx;
        for (const Frame &f : parse_frames(sim_log()))
            if (f.kind == "rx") rx.push_back(f);
        return rx;
    }
};

// --device names the port; --direction none touches no GPIO line: the
// board library is not even set up, so no start-up line of it, and no
// platform check holds a PC up.
TEST_F(LineOptions, AnotherDeviceWithoutADirectionLine) {
    start_sim({"--address", "7"});
    start_on_this_machine({"--device", link_, "--direction", "none", "--once", "--read-only"});
    const int status = program_->wait(15s);
    EXPECT_EQ(support::exit_code(status), 0) << program_->err;
    EXPECT_EQ(program_->out,
              "set uart success  !!! \r\nset uart success  !!! \r\naddr= 7 \r\npressure= 1.00000Mpa\r\n");
    EXPECT_EQ(program_->err.find("GPIO"), std::string::npos) << program_->err;
    stop_sim();
}

// A USB adapter at 1200 baud: without a direction line the request's 67 ms
// on the wire pass before the response time-out starts, so even the
// shortest time-out, 100 ms, meets an answer that begins a turnaround after
// the request, paced as on the wire.
TEST_F(LineOptions, SlowLineWithoutADirectionLineMeetsItsAnswers) {
    start_sim({"--address", "7", "--baud", "1200", "--line-timing"});
    start_on_this_machine(
        {"--device", link_, "--direction", "none", "--baud", "1200", "--timeout", "100", "--once", "--read-only"});
    const int status = program_->wait(15s);
    EXPECT_EQ(support::exit_code(status), 0) << program_->err;
    EXPECT_EQ(program_->out,
              "set uart success  !!! \r\nset uart success  !!! \r\naddr= 7 \r\npressure= 1.00000Mpa\r\n");
    stop_sim();
    EXPECT_EQ(requests().size(), 2U) << "each answer met at its first request";
}

// --address: the sensor's address is known, so the query at 0xFF, which
// needs the sensor alone on the bus, is never sent; the address follows
// the writes.
TEST_F(LineOptions, AKnownAddressSkipsTheQuery) {
    start_sim({"--address", "5"});
    start_program_with({"--address", "5"});
    ASSERT_TRUE(await("addr= 6 \r\npressure= 1.00000Mpa\r\nset addr to 7\r\n", 15s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out, kStartup + cycle_text(5, "1.00000", 6) + cycle_text(6, "1.00000", 7) + kStopLine);
    for (const Frame &f : requests()) EXPECT_NE(f.bytes.substr(0, 2), "FF") << "no query at 0xFF";
}

// --interval 0.5: the cycles follow each other half a second apart.
TEST_F(LineOptions, TheIntervalSpacesTheCycles) {
    start_sim({});
    start_program_with({"--read-only", "--interval", "0.5"});
    EXPECT_TRUE(sim_->wait_until([&] { return count(sim_->err, "rx FF 03") >= 4; }, 15s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    std::vector<long> queries;
    const std::string query = frame({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01});
    for (const Frame &f : requests())
        if (f.bytes == query) queries.push_back(f.at_ms);
    ASSERT_GE(queries.size(), 4U);
    for (std::size_t i = 1; i < queries.size(); ++i) {
        // The pause and two exchanges; the default interval of 2 s would be
        // 900 ms beyond the upper bound.
        EXPECT_GE(queries[i] - queries[i - 1], 500) << i;
        EXPECT_LE(queries[i] - queries[i - 1], 1100) << i;
    }
}

// --baud and --parity: the line at another speed and character format, as
// the sensor is set.
TEST_F(LineOptions, AnotherSpeedAndParity) {
    start_sim({"--baud", "19200", "--line-timing"});
    start_program_with({"--baud", "19200", "--parity", "even", "--once", "--read-only"});
    EXPECT_EQ(support::exit_code(program_->wait(15s)), 0) << program_->err;
    EXPECT_EQ(program_->out, kStartup + "addr= 1 \r\npressure= 1.00000Mpa\r\n");
}

// --quiet --json: the JSON lines alone, and a standard error that stays
// empty while the sensor answers.
TEST_F(LineOptions, QuietJsonLeavesStandardErrorEmpty) {
    start_sim({});
    start_program_with({"--quiet", "--json", "--read-only", "--interval", "0.2"});
    ASSERT_TRUE(sim_->wait_until([&] { return count(sim_->err, "rx FF 03") >= 5; }, 15s));
    program_->signal(SIGTERM);
    EXPECT_EQ(support::exit_code(program_->wait(5s)), 0);
    EXPECT_EQ(program_->err, "");
    EXPECT_GE(count(program_->out, "\"pressure_mpa\":1.00000"), 4) << program_->out;
    EXPECT_EQ(count(program_->out, "\n"), count(program_->out, "{\"time\":")) << "nothing but JSON";
}

}  // namespace
}  // namespace e2e
