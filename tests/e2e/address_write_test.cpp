// The address write when its echo does not come back whole: the sensor has
// taken the new address and answers only there and at 0xFF. The real program
// must ask once where the sensor is, and go on at the new address.
#include "harness.h"
#include "slave.h"

namespace e2e {
namespace {

std::string frame(sim::Bytes body) { return support::hex(sim::with_crc(std::move(body))); }

std::string query() { return frame({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01}); }
std::string address_answer(std::uint8_t address) { return frame({address, 0x03, 0x02, 0x00, address}); }
// 1.0 MPa, the simulator's pressure unless told otherwise.
std::string pressure_answer(std::uint8_t address) { return frame({address, 0x03, 0x02, 0x03, 0x20}); }
std::string pressure_read(std::uint8_t address) { return frame({address, 0x03, 0x00, 0x00, 0x00, 0x01}); }
std::string address_write(std::uint8_t address, std::uint8_t next) {
    return frame({address, 0x06, 0x00, 0x0F, 0x00, next});
}

std::vector<Frame> only(const std::vector<Frame> &frames, const std::string &kind) {
    std::vector<Frame> out;
    for (const Frame &f : frames)
        if (f.kind == kind) out.push_back(f);
    return out;
}

std::vector<std::string> bytes(const std::vector<Frame> &frames) {
    std::vector<std::string> out;
    for (const Frame &f : frames) out.push_back(f.bytes);
    return out;
}

const std::string kError = "set addr error\r\n";

// Every echo garbled: each write costs one error line, the pause and one
// query, which finds the sensor at the new address; the next cycle reads
// and writes there.
TEST_F(EndToEnd, GarbledEchoCostsOneErrorAndOneQuery) {
    start_sim({"--address", "20", "--garble-echo-every", "1"});
    start_program();
    ASSERT_TRUE(await("set addr to 22\r\n", 20s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out, kStartup + "addr= 20 \r\npressure= 1.00000Mpa\r\n" + kError + "set addr to 21\r\n" +
                                 "addr= 21 \r\npressure= 1.00000Mpa\r\n" + kError + "set addr to 22\r\n" + kStopLine);

    const auto frames = stop_sim();
    const auto rx = only(frames, "rx");
    EXPECT_EQ(bytes(rx), (std::vector<std::string>{query(), pressure_read(20), address_write(20, 21), query(), query(),
                                                   pressure_read(21), address_write(21, 22), query()}));
    // The query after the write, a pause after its garbled echo, is answered
    // from the new address. The pause is the write's failure action, 1 s,
    // not the 2 s pause of a cycle: the bound between them leaves a loaded
    // machine 900 ms for its delays.
    ASSERT_EQ(rx.size(), 8U);
    for (std::size_t i : {2U, 6U}) {
        const long gap = rx[i + 1].at_ms - rx[i].at_ms;
        EXPECT_GE(gap, 1000) << i;
        EXPECT_LE(gap, 1900) << i;
    }
    const auto tx = only(frames, "tx");
    ASSERT_EQ(tx.size(), 8U);
    EXPECT_EQ(tx[3].bytes, address_answer(21));
    EXPECT_EQ(tx[7].bytes, address_answer(22));
    EXPECT_NE(tx[2].bytes, address_write(20, 21)) << "the echo as the master got it";
}

// A lost echo waits out the response time-out once, then the pause, then
// one query; the cycle goes on at the new address.
TEST_F(EndToEnd, LostEchoWaitsTheTimeOutsOnceThenOneQuery) {
    start_sim({"--address", "20", "--lose-echo-every", "1"});
    start_program();
    ASSERT_TRUE(await("set addr to 21\r\n", kUnansweredRetry + kLoadMargin));
    ASSERT_TRUE(await("addr= 21 \r\npressure= 1.00000Mpa\r\n", 10s));
    const std::string second_write = "rx " + address_write(21, 22);
    EXPECT_TRUE(sim_->wait_until([&] { return count(sim_->err, second_write) == 1; }, 5s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);  // in the response time-out of the second echo
    EXPECT_EQ(program_->out, kStartup + "addr= 20 \r\npressure= 1.00000Mpa\r\n" + kError + "set addr to 21\r\n" +
                                 "addr= 21 \r\npressure= 1.00000Mpa\r\n" + kStopLine);

    const auto frames = stop_sim();
    const auto rx = only(frames, "rx");
    EXPECT_EQ(bytes(rx), (std::vector<std::string>{query(), pressure_read(20), address_write(20, 21), query(), query(),
                                                   pressure_read(21), address_write(21, 22)}));
    ASSERT_GE(rx.size(), 4U);
    const long gap = rx[3].at_ms - rx[2].at_ms;
    // The response time-out, then the silence the bus must keep after it
    // (the 1 s pause passes within it); a second time-out would add as much
    // again, so the bound lies well short of it.
    EXPECT_GE(gap, kUnansweredRetry.count()) << "the response time-out and the silence after it";
    EXPECT_LE(gap, (kUnansweredRetry + kLateness).count());
    EXPECT_EQ(bytes(only(frames, "tx")),
              (std::vector<std::string>{address_answer(20), pressure_answer(20), address_answer(21), address_answer(21),
                                        pressure_answer(21)}))
        << "no echo at all";
}

}  // namespace
}  // namespace e2e
