// Fault soak: many cycles against a simulator that corrupts answers, puts
// junk ahead of them and answers as other devices, at random from a fixed
// seed. Every printed address and pressure must be what the simulator held,
// and the program's descriptors and resident memory must not grow.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <dirent.h>

#include "harness.h"

namespace e2e {
namespace {

int descriptors(pid_t pid) {
    int n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::string without(std::string text, const std::string &line) {
    for (std::size_t at; (at = text.find(line)) != std::string::npos;) text.erase(at, line.size());
    return text;
}

TEST_F(EndToEnd, FaultSoak) {
    const int cycles = env_or("KLX74B_SOAK_CYCLES", 30);
    const std::string seed = std::to_string(env_or("KLX74B_SOAK_SEED", 7));
    ASSERT_GE(cycles, 11);
    start_sim({"--address", "240", "--raw", "4321", "--seed", seed, "--corrupt-every", "6", "--stray-every", "5",
               "--foreign-every", "4", "--quiet"});
    start_program();

    // Between two console lines lie the pause between cycles (2 s) and the
    // quick retries: a failed pressure read goes again after the line's
    // short recovery, a failed query or write after the pause, and no
    // attempt costs more than an unanswered one. A third of the queries fail; more
    // than ten in a row (about once in 3^11) is no likely run. So the program
    // is stuck when it prints nothing for longer than that many retries after
    // the pause between cycles, or when a cycle has more error lines than
    // these fault rates give in any likely run (more than ten).
    constexpr int kMostFailuresInARow = 10;
    constexpr auto kCyclePause = 2s;
    constexpr auto kLongestSilence = kCyclePause + kMostFailuresInARow * kUnansweredRetry + kLoadMargin;
    constexpr int kMostErrorsInACycle = 10;
    auto reach_cycle = [&](int n) {
        const std::string &out = program_->out;
        while (count(out, "set addr to ") < n) {
            const std::size_t seen = out.size();
            if (!program_->wait_until([&] { return out.size() > seen; }, kLongestSilence)) return false;
            const std::size_t cycle = out.rfind("set addr to ");
            if (count(out.substr(cycle == std::string::npos ? 0 : cycle), "set addr error") > kMostErrorsInACycle)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(reach_cycle(10)) << program_->out;
    const int fds_at_10 = descriptors(program_->pid());
    const long rss_at_10 = resident_kib(program_->pid());
    ASSERT_TRUE(reach_cycle(cycles)) << program_->out;
    const int fds_at_end = descriptors(program_->pid());
    const long rss_at_end = resident_kib(program_->pid());
    EXPECT_EQ(support::exit_code(interrupt()), 0);

    // What the simulator held, cycle by cycle: its address counting up and
    // wrapping after 253, and the same pressure. Retries show only as
    // "set addr error" lines.
    std::string expected = kStartup;
    int address = 240;
    const int printed = count(program_->out, "set addr to ");
    for (int i = 0; i < printed; ++i) {
        const int next = address > 252 ? 1 : address + 1;
        expected += cycle_text(address, "5.40125", next);
        address = next;
    }
    EXPECT_EQ(without(program_->out, "set addr error\r\n"), expected + kStopLine);
    EXPECT_EQ(fds_at_end, fds_at_10) << "descriptors";
    // Under an emulator the resident memory is the emulator's, which grows
    // as it translates code the program reaches late (the path after a long
    // wait): only a native program's own memory is judged.
    const bool emulated = std::string(KLX74B_RUNNER).find_first_not_of(' ') != std::string::npos;
    if (emulated) {
        std::cout << "resident memory not judged under the emulator: " << rss_at_10 << " -> " << rss_at_end << " KiB\n";
    } else {
        EXPECT_LE(rss_at_end, rss_at_10) << "resident memory in KiB";
    }

    // A cycle with its quick retries takes 5 s at most on average, with room
    // for the start-up.
    const auto &chunks = program_->out_chunks;
    ASSERT_FALSE(chunks.empty());
    EXPECT_LE(chunks.back().first, 5000LL * printed + 10000) << "ms in all";
    std::printf("%d cycles, seed %s: %d set-addr errors; descriptors %d -> %d; VmRSS %ld -> %ld KiB\n", printed,
                seed.c_str(), count(program_->out, "set addr error"), fds_at_10, fds_at_end, rss_at_10, rss_at_end);
}

}  // namespace
}  // namespace e2e
