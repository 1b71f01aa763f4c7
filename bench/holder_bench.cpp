// What the start-up's look for another program on the port costs: the
// processor time of one DEV_Held_Elsewhere, its walk of /proc included, with
// the processes this machine has now. The program does it once a run, before
// its first open.
//   bench_holder DEVICE COUNT
// Prints "holder_lookup_us VALUE" (the median of COUNT) on standard error.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "port_holder.h"

namespace {

constexpr int kMostCalls = 1000;

double cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char **argv) {
    const int count = argc == 3 ? std::atoi(argv[2]) : 0;
    if (count < 1 || count > kMostCalls) {
        std::fprintf(stderr, "usage: bench_holder DEVICE COUNT (1 to %d)\n", kMostCalls);
        return 2;
    }
    static std::array<double, kMostCalls> took{};
    for (int i = 0; i < count; ++i) {
        const double before = cpu_us();
        if (const char *why = DEV_Held_Elsewhere(argv[1]); why != nullptr) {
            std::fprintf(stderr, "bench_holder: %s: %s\n", argv[1], why);
            return 1;
        }
        took[static_cast<std::size_t>(i)] = cpu_us() - before;
    }
    auto *const end = took.begin() + count;
    std::nth_element(took.begin(), took.begin() + count / 2, end);
    std::fprintf(stderr, "holder_lookup_us %.1f\n", took[static_cast<std::size_t>(count / 2)]);
    return 0;
}
