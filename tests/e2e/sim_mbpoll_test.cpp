// The simulator against an independent Modbus master: mbpoll reads the
// pressure and address registers and moves the address.
#include <regex>

#include "harness.h"

namespace e2e {
namespace {

class SimulatorWithMbpoll : public EndToEnd {
protected:
    // Runs mbpoll once; its standard output and exit code.
    std::pair<int, std::string> mbpoll(std::vector<std::string> args) {
        std::vector<std::string> argv = {MBPOLL_BIN, "-m", "rtu", "-b", "9600", "-P", "none", "-0", "-1", "-o", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        support::Child child(argv);
        const int status = child.wait(10s);
        return {support::exit_code(status), child.out};
    }
    static std::string value(const std::string &out, int reg) {
        std::smatch m;
        const std::regex line("\\[" + std::to_string(reg) + "\\]:\\s+(-?[0-9]+)");
        return std::regex_search(out, m, line) ? m[1].str() : "none";
    }
};

TEST_F(SimulatorWithMbpoll, ReadsAndWritesTheRegisters) {
    start_sim({"--address", "17", "--raw", "1234"});
    auto [code, out] = mbpoll({"-a", "17", "-r", "0", "-c", "1", link_});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(value(out, 0), "1234") << out;

    std::tie(code, out) = mbpoll({"-a", "17", "-r", "15", "-c", "1", link_});
    EXPECT_EQ(value(out, 15), "17") << out;

    std::tie(code, out) = mbpoll({"-a", "17", "-r", "15", link_, "42"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Written 1 references"), std::string::npos) << out;

    // At its new address, all sixteen registers in one read.
    std::tie(code, out) = mbpoll({"-a", "42", "-r", "0", "-c", "16", link_});
    EXPECT_EQ(value(out, 0), "1234") << out;
    EXPECT_EQ(value(out, 7), "0") << out;
    EXPECT_EQ(value(out, 15), "42") << out;

    // The old address is silent now, and a register outside the map is an
    // exception.
    std::tie(code, out) = mbpoll({"-a", "17", "-r", "0", "-c", "1", link_});
    EXPECT_NE(code, 0) << out;
    std::tie(code, out) = mbpoll({"-a", "42", "-r", "16", "-c", "1", link_});
    EXPECT_NE(code, 0) << out;
    stop_sim();
    // The exception went out: at 42, function 0x03 with its high bit, illegal
    // data address.
    EXPECT_NE(sim_log().find("tx 2A 83 02 "), std::string::npos) << sim_log();
}

}  // namespace
}  // namespace e2e
