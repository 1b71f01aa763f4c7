// Interrupt storm: the real program stopped by SIGINT at random instants over
// start-up, the exchanges and the pause. Every run must end with status 0 and
// the stop line last and once, with every console line before it whole and
// in order, and the simulator must see its port closed again.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

// The console lines of an undisturbed run, start-up and `cycles` cycles.
std::vector<std::string> transcript(int address, const std::string &pressure, int cycles) {
    std::vector<std::string> lines = {"set wiringPi lib success  !!! \r\n", "Current environment: Raspbian\r\n",
                                      "set uart success  !!! \r\n", "set uart success  !!! \r\n"};
    for (int i = 0; i < cycles; ++i) {
        const int next = address > 252 ? 1 : address + 1;
        lines.push_back("addr= " + std::to_string(address) + " \r\n");
        lines.push_back("pressure= " + pressure + "Mpa\r\n");
        lines.push_back("set addr to " + std::to_string(next) + "\r\n");
        address = next;
    }
    return lines;
}

// Whether text is exactly the first n lines of the transcript, for some n.
bool whole_lines_in_order(const std::string &text, const std::vector<std::string> &lines) {
    std::string prefix;
    for (const std::string &line : lines) {
        if (prefix == text) return true;
        prefix += line;
    }
    return prefix == text;
}

struct Outcome {
    bool ok = true;
    std::string report;
};

Outcome one_run(int index, unsigned seed) {
    std::mt19937 random(seed);
    support::TempDir dir;
    const std::string link = dir.path() + "/ttySC1";
    const int address = 1 + static_cast<int>(random() % 253);
    support::Child sim(
        {KLX74B_SIM_BIN, "--pty", link, "--address", std::to_string(address), "--raw", "2000", "--line-timing"});
    Outcome o;
    auto fail = [&](const std::string &why) {
        o.ok = false;
        o.report += "run " + std::to_string(index) + ": " + why + "\n";
    };
    if (!sim.wait_for_stderr("serving", 5s)) {
        fail("simulator did not start");
        return o;
    }
    support::Child program(program_command(link));

    // Where the signal lands: start-up, one of the three exchanges, or the pause.
    const int phase = index % 5;
    std::string marker;
    int spread_ms = 0;
    switch (phase) {
        case 0:
            marker = "set wiringPi lib success";
            spread_ms = 30;
            break;  // start-up
        case 1:
            marker = "set uart success  !!! \r\nset uart success";
            spread_ms = 40;
            break;  // address query
        case 2:
            marker = "addr= ";
            spread_ms = 40;
            break;  // pressure read
        case 3:
            marker = "pressure= ";
            spread_ms = 40;
            break;  // address write
        default:
            marker = "set addr to";
            spread_ms = 2000;
            break;  // the pause
    }
    const auto delay = std::chrono::microseconds(random() % (static_cast<unsigned>(spread_ms) * 1000U));
    if (!program.wait_for_stdout(marker, 10s)) {
        fail("never reached \"" + marker + "\": " + program.out + program.err);
        return o;
    }
    std::this_thread::sleep_for(delay);
    program.signal(SIGINT);
    const int status = program.wait(15s);

    const std::string &out = program.out;
    if (support::exit_code(status) != 0) fail("status " + std::to_string(status) + ", stderr: " + program.err);
    if (count(out, "Handler:Program stop") != 1)
        fail("stop line " + std::to_string(count(out, "Handler:Program stop")) + " times");
    if (!out.ends_with(kStopLine)) fail("stop line not last");
    const std::string before = out.substr(0, out.size() >= kStopLine.size() ? out.size() - kStopLine.size() : 0);
    if (!whole_lines_in_order(before, transcript(address, "2.50000", 4)))
        fail("lines cut, doubled or out of order:\n" + out);
    // The port, if the simulator saw it opened, is closed again.
    sim.wait_until([&] { return count(sim.err, "port closed") >= count(sim.err, "port opened"); }, 2s);
    if (count(sim.err, "port closed") != count(sim.err, "port opened")) fail("port left open:\n" + sim.err);
    if (!o.ok)
        o.report += "  phase " + std::to_string(phase) + ", signal " + std::to_string(delay.count()) + " us after \"" +
                    marker + "\"\n";
    sim.signal(SIGINT);
    sim.wait(2s);
    return o;
}

TEST_F(EndToEnd, InterruptStorm) {
    const int runs = env_or("KLX74B_STORM_RUNS", 200);
    const unsigned seed = static_cast<unsigned>(env_or("KLX74B_STORM_SEED", 1));
    // Several runs at a time natively. Under qemu-user a child made from any
    // thread but the main one does not survive, so the runs of a cross build
    // go one after another on the main thread.
    const bool emulated = std::string(KLX74B_RUNNER).find_first_not_of(' ') != std::string::npos;
    const int workers = emulated ? 1 : std::max(2, std::min(8, static_cast<int>(std::thread::hardware_concurrency())));
    std::atomic<int> next{0};
    std::mutex lock;
    std::string failures;
    int failed = 0;
    auto work = [&] {
        for (int i; (i = next++) < runs;) {
            const Outcome o = one_run(i, seed * 1000003U + static_cast<unsigned>(i));
            if (!o.ok) {
                std::lock_guard<std::mutex> guard(lock);
                ++failed;
                if (failed <= 5) failures += o.report;
            }
        }
    };
    if (workers == 1) {
        work();  // on this thread: no other thread may make children under emulation
    } else {
        std::vector<std::thread> pool;
        for (int w = 0; w < workers; ++w) pool.emplace_back(work);
        for (auto &t : pool) t.join();
    }
    EXPECT_EQ(failed, 0) << failures;
    std::printf("%d runs, seed %u: %d failed\n", runs, seed, failed);
}

}  // namespace
}  // namespace e2e
