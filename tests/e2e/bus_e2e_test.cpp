// Several sensors on one bus, against the simulator serving a bus of three
// (each answers only its own address, all at once at 0xFF): each read every
// round with its own value, nothing written, nothing sent to 0xFF, and a
// silent one named once while the others go on.
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include "harness.h"
#include "slave.h"

namespace e2e {
namespace {

constexpr int kUsageError = 2;

std::string pressure_read(std::uint8_t address) {
    return support::hex(sim::with_crc({address, 0x03, 0x00, 0x00, 0x00, 0x01}));
}

// The bus the tests read: 3 and 7 answer, 12 never does.
const std::vector<std::string> kBus = {"--address", "3,7,12", "--raw", "100,200,300", "--silent", "12"};
// The console lines of one round: the two that answer, in the list's order.
const std::string kRound = "addr= 3 \r\npressure= 0.12500Mpa\r\naddr= 7 \r\npressure= 0.25000Mpa\r\n";
const std::string kSilent12 =
    "klx74b: no answer from the sensor at address 12 on /dev/ttySC1 (still asking): check its power, its address, "
    "the A/B wiring (A to A, B to B) and that it is set to 9600 baud 8N1\n";

class Bus : public EndToEnd {
protected:
    // The requests the program sent, in order.
    static std::vector<std::string> requests(const std::vector<Frame> &frames) {
        std::vector<std::string> out;
        for (const Frame &f : frames)
            if (f.kind == "rx") out.push_back(f.bytes);
        return out;
    }

