// One pressure exchange of the program's own sensor code, over the board
// library's serial calls, against a simulated sensor: prints one line per
// exchange with its time in microseconds.
//   bench_reading DEVICE COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "DEV_Config.h"
#include "KLX74B.h"
#include "bench_line.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_reading DEVICE COUNT\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    if (!bench_open_line(argv[1])) return 1;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const float pressure = KLX74B_get_pressure(1);
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "%lld %.5f\n", static_cast<long long>(us), static_cast<double>(pressure));
    }
    DEV_ModuleExit();
    return 0;
}
