// The platform check of the real klx74b by the board's own name: 64-bit
// Raspberry Pi OS says "Debian" in its issue file, and its device tree says
// "Raspberry Pi".
#include "harness.h"

namespace e2e {
namespace {

const std::vector<std::string> kDebian = {"--issue", "Debian GNU/Linux 12 \\n \\l"};

std::vector<std::string> on_board(const std::string &model) {
    std::vector<std::string> options = kDebian;
    options.insert(options.end(), {"--model", model});
    return options;
}

class BoardModel : public EndToEnd {};

TEST_F(BoardModel, DebianOnARaspberryPiStartsUp) {
    start_sim({"--address", "1", "--raw", "800"});
    start_program(on_board("Raspberry Pi 4 Model B Rev 1.4"));
    ASSERT_TRUE(await("set addr to 2\r\n", 10s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    std::string startup = kStartup;
    startup.replace(startup.find("Raspbian"), 8, "Debian");
    EXPECT_EQ(program_->out, startup + cycle_text(1, "1.00000", 2) + kStopLine);
    EXPECT_EQ(bytes_of(stop_sim()), bytes_of(cycle_frames(1, 800, 2)));
}

// Refused exactly as a Debian machine without a device tree is.
TEST_F(BoardModel, DebianElsewhereIsRefused) {
    start_sim({});
    for (const std::string model : {"Pine64 RockPro64 v2.1", "raspberry pi 4 Model B", "Raspberry P"}) {
        SCOPED_TRACE(model);
        expect_halted(on_board(model), "Debian\r\n");
    }
    stop_sim();
    EXPECT_EQ(sim_log().find("port opened"), std::string::npos) << "the port is never opened";
}

}  // namespace
}  // namespace e2e
