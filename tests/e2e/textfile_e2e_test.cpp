// The real klx74b's Prometheus text file in the full cycle, which gives the
// sensor a new bus address every cycle: the series stay the same ones, a
// FIFO planted where the file was once written does not hold the cycle up,
// and a file that cannot be written is told once while the readings go on.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "harness.h"

namespace e2e {
namespace {

class PrometheusFile : public EndToEnd {
protected:
    // promtool check metrics on the file: what it said, empty when clean;
    // nullopt where promtool is not installed.
    std::optional<std::string> promtool_says(const std::string &path) {
        if (access(PROMTOOL_BIN, X_OK) != 0) return std::nullopt;
        support::Child check({"/bin/sh", "-c", std::string(PROMTOOL_BIN) + " check metrics < '" + path + "'"});
        const int status = support::exit_code(check.wait(30s));
        return status == 0 ? check.out + check.err : "status " + std::to_string(status) + ": " + check.out + check.err;
    }
};

TEST_F(PrometheusFile, TheFullCycleKeepsItsSeriesPastAPlantedFifo) {
    const std::string path = dir_.path() + "/klx74b.prom";
    // The name the file was once written under: an open for writing would
    // wait there for a reader that never comes.
    ASSERT_EQ(mkfifo((path + ".tmp").c_str(), 0666), 0);
    start_sim({"--address", "252", "--raw", "800"});
    start_program_with({"--direction", "none", "--interval", "0.1", "--textfile", path});
    std::set<std::string> addresses;
    std::set<std::set<std::string>> series;
    std::string last;
    const bool moved = program_->wait_until(
        [&] {
            if (access(path.c_str(), F_OK) != 0) return false;
            last = support::read_file(path);
            const std::string address = support::prometheus_value(last, "klx74b_bus_address");
            if (address.empty()) return false;
            addresses.insert(address);
            series.insert(support::prometheus_series(last));
            return addresses.size() >= 3;
        },
        30s);
    EXPECT_TRUE(moved) << "bus addresses seen: " << testing::PrintToString(addresses) << "\nstdout:\n"
                       << program_->out << "\nstderr:\n"
                       << program_->err;
    EXPECT_EQ(series.size(), 1U) << "the series changed with the address: " << testing::PrintToString(series);
    EXPECT_EQ(interrupt(), 0);
    EXPECT_EQ(program_->err, "") << "nothing to tell";
    struct stat fifo {};
    ASSERT_EQ(lstat((path + ".tmp").c_str(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode)) << "the planted FIFO is left as it was";
    if (const auto said = promtool_says(path)) {
        EXPECT_EQ(*said, "") << last;
    } else {
        GTEST_SKIP() << "promtool not installed";
    }
}

TEST_F(PrometheusFile, AFileThatCannotBeWrittenIsToldOnceAndTheReadingsGoOn) {
    const std::string path = dir_.path() + "/no-such-folder/klx74b.prom";
    start_sim({"--address", "9", "--raw", "800"});
    start_program_with({"--read-only", "--direction", "none", "--interval", "0.1", "--textfile", path});
    ASSERT_TRUE(program_->wait_until([&] { return count(program_->out, "pressure=") >= 3; }, 30s))
        << program_->out << program_->err;
    EXPECT_EQ(interrupt(), 0);
    EXPECT_EQ(program_->err, "klx74b: cannot write the text file " + path + ": No such file or directory\n");
}

}  // namespace
}  // namespace e2e
