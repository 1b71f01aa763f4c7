// A text from outside the program (a path, a command-line word, a variable)
// as a one-line message repeats it: whatever its bytes, the message stays one
// line that a terminal shows as written, and its own text after the value
// always fits.
//
// - A newline, a tab and a carriage return become \n, \t and \r; any other
//   control character (C0, DEL, and the C1 controls U+0080 to U+009F, which
//   some terminals take as escape sequences) is shown byte by byte as \xNN,
//   and a backslash is doubled, so that no escape can be forged.
// - Well-formed UTF-8 is kept as it is; a byte that is not part of a
//   well-formed character (a stray continuation byte, an overlong form, a
//   surrogate, beyond U+10FFFF, a sequence cut short) is shown as \xNN.
// - A text longer than Longest bytes once escaped is cut after its last whole
//   character (an escape or a UTF-8 sequence is never split) and ends in
//   "...", within the same Longest bytes.
// Header-only, without heap, and usable in constant expressions.
#ifndef KLX74B_TEXT_SHOWN_TEXT_H
#define KLX74B_TEXT_SHOWN_TEXT_H

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

// The text as shown: at most Longest bytes, NUL-terminated.
template <std::size_t Longest>
struct ShownText {
    std::array<char, Longest + 1> text{};
    std::size_t length = 0;
    constexpr std::string_view view() const { return {text.data(), length}; }
    constexpr const char *c_str() const { return text.data(); }
};

namespace shown_text_detail {

inline constexpr std::string_view kCut = "...";

// One character of the raw text as it is shown: its bytes there and how many
// raw bytes it took.
struct Unit {
    std::array<char, 8> bytes{};
    std::size_t length = 0;
    std::size_t taken = 0;
};

constexpr bool continuation(unsigned char byte, unsigned char lowest = 0x80, unsigned char highest = 0xBF) {
    return byte >= lowest && byte <= highest;
}

// The length of the well-formed UTF-8 character at the start of raw (the
// ranges of the Unicode standard's table of well-formed sequences), or 0.
constexpr std::size_t utf8_length(std::string_view raw) {
    const auto at = [raw](std::size_t i) { return static_cast<unsigned char>(i < raw.size() ? raw[i] : '\0'); };
    const unsigned char lead = at(0);
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(at(1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char lowest = lead == 0xE0 ? 0xA0U : 0x80U;  // no overlong form
        const unsigned char highest = lead == 0xED ? 0x9F : 0xBF;   // no surrogate
        return continuation(at(1), lowest, highest) && continuation(at(2)) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char lowest = lead == 0xF0 ? 0x90 : 0x80;   // no overlong form
        const unsigned char highest = lead == 0xF4 ? 0x8F : 0xBF;  // nothing beyond U+10FFFF
        return continuation(at(1), lowest, highest) && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
    }
    return 0;
}

constexpr void hex_escape(Unit &unit, unsigned char byte) {
    constexpr std::string_view kHex = "0123456789abcdef";
    for (const char c : {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xFU]}) unit.bytes[unit.length++] = c;
}

// The first character of raw (not empty) as it is shown.
constexpr Unit next_unit(std::string_view raw) {
    Unit unit;
    const auto byte = static_cast<unsigned char>(raw[0]);
    const auto named = [&unit](char name) {
        unit.bytes[0] = '\\';
        unit.bytes[1] = name;
        unit.length = 2;
    };
    unit.taken = 1;
    switch (raw[0]) {
        case '\n': named('n'); return unit;
        case '\t': named('t'); return unit;
        case '\r': named('r'); return unit;
        case '\\': named('\\'); return unit;
        default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
        hex_escape(unit, byte);
        return unit;
    }
    if (byte < 0x80) {
        unit.bytes[0] = raw[0];
        unit.length = 1;
        return unit;
    }
    const std::size_t length = utf8_length(raw);
    // A C1 control is U+0080 to U+009F: C2 80 to C2 9F.
    const bool c1_control = length == 2 && byte == 0xC2 && static_cast<unsigned char>(raw[1]) <= 0x9F;
    if (length == 0) {
        hex_escape(unit, byte);
    } else if (c1_control) {
        hex_escape(unit, byte);
        hex_escape(unit, static_cast<unsigned char>(raw[1]));
        unit.taken = 2;
    } else {
        for (std::size_t i = 0; i < length; ++i) unit.bytes[unit.length++] = raw[i];
        unit.taken = length;
    }
    return unit;
}

}  // namespace shown_text_detail

// The raw text as a message shows it (see the top of this file).
template <std::size_t Longest>
constexpr ShownText<Longest> shown_text(std::string_view raw) {
    using namespace shown_text_detail;
    static_assert(Longest > kCut.size(), "room for more than the ellipsis");
    ShownText<Longest> shown;
    std::size_t needed = 0;  // the whole text's length once escaped
    for (std::string_view rest = raw; !rest.empty() && needed <= Longest;) {
        const Unit unit = next_unit(rest);
        needed += unit.length;
        rest.remove_prefix(unit.taken);
    }
    const bool whole = needed <= Longest;
    // Room for the ellipsis only when the text does not fit whole.
    const std::size_t room = whole ? Longest : Longest - kCut.size();
    for (std::string_view rest = raw; !rest.empty();) {
        const Unit unit = next_unit(rest);
        if (shown.length + unit.length > room) break;
        for (std::size_t i = 0; i < unit.length; ++i) shown.text[shown.length++] = unit.bytes[i];
        rest.remove_prefix(unit.taken);
    }
    if (!whole)
        for (const char c : kCut) shown.text[shown.length++] = c;
    shown.text[shown.length] = '\0';
    return shown;
}

static_assert(shown_text<16>("/dev/ttySC1").view() == "/dev/ttySC1");
static_assert(shown_text<16>("5\nklx74b: x").view() == "5\\nklx74b: x");
static_assert(shown_text<8>("abcdefghij").view() == "abcde...");

#endif
