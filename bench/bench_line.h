// The line as the benchmarks open it: the board's direction line driven, as
// on the Pi, and the serial open's start-up lines sent nowhere, so that only
// the figures (on standard error) are printed.
#pragma once

#include <cstdio>

#include "DEV_Config.h"

// True once the device is open for the KLX74B exchanges.
inline bool bench_open_line(const char *device) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return false;
    TXDEN_1 = 27;
    return DEV_UART_Init(device) == 0;
}
