// Outside text as a message repeats it: one line, shown as written, cut at a
// whole character.
#include <string>

#include <gtest/gtest.h>

#include "shown_text.h"

namespace {

// Each case is run through a limit of 64 bytes, which all the escaped forms fit in, so only the
// escaping is tested and no cut can hide a difference.
TEST(ShownText, EscapesWhatAMessageCannotShowAsItIs) {
    struct Case {
        const char *name;
        std::string raw;
        std::string shown;
    };
    // Bytes that are not well-formed UTF-8 are escaped one by one as \x and two hex digits, while
    // tab, newline and carriage return get their short forms. The NUL case passes its length of 3,
    // or the string would end before its first byte. A literal is split where a hex digit follows
    // a \x escape, since the escape would swallow it.
    const Case cases[] = {
        {"plain", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"empty", "", ""},
        {"a newline that would forge a second line", "5\nklx74b: x", "5\\nklx74b: x"},
        {"a tab and a carriage return", "a\tb\rc", "a\\tb\\rc"},
        {"an escape sequence", "\x1b[2J", "\\x1b[2J"},
        {"a NUL, a bell and DEL", std::string("\0\a\x7f", 3), "\\x00\\x07\\x7f"},
        {"a backslash, so that no escape can be forged", "a\\nb", "a\\\\nb"},
        {"UTF-8 of two, three and four bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"the highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"a C1 control (CSI), which some terminals obey",
         "\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},
        {"the first character after the C1 controls", "\xc2\xa0", "\xc2\xa0"},
        {"bytes that are no UTF-8", "\xff\xfe", "\\xff\\xfe"},
        {"a lone continuation byte", "a\x80z", "a\\x80z"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a sequence cut short at the end", "a\xe2\x82", "a\\xe2\\x82"},
        {"a sequence cut short by ASCII", "\xe2x", "\\xe2x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(shown_text<64>(c.raw).view()), c.shown);
        // Building a string from c_str() stops at the first NUL, so this also fails if a raw NUL
        // stayed in the text or the terminator were missing.
        EXPECT_EQ(std::string(shown_text<64>(c.raw).c_str()), c.shown) << "NUL-terminated";
    }
}

// At most ten bytes once escaped; a longer text keeps its whole characters
// that fit before "...".
TEST(ShownText, CutsAtAWholeCharacter) {
    struct Case {
        const char *name;
        std::string raw;
        std::string shown;
    };
    // A text over ten bytes has seven left beside the dots. "01234\nabcd" escapes to 11 bytes:
    // five digits and the two-byte escape fill the seven. In "012345\nabc" the escape would end at
    // byte eight, so it goes as a whole and the result is only nine bytes long.
    const Case cases[] = {
        {"exactly as long as is shown", "0123456789", "0123456789"},
        {"one byte more", "0123456789a", "0123456..."},
        {"an escape that fits whole", "012345\n78", "012345\\n78"},
        {"an escape just before the cut", "01234\nabcd", "01234\\n..."},
        {"an escape that would be split", "012345\nabc", "012345..."},
        {"a character of two bytes that fits whole", "01234567\xc3\xa9", "01234567\xc3\xa9"},
        {"a character of two bytes that would be split", "012345\xc3\xa9xyz", "012345..."},
        {"a character of four bytes that would be split", "0123\xf0\x9f\x98\x80xyzw", "0123..."},
        {"a character of three bytes just before the cut",
         "0123\xe2\x82\xac"
         "abcdef",
         "0123\xe2\x82\xac..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ShownText<10> shown = shown_text<10>(c.raw);
        EXPECT_EQ(std::string(shown.view()), c.shown);
        EXPECT_LE(shown.length, 10U);
    }
}

}  // namespace
