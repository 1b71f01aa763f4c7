// The real klx74b --scan against the simulated sensor: found at the query
// 0xFF in one request, or by the walk through the addresses when the query
// gets no valid answer; its output in a pipe, in JSON, and at SIGINT; a
// lone sensor at a setting of its own. Most scans here are narrowed to one
// setting, and --timeout gives the answers of a loaded machine time.
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "slave.h"

namespace e2e {
namespace {

std::string frame(sim::Bytes body) { return support::hex(sim::with_crc(std::move(body))); }

const std::vector<std::string> kOneSetting = {"--scan", "--baud", "9600", "--parity", "none", "--timeout", "200"};

class ScanE2e : public EndToEnd {
protected:
    std::vector<std::string> requests() {
        std::vector<std::string> rx;
        for (const Frame &f : parse_frames(sim_log()))
            if (f.kind == "rx") rx.push_back(f.bytes);
        return rx;
    }
    void expect_only_reads() {
        for (const std::string &request : requests()) EXPECT_EQ(request.substr(3, 2), "03") << request;
    }
};

// A lone sensor answers the query: the setting is confirmed in one request,
// its pressure read, and the scan ends with status 0. In a pipe no
// progress bar: plain lines only.
TEST_F(ScanE2e, ALoneSensorIsFoundAtTheQuery) {
    start_sim({"--address", "17", "--raw", "1600"});
    start_program_with(kOneSetting);
    EXPECT_EQ(support::exit_code(program_->wait(20s)), 0) << program_->err;
    EXPECT_EQ(program_->out, kStartup + "addr= 17 baud= 9600 parity= none pressure= 2.00000Mpa\n");
    EXPECT_NE(program_->err.find("klx74b: scanning 247 addresses at 1 setting (9600 8N1)"), std::string::npos)
        << program_->err;
    EXPECT_EQ(program_->err.find('\r'), std::string::npos) << "no progress bar in a pipe: " << program_->err;
    stop_sim();
    const std::vector<std::string> expected = {frame({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01}),
                                               frame({0x11, 0x03, 0x00, 0x00, 0x00, 0x01})};
    EXPECT_EQ(requests(), expected);
}

// --json: one object a device on standard output, nothing else there.
TEST_F(ScanE2e, JsonGivesOneObjectADevice) {
    start_sim({"--address", "17"});
    std::vector<std::string> arguments = kOneSetting;
    arguments.push_back("--json");
    start_program_with(arguments);
    EXPECT_EQ(support::exit_code(program_->wait(20s)), 0) << program_->err;
    EXPECT_EQ(count(program_->out, "\n"), 1) << program_->out;
    EXPECT_TRUE(program_->out.starts_with("{\"time\":\"")) << program_->out;
    EXPECT_NE(
        program_->out.find(",\"address\":17,\"baud\":9600,\"parity\":\"none\",\"raw\":800,\"pressure_mpa\":1.00000}\n"),
        std::string::npos)
        << program_->out;
    stop_sim();
}

// The query gets no answer (a collision at 0xFF looks the same to the
// scan): the walk asks each address in turn and finds the sensor at its
// own; SIGINT then ends the scan with status 0 and what it found printed.
TEST_F(ScanE2e, TheWalkFindsTheSensorAndSigintEndsIt) {
    start_sim({"--address", "17", "--silent-first", "1"});
    std::vector<std::string> arguments = kOneSetting;
    arguments.back() = "100";
    start_program_with(arguments);
    const std::string found = "addr= 17 baud= 9600 parity= none pressure= 1.00000Mpa\n";
    ASSERT_TRUE(await(found, 30s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out, kStartup + found + kStopLine);
    stop_sim();
    const std::vector<std::string> sent = requests();
    ASSERT_GE(sent.size(), 19U);
    EXPECT_EQ(sent[0], frame({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01}));
    for (std::uint8_t a = 1; a <= 17; ++a) EXPECT_EQ(sent[a], frame({a, 0x03, 0x00, 0x0F, 0x00, 0x01})) << int(a);
    EXPECT_EQ(sent[18], frame({0x11, 0x03, 0x00, 0x00, 0x00, 0x01}));
    expect_only_reads();
}

// A scan that meets nobody ends with status 1 and says so.
TEST_F(ScanE2e, NothingFoundIsStatusOne) {
    start_sim({"--address", "17"});
    start_program_with({"--scan", "--baud", "9600", "--parity", "even", "--address", "5", "--timeout", "100"});
    EXPECT_EQ(support::exit_code(program_->wait(20s)), 1) << program_->err;
    EXPECT_EQ(program_->out, kStartup);
    EXPECT_NE(program_->err.find("klx74b: no device answered on /dev/ttySC1"), std::string::npos) << program_->err;
    stop_sim();
    const std::vector<std::string> expected = {frame({0x05, 0x03, 0x00, 0x0F, 0x00, 0x01})};
    EXPECT_EQ(requests(), expected) << "with --address nothing goes to 0xFF";
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A lone sensor at a speed nobody told the program: the query at each
// setting finds it within seconds, long before the walks, and at that
// speed alone; SIGINT then ends the scan with it printed. (A
// pseudo-terminal carries no parity bit, so the parity found there is the
// one the simulator cannot tell from its own.)
TEST_F(ScanE2e, ALoneSensorAtAnUnknownSpeedIsFoundWithinSeconds) {
    start_sim({"--address", "17", "--baud", "19200"});
    start_program_with({"--scan", "--timeout", "200"});
    ASSERT_TRUE(await("addr= 17 baud= 19200 parity= ", kLoadMargin)) << program_->out << program_->err;
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    ASSERT_TRUE(program_->out.starts_with(kStartup)) << program_->out;
    ASSERT_TRUE(program_->out.ends_with(kStopLine)) << program_->out;
    std::istringstream found(program_->out.substr(kStartup.size()));
    for (std::string line; std::getline(found, line) && line != "\r";)
        EXPECT_TRUE(line.starts_with("addr= 17 baud= 19200 parity= ") && line.ends_with(" pressure= 1.00000Mpa"))
            << line;
    stop_sim();
    for (const Frame &f : parse_frames(sim_log())) {
        if (f.kind == "rx") {
            EXPECT_EQ(f.bytes.substr(3, 2), "03") << "only reads: " << f.bytes;
        }
    }
}

}  // namespace
}  // namespace e2e
