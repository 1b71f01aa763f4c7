/*
 * Builds console text in a caller's fixed buffer: each line function formats its number into a
 * small local array, then hands label, digits and line end to one helper, which copies them and
 * advances the shared offset.
 */
#include "console_lines.h"

#include <cstring>
#include <string_view>

#include "KLX74B.h"

namespace app {

namespace {

void append(ConsoleLines &lines, std::size_t *at, std::string_view text) {
    // The caller must leave room for the text and its NUL.
    std::memcpy(lines.data() + *at, text.data(), text.size());
    *at += text.size();
    lines[*at] = '\0';
}

}  // namespace

void append_address_line(ConsoleLines &lines, std::size_t *at, UBYTE address) {
    std::array<char, 3> digits{};
    std::size_t count = 0;
    unsigned value = address;
    do {
        // Digits fill from the right: 12 stores '2', then '1'.
        digits[digits.size() - 1 - count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    append(lines, at, "addr= ");
    append(lines, at, std::string_view(digits.data() + digits.size() - count, count));
    append(lines, at, " \r\n");
}

void append_pressure_line(ConsoleLines &lines, std::size_t *at, UWORD raw) {
    std::array<char, kPressureTextLength> pressure{};
    const std::size_t length = KLX74B_pressure_text(raw, pressure.data());
    append(lines, at, "pressure= ");
    append(lines, at, std::string_view(pressure.data(), length));
    append(lines, at, "Mpa\r\n");
}

}  // namespace app
