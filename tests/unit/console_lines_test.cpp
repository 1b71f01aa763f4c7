// The reading's console lines, made without printf, against what printf
// makes of them: every address and every raw count.
#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "KLX74B.h"
#include "console_lines.h"

namespace {

std::string printf_of(const char *format, auto value) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}

TEST(ConsoleLines, AreWhatPrintfMakesOfEveryAddressAndCount) {
    for (unsigned address = 0; address <= 255; ++address) {
        app::ConsoleLines lines{};
        std::size_t at = 0;
        app::append_address_line(lines, &at, static_cast<UBYTE>(address));
        ASSERT_EQ(lines.data(), printf_of("addr= %d \r\n", static_cast<int>(address)));
        ASSERT_EQ(at, std::string(lines.data()).size());
    }
    for (unsigned raw = 0; raw <= 0xFFFF; ++raw) {
        app::ConsoleLines lines{};
        std::size_t at = 0;
        app::append_pressure_line(lines, &at, static_cast<UWORD>(raw));
        ASSERT_EQ(lines.data(),
                  printf_of("pressure= %.5fMpa\r\n", static_cast<double>(KLX74B_pressure_of(static_cast<UWORD>(raw)))))
            << raw;
    }
}

// A bus sensor's two lines in one text, the longest of each.
TEST(ConsoleLines, TwoLinesFollowEachOther) {
    app::ConsoleLines lines{};
    std::size_t at = 0;
    app::append_address_line(lines, &at, 247);
    app::append_pressure_line(lines, &at, 0xFFFF);
    EXPECT_STREQ(lines.data(), "addr= 247 \r\npressure= 81.91875Mpa\r\n");
}

}  // namespace
