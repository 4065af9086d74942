// The holds file's lines: every field read back as written, reasons with
// quotes, line ends, controls and bytes that are not UTF-8 included, and
// lines that are not holds refused (a hold misread would free its segments).
#include <gtest/gtest.h>

#include <algorithm>

#include "Escape.h"
#include "Holds.h"
#include "Logfmt.h"

namespace {

// Each reason goes into a hold that is otherwise the same, so a failure points at how that text is
// quoted. The hold is written by formatHoldLine, the line is checked byte by byte, then
// parseHoldLine reads it and the fields are compared. Further down, damaged lines must give no
// hold at all, and the last test pins both edges of a hold's span.
struct ReasonCase {
  const char* label;
  std::string reason;
};

class HoldLines : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(HoldLines, ReadBackAsWritten) {
  Hold hold;
  hold.id = 12;
  hold.fromMillis = 1794268800000;
  // The 123 milliseconds here and the 263 below make a line that keeps only whole seconds fail.
  hold.toMillis = 1794441600123;
  hold.placedMillis = 1798747397263;
  hold.by = "root";
  hold.sudoUser = "alice smith";
  hold.reason = GetParam().reason;
  hold.releasedMillis = 1798750000000;
  hold.releasedBy = "bob";
  std::string line = formatHoldLine(hold);
  ASSERT_EQ('\n', line.back());
  EXPECT_EQ(1u, std::count(line.begin(), line.end(), '\n')) << line;
  EXPECT_TRUE(isUtf8(line)) << line;
  // As an unsigned char the byte 0xC3 of the UTF-8 reason is 195; where char is signed it would be
  // negative and be taken for a control.
  for (unsigned char c : line.substr(0, line.size() - 1))
    EXPECT_TRUE(c >= ' ' && c != 0x7F) << line;
  std::optional<Hold> read = parseHoldLine(line.substr(0, line.size() - 1));
  ASSERT_TRUE(read) << line;
  EXPECT_EQ(hold.id, read->id);
  EXPECT_EQ(hold.fromMillis, read->fromMillis);
  EXPECT_EQ(hold.toMillis, read->toMillis);
  EXPECT_EQ(hold.placedMillis, read->placedMillis);
  EXPECT_EQ(hold.by, read->by);
  EXPECT_EQ(hold.sudoUser, read->sudoUser);
  EXPECT_EQ(hold.reason, read->reason) << line;
  EXPECT_EQ(hold.releasedMillis, read->releasedMillis);
  EXPECT_EQ(hold.releasedBy, read->releasedBy);
  EXPECT_FALSE(read->inForce());
}

// The backslash reason holds the four characters \x41, which must not come back as the letter A. A
// lone 0xE9 is not UTF-8, so the line has to spell it in another form to pass isUtf8.
INSTANTIATE_TEST_SUITE_P(
    Reasons, HoldLines,
    ::testing::Values(ReasonCase{"plain", "complaint"},
                      ReasonCase{"blanks_and_quotes", "case \"17\" = open"},
                      ReasonCase{"line_end_and_tab", "first\nsecond\tthird"},
                      ReasonCase{"backslash", "a\\b \\x41"},
                      ReasonCase{"controls", std::string("bell\a esc\x1b[2J del\x7f")},
                      ReasonCase{"not_utf8", "caf\xe9"},
                      ReasonCase{"utf8", "Beschwerde K\xc3\xb6ln"}),
    [](const ::testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.label); });

class NotHolds : public ::testing::TestWithParam<const char*> {};

TEST_P(NotHolds, AreRefused) {
  EXPECT_FALSE(parseHoldLine(GetParam())) << GetParam();
}

// The full lines differ from a good one in one thing each: an id of zero or of letters, a date
// without a time, no placed time, an unreadable release, an unclosed quote.
INSTANTIATE_TEST_SUITE_P(
    Lines, NotHolds,
    ::testing::Values(
        "", "id=1",
        "id=0 from=2026-11-10T00:00:00.000Z to=2026-11-12T00:00:00.000Z "
        "placed=2026-12-31T00:00:00.000Z",
        "id=x from=2026-11-10T00:00:00.000Z to=2026-11-12T00:00:00.000Z "
        "placed=2026-12-31T00:00:00.000Z",
        "id=1 from=2026-11-10 to=2026-11-12T00:00:00.000Z placed=2026-12-31T00:00:00.000Z",
        "id=1 from=2026-11-10T00:00:00.000Z to=2026-11-12T00:00:00.000Z",
        "id=1 from=2026-11-10T00:00:00.000Z to=2026-11-12T00:00:00.000Z "
        "placed=2026-12-31T00:00:00.000Z released=soon",
        "id=1 from=2026-11-10T00:00:00.000Z to=2026-11-12T00:00:00.000Z "
        "placed=2026-12-31T00:00:00.000Z reason=\"torn",
        "just words"));

TEST(Holds, TouchWithTheirEndsIncluded) {
  Hold hold;
  hold.fromMillis = 1000;
  hold.toMillis = 2000;
  EXPECT_TRUE(hold.touches(0, 1000));
  EXPECT_TRUE(hold.touches(2000, 3000));
  EXPECT_TRUE(hold.touches(1200, 1300));
  EXPECT_TRUE(hold.touches(0, 3000));
  // 999 ends one millisecond before the hold starts, while 1000 touched it above.
  EXPECT_FALSE(hold.touches(0, 999));
  EXPECT_FALSE(hold.touches(2001, 3000));
}

}  // namespace
