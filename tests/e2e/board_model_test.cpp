// The platform check of the real klx74b by the board's own name: 64-bit
// Raspberry Pi OS says "Debian" in its issue file, and its device tree says
// "Raspberry Pi". Here, boards that are no Pi. (On a Pi the board library
// needs the SoC's GPIO controller, which this machine has not: the start-up
// that goes on is tested over the fake board, and on an emulated Pi.)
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
