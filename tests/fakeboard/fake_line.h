// The default line on the fake board's port, as the device layer's open
// (Header only: for tests that link the device layer and the line.)
// leaves it, for tests that drive the line or the sensor without opening.
#ifndef KLX74B_TESTS_FAKE_LINE_H
#define KLX74B_TESTS_FAKE_LINE_H

#include "DEV_Config.h"
#include "fake_board.h"
#include "modbus_rtu.h"

namespace fake {

// A fresh default line: default settings, no port, no direction line,
// nothing seen on the bus. The fake board's reset does not reach it.
inline void fresh_line() { RTU_Default_Line() = RTU_Line{}; }

// A fresh default line on the port, with TXDEN_1 as its direction line, on
// a bus that has been silent for a second.
inline void adopt_port() {
    fresh_line();
    RTU_Line &line = RTU_Default_Line();
    line.fd = kPortFd;
    line.last_activity_ms = static_cast<std::int64_t>(now_ms()) - 1000;
    UART_fd = kPortFd;
    RTU_Set_Direction(line, DEV_Direction_Line());
}

}  // namespace fake

#endif