    // Every request is a pressure read at 3, 7 and 12 in turn, round after
    // round, at least this many of them.
    static void expect_rounds(const std::vector<Frame> &frames, std::size_t at_least) {
        const std::vector<std::string> rx = requests(frames);
        EXPECT_GE(rx.size(), at_least);
        const std::string order[] = {pressure_read(3), pressure_read(7), pressure_read(12)};
        for (std::size_t i = 0; i < rx.size(); ++i) EXPECT_EQ(rx[i], order[i % 3]) << "request " << i;
    }
};

TEST_F(Bus, EachSensorReadEveryRoundAndTheSilentOneNamedOnce) {
    start_sim(kBus);
    start_program_with({"--address", "3,7,12", "--read-only", "--interval", "0.5", "--timeout", "200"});
    ASSERT_TRUE(await(kRound + kRound + kRound + kRound, 30s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    // Only whole rounds, whichever the stop came in.
    EXPECT_TRUE(program_->out.starts_with(kStartup + kRound + kRound + kRound + kRound)) << program_->out;
    EXPECT_TRUE(program_->out.ends_with(kStopLine)) << program_->out;
    std::string rest = program_->out.substr(kStartup.size(), program_->out.size() - kStartup.size() - kStopLine.size());
    while (rest.starts_with(kRound)) rest.erase(0, kRound.size());
    EXPECT_TRUE(rest.empty() || rest == "addr= 3 \r\npressure= 0.12500Mpa\r\n") << rest;
    EXPECT_EQ(count(program_->err, "address 12"), 1) << program_->err;
    EXPECT_EQ(count(program_->err, kSilent12), 1) << program_->err;
    EXPECT_EQ(count(program_->err, "address 3"), 0) << program_->err;
    EXPECT_EQ(count(program_->err, "address 7"), 0) << program_->err;
    // Three sensors' requests and a 200 ms time-out each do not fit 0.5 s:
    // said once, at the start.
    EXPECT_EQ(count(program_->err, "klx74b: a round of the 3 sensors on /dev/ttySC1 takes up to "), 1) << program_->err;
    EXPECT_EQ(count(program_->err, "longer than the 500 ms interval"), 1) << program_->err;
    // The stop may come before 12's read of the fourth round.
    expect_rounds(stop_sim(), 4 * 3 - 1);
}

// A sensor whose answers come but all fail is named once, by its address,
// once they have failed for the window; the other goes on.
TEST_F(Bus, FailingAnswersAreNamedWithTheSensorsAddress) {
    start_sim({"--address", "3,7", "--raw", "100,200", "--corrupt-every", "1", "--faults-at", "7"});
    start_program_with({"--address", "3,7", "--read-only", "--interval", "0.5", "--timeout", "200"});
    const std::string named = "klx74b: answers come from the sensor at address 7 on /dev/ttySC1 but none is valid (";
    ASSERT_TRUE(program_->wait_for_stderr(named, 10s + kLoadMargin)) << program_->err;
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(count(program_->err, "address 7"), 1) << program_->err;
    EXPECT_EQ(count(program_->err, "address 3"), 0) << program_->err;
    EXPECT_NE(program_->err.find(" with a bad CRC or cut short)"), std::string::npos) << program_->err;
    EXPECT_EQ(count(program_->out, "addr= 7 "), 0) << program_->out;
    EXPECT_GE(count(program_->out, "addr= 3 \r\npressure= 0.12500Mpa\r\n"), 10) << program_->out;
}

// The option repeated is the same list.
TEST_F(Bus, RepeatedAddressOptionIsOneList) {
    start_sim(kBus);
    start_program_with({"--address", "3", "--address=7,12", "--read-only", "--once", "--timeout", "200"});
    EXPECT_EQ(support::exit_code(program_->wait(30s)), 1) << "12 gave no reading:\n" << program_->err;
    EXPECT_EQ(program_->out, kStartup + kRound);
    EXPECT_EQ(count(program_->err, kSilent12), 1) << program_->err;
    expect_rounds(stop_sim(), 3);
}

// Two readings a round, each with its address, and one error object for 12.
TEST_F(Bus, JsonCarriesEachSensorsAddress) {
    start_sim(kBus);
    start_program_with({"--address", "3,7,12", "--read-only", "--json", "--interval", "0.5", "--timeout", "200"});
    const std::string reading7 = "\"address\":7,\"raw\":200,\"pressure_mpa\":0.25000}\n";
    ASSERT_TRUE(program_->wait_until([this, &reading7] { return count(program_->out, reading7) >= 3; }, 30s))
        << program_->out << program_->err;
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    stop_sim();
    std::map<std::string, int> by_kind;
    std::istringstream lines(program_->out);
    const std::regex reading(R"(^\{"time":"[^"]+","address":(3|7),"raw":(100|200),"pressure_mpa":0\.(12500|25000)\}$)");
    const std::regex error(R"(^\{"time":"[^"]+","address":12,"error":"no answer from the sensor at address 12 .*"\}$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, reading))
            ++by_kind["reading " + m[1].str()];
        else if (std::regex_match(line, error))
            ++by_kind["error 12"];
        else
            ADD_FAILURE() << "unexpected line: " << line;
    }
    EXPECT_GE(by_kind["reading 3"], 2);
    EXPECT_GE(by_kind["reading 7"], 2);
    EXPECT_LE(by_kind["reading 3"] - by_kind["reading 7"], 1);
    EXPECT_EQ(by_kind["error 12"], 1);
}

// The text file: one series per sensor by its address label, the silent
// one with its time-outs and no reading; promtool finds nothing to say.
TEST_F(Bus, TextFileHasASeriesPerSensor) {
    const std::string path = dir_.path() + "/klx74b.prom";
    start_sim(kBus);
    start_program_with(
        {"--address", "3,7,12", "--read-only", "--interval", "0.5", "--timeout", "200", "--textfile", path});
    // 12's time-outs, two rounds of them at least.
    const std::regex silent_timeouts(
        R"(klx74b_failed_attempts_total\{device="/dev/ttySC1",address="12",kind="timeout"\} ([0-9]+)\n)");
    std::string text;
    const bool written = program_->wait_until(
        [&] {
            if (access(path.c_str(), F_OK) != 0) return false;
            text = support::read_file(path);
            std::smatch m;
            return std::regex_search(text, m, silent_timeouts) && std::stoi(m[1].str()) >= 2;
        },
        30s);
    EXPECT_TRUE(written) << text << "\nstderr:\n" << program_->err;
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    stop_sim();
    for (const auto &[address, pascals] : {std::pair{"3", "125000"}, std::pair{"7", "250000"}}) {
        const std::string labels = "{device=\"/dev/ttySC1\",address=\"" + std::string(address) + "\"}";
        EXPECT_NE(text.find("klx74b_pressure_pascals" + labels + " " + pascals + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("klx74b_bus_address" + labels + " " + address + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("klx74b_failed_attempts_total{device=\"/dev/ttySC1\",address=\"" + std::string(address) +
                            "\",kind=\"timeout\"} 0\n"),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(text.find("address=\"12\"}"), std::string::npos) << "no reading of 12's:\n" << text;
    // Each family's header once, each sample once.
    EXPECT_EQ(count(text, "# TYPE klx74b_pressure_pascals gauge\n"), 1) << text;
    EXPECT_EQ(count(text, "# TYPE klx74b_failed_attempts_total counter\n"), 1) << text;
    EXPECT_EQ(support::prometheus_series(text).size(), 4U * 2 + 4U * 3) << text;
    if (access(PROMTOOL_BIN, X_OK) != 0) GTEST_SKIP() << "promtool not installed";
    const std::string copy = dir_.file("copy.prom", text);
    support::Child check({"/bin/sh", "-c", std::string(PROMTOOL_BIN) + " check metrics < '" + copy + "'"});
    EXPECT_EQ(support::exit_code(check.wait(30s)), 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "") << text;
}

// A list only reads: the address write and --set-address take one sensor;
// nothing is opened.
TEST_F(Bus, ListWithAWriteIsAUsageError) {
    start_sim(kBus);
    const std::vector<std::string> refused[] = {
        {"--address", "3,7"},
        {"--address", "3", "--address", "7"},
        {"--address", "3,7", "--set-address", "9"},
    };
    for (const auto &arguments : refused) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        start_program_with(arguments);
        EXPECT_EQ(support::exit_code(program_->wait(10s)), kUsageError);
        EXPECT_EQ(program_->out, "");
        EXPECT_EQ(count(program_->err, "\n"), 1) << program_->err;
        EXPECT_NE(program_->err.find("the address write and --set-address take one sensor"), std::string::npos)
            << program_->err;
    }
    stop_sim();
    EXPECT_TRUE(parse_frames(sim_log()).empty()) << sim_log();
}

}  // namespace
}  // namespace e2e
