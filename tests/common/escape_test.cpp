// Text from outside becomes one printable line: control characters, the
// backslash and invalid UTF-8 are escaped, printable UTF-8 is kept.
#include "Escape.h"

#include <gtest/gtest.h>

namespace {

// One case: the bytes of text go in and exactly line must come out. The name becomes the last part
// of the test's name, so googletest needs it unique and made of letters, digits and underscores.
struct Escaped {
  const char* name;
  // A std::string rather than a char pointer, because a case may hold a NUL: "a\0b"s keeps its
  // three bytes, where a plain literal would end after the "a".
  std::string text;
  std::string line;
};

// googletest finds this by the argument's namespace, so it must stay beside Escaped. Without it a
// failing case would be shown as a dump of the object's bytes.
void PrintTo(const Escaped& c, std::ostream* os) {
  *os << c.name;
}

class EscapeText : public ::testing::TestWithParam<Escaped> {};

// The whole result is compared, so a case fails for a printable byte that was changed as well as
// for a control byte that was kept.
TEST_P(EscapeText, GivesOneSafeLine) {
  EXPECT_EQ(GetParam().line, escapeText(GetParam().text));
}

using namespace std::string_literals;

// Some literals are split because \x takes every hex digit that follows: "\xff\xfeA" would read
// FEA as one number. The edges are exact: C0 AF would decode to a slash in too many bytes, ED A0
// 80 to the surrogate U+D800, F4 8F BF BF is U+10FFFF and F4 90 80 80 would be U+110000. After a
// broken sequence decoding resumes at the next byte: in E2 82 41 two bytes are escaped and the "A"
// stays.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeText,
    ::testing::Values(Escaped{"plain", "Not Found", "Not Found"},
                      // Clears the screen, sets the window title, and forges a line after
                      // a carriage return.
                      Escaped{"terminal_commands", "\x1b[2J\x1b]0;PWNED\x07\rforged",
                              "\\x1b[2J\\x1b]0;PWNED\\x07\\rforged"},
                      Escaped{"line_feed", "one\ntwo", "one\\ntwo"},
                      Escaped{"carriage_return_line_feed", "a\r\nb", "a\\r\\nb"},
                      Escaped{"tab", "a\tb", "a\\tb"}, Escaped{"bell", "\a", "\\x07"},
                      Escaped{"nul", "a\0b"s, "a\\x00b"}, Escaped{"delete", "a\x7f", "a\\x7f"},
                      // A backslash is escaped too, so that no text can pass for an escape.
                      Escaped{"backslash", "\\x1b", "\\\\x1b"},
                      // C1 controls are UTF-8 but a terminal may obey U+009B as ESC [.
                      Escaped{"c1_control",
                              "\xc2\x9b"
                              "2J",
                              "\\xc2\\x9b2J"},
                      Escaped{"utf8", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
                              "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
                      Escaped{"invalid_bytes",
                              "\xff\xfe"
                              "A",
                              "\\xff\\xfeA"},
                      Escaped{"truncated_sequence", "\xe2\x82", "\\xe2\\x82"},
                      Escaped{"truncated_then_text",
                              "\xe2\x82"
                              "A",
                              "\\xe2\\x82A"},
                      Escaped{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
                      Escaped{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      Escaped{"overlong_three_bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
                      Escaped{"last_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
                      Escaped{"beyond_last_code_point", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      Escaped{"lead_byte_never_used", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
                      // The 4-byte mask keeps three bits: F9's fourth is lost.
                      Escaped{"five_byte_lead", "\xf9\x80\x80\x80", "\\xf9\\x80\\x80\\x80"},
                      Escaped{"continuation_missing",
                              "\xc3"
                              "G",
                              "\\xc3G"},
                      Escaped{"lone_continuation", "\x80", "\\x80"}, Escaped{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A case for the yes-or-no check alone; text is not changed here, only judged.
struct Validity {
  const char* name;
  std::string text;
  bool valid;
};

class Utf8 : public ::testing::TestWithParam<Validity> {};

// One bad sequence makes the whole text invalid, and the empty text is valid because it has none.
// The name is added to the message because this struct has no PrintTo.
TEST_P(Utf8, IsValidWhereEverySequenceIs) {
  EXPECT_EQ(GetParam().valid, isUtf8(GetParam().text)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Texts, Utf8,
                         ::testing::Values(Validity{"utf8", "Caf\xc3\xa9 \xf0\x9f\x8e\xb5", true},
                                           // Valid, though escapeText escapes it.
                                           Validity{"c1_control", "\xc2\x9b", true},
                                           Validity{"invalid_byte", "a\xff", false},
                                           Validity{"five_byte_lead", "\xf9\x80\x80\x80", false},
                                           Validity{"surrogate", "\xed\xa0\x80", false},
                                           Validity{"truncated", "\xe2\x82", false},
                                           Validity{"empty", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
