// Times typed for a span: every accepted form gives the exact millisecond;
// a local time that does not exist or happens twice is refused with a line
// that says so, and accepted once an offset says which; garbage is refused.
// Every case names its zone: none depends on the machine's own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "AirTime.h"

namespace {

// `zone` counts only where `text` has neither an offset, a Z nor an @; several cases pair a UTC
// text with Europe/Berlin to show that the zone is then ignored.
struct TimeCase {
  const char* name;
  const char* text;
  const char* zone;
  int64_t millis;
};

// GoogleTest finds this by argument-dependent lookup and prints the case with it when a test
// fails, so it must stay in the namespace of the type.
void PrintTo(const TimeCase& c, std::ostream* os) {
  *os << c.text << " in " << c.zone;
}

class AirTimeTest : public ::testing::TestWithParam<TimeCase> {};

// The assertion comes first because reading an empty optional is undefined; it also shows the
// parser's own reason. A success must leave the error empty.
TEST_P(AirTimeTest, GivesTheMillisecond) {
  ParsedAirTime parsed = parseAirTime(GetParam().text, GetParam().zone);
  ASSERT_TRUE(parsed.millis) << parsed.error;
  EXPECT_EQ(GetParam().millis, *parsed.millis);
  EXPECT_EQ("", parsed.error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AirTimeTest,
    ::testing::Values(
        TimeCase{"utc_z", "2025-12-31T14:05:00.123Z", "Europe/Berlin", 1767189900123},
        TimeCase{"utc_lower_z", "2025-12-31t14:05:00.123z", "Europe/Berlin", 1767189900123},
        TimeCase{"blank_and_comma", "2025-12-31 14:05:00,5Z", "Europe/Berlin", 1767189900500},
        TimeCase{"no_seconds", "2025-12-31T14:05Z", "Europe/Berlin", 1767189900000},
        TimeCase{"offset_colon", "2025-12-31T15:05:00+01:00", "UTC", 1767189900000},
        TimeCase{"offset_plain", "2025-12-31T15:05:00+0100", "UTC", 1767189900000},
        TimeCase{"offset_hours", "2025-12-31T09:05:00-05", "UTC", 1767189900000},
        TimeCase{"rounds_down", "2025-12-31T14:05:00.1234Z", "UTC", 1767189900123},
        TimeCase{"rounds_up", "2025-12-31T14:05:00.1235Z", "UTC", 1767189900124},
        TimeCase{"rounds_into_next_second", "2025-12-31T14:05:00.9996Z", "UTC", 1767189901000},
        TimeCase{"local_winter", "2025-12-31T15:05:00", "Europe/Berlin", 1767189900000},
        TimeCase{"local_summer", "2026-03-29T03:30:00", "Europe/Berlin", 1774747800000},
        TimeCase{"local_before_gap", "2026-03-29T01:59:59.999", "Europe/Berlin", 1774745999999},
        TimeCase{"gap_with_offset", "2026-03-29T02:30:00+01:00", "Europe/Berlin", 1774747800000},
        TimeCase{"repeat_first", "2026-10-25T02:30+02:00", "Europe/Berlin", 1792888200000},
        TimeCase{"repeat_second", "2026-10-25T02:30+01:00", "Europe/Berlin", 1792891800000},
        TimeCase{"local_utc", "2026-12-31T14:05:00.123", "UTC", 1798725900123},
        TimeCase{"local_offset_zone", "2025-12-31T19:35:00", "+05:30", 1767189900000},
        TimeCase{"leap_day", "2028-02-29T12:00:00.001Z", "UTC", 1835438400001},
        TimeCase{"before_1970", "1969-07-20T20:17:40Z", "UTC", -14182940000},
        TimeCase{"unix_fraction", "@1767189900.5", "Europe/Berlin", 1767189900500},
        TimeCase{"unix_whole", "@1767189900", "Europe/Berlin", 1767189900000},
        TimeCase{"unix_rounded", "@1767189900.12351", "UTC", 1767189900124},
        TimeCase{"unix_half_ms", "@0.0005", "UTC", 1},
        TimeCase{"unix_negative", "@-1.5", "UTC", -1500}),
    [](const auto& info) { return std::string(info.param.name); });

// The error is compared as a whole, so a change to the wording of a message must be made here too.
struct RefusedCase {
  const char* name;
  const char* text;
  const char* zone;
  const char* error;  // the whole line
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.text << " in " << c.zone;
}

class AirTimeRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(AirTimeRefusedTest, SaysWhyInOneLine) {
  ParsedAirTime parsed = parseAirTime(GetParam().text, GetParam().zone);
  EXPECT_FALSE(parsed.millis);
  EXPECT_EQ(GetParam().error, parsed.error);
}

// Takes a string literal only: the compiler joins it with the literals around it, which lets the
// result stand in a const char* field without any storage of its own.
#define NOT_A_TIME(text)                                            \
  "not a time: \"" text                                             \
  "\" (give 2026-12-31T14:05:00.123Z, an offset such as +01:00, a " \
  "local time, or @UNIX)"
INSTANTIATE_TEST_SUITE_P(
    Texts, AirTimeRefusedTest,
    ::testing::Values(
        RefusedCase{"gap", "2026-03-29T02:30:00", "Europe/Berlin",
                    "\"2026-03-29T02:30:00\" in Europe/Berlin does not exist: the clocks went "
                    "forward past it; give an offset"},
        RefusedCase{"repeat", "2026-10-25T02:30", "Europe/Berlin",
                    "\"2026-10-25T02:30\" in Europe/Berlin happens twice, at +02:00 and at "
                    "+01:00; say which with an offset, as 2026-10-25T02:30+02:00"},
        RefusedCase{"unknown_zone", "2025-12-31T15:05:00", "Mars/Olympus_Mons",
                    "unknown time zone \"Mars/Olympus_Mons\""},
        RefusedCase{"empty", "", "UTC", NOT_A_TIME("")},
        RefusedCase{"word", "yesterday", "UTC", NOT_A_TIME("yesterday")},
        RefusedCase{"date_only", "2025-12-31", "UTC", NOT_A_TIME("2025-12-31")},
        RefusedCase{"hour_only", "2025-12-31T14", "UTC", NOT_A_TIME("2025-12-31T14")},
        RefusedCase{"empty_fraction", "2025-12-31T14:05:00.Z", "UTC",
                    NOT_A_TIME("2025-12-31T14:05:00.Z")},
        RefusedCase{"bad_offset", "2025-12-31T14:05:00+25:00", "UTC",
                    NOT_A_TIME("2025-12-31T14:05:00+25:00")},
        RefusedCase{"trailing", "2025-12-31T14:05:00Z now", "UTC",
                    NOT_A_TIME("2025-12-31T14:05:00Z now")},
        RefusedCase{"control_bytes", "14:05\x1b[2J", "UTC", NOT_A_TIME("14:05\\x1b[2J")},
        RefusedCase{"month_13", "2025-13-01T00:00Z", "UTC",
                    "no such date or time: \"2025-13-01T00:00Z\""},
        RefusedCase{"not_leap", "2025-02-29T00:00Z", "UTC",
                    "no such date or time: \"2025-02-29T00:00Z\""},
        RefusedCase{"hour_24", "2025-12-31T24:00Z", "UTC",
                    "no such date or time: \"2025-12-31T24:00Z\""},
        RefusedCase{"leap_second", "2016-12-31T23:59:60Z", "UTC",
                    "no such date or time: \"2016-12-31T23:59:60Z\""},
        RefusedCase{"unix_empty", "@", "UTC", "not a time: \"@\" (@ takes Unix seconds)"},
        RefusedCase{"unix_word", "@abc", "UTC", "not a time: \"@abc\" (@ takes Unix seconds)"},
        RefusedCase{"unix_two_points", "@1.2.3", "UTC",
                    "not a time: \"@1.2.3\" (@ takes Unix seconds)"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty `millis` means that the text must be refused.
struct EndCase {
  const char* name;
  const char* text;
  std::optional<int64_t> millis;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.text;
}

class AirTimeEndTest : public ::testing::TestWithParam<EndCase> {};

// The start ends in half a second, which tells the two kinds of end apart: +120 adds 120000 ms and
// keeps the 500, while 15:07:00 in Berlin stands by itself and ends in 000. The last check wants
// either a time or an error, not both and not neither.
TEST_P(AirTimeEndTest, TakesALengthOrATime) {
  ParsedAirTime parsed = parseAirTimeEnd(GetParam().text, 1767189900500, "Europe/Berlin");
  EXPECT_EQ(GetParam().millis, parsed.millis) << parsed.error;
  EXPECT_EQ(parsed.millis.has_value(), parsed.error.empty()) << parsed.error;
}

INSTANTIATE_TEST_SUITE_P(Texts, AirTimeEndTest,
                         ::testing::Values(EndCase{"seconds", "+120", 1767190020500},
                                           EndCase{"fraction", "+0.25", 1767189900750},
                                           EndCase{"zero", "+0", 1767189900500},
                                           EndCase{"time", "2025-12-31T15:07:00", 1767190020000},
                                           EndCase{"unix", "@1767190020", 1767190020000},
                                           EndCase{"sign_only", "+", std::nullopt},
                                           EndCase{"negative", "+-3", std::nullopt},
                                           EndCase{"unit", "+2m", std::nullopt},
                                           EndCase{"offset_alone", "+01:00", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// May share its suite name with the fixture above, since the parameterised tests are registered as
// Texts/AirTimeEndTest.
TEST(AirTimeEndTest, SaysWhatALengthIs) {
  EXPECT_EQ("not a length: \"+2m\" (give +SECONDS)", parseAirTimeEnd("+2m", 0, "UTC").error);
}

struct FormatCase {
  int64_t millis;
  const char* zone;
  const char* text;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.text;
}

class AirTimeFormatTest : public ::testing::TestWithParam<FormatCase> {};

// The text is read back with UTC as the zone, whatever zone it was shown in, so the instant
// survives only if the offset in the text is right.
TEST_P(AirTimeFormatTest, ShowsLocalTimeWithItsOffset) {
  EXPECT_EQ(GetParam().text, formatAirTime(GetParam().millis, GetParam().zone));
  // What it shows reads back as the same instant.
  EXPECT_EQ(GetParam().millis, parseAirTime(GetParam().text, "UTC").millis);
}

// -1 must fall back into the last second of 1969 with 999 ms, not round towards zero. The two
// October cases both show 02:30 and differ only in the offset.
INSTANTIATE_TEST_SUITE_P(
    Times, AirTimeFormatTest,
    ::testing::Values(FormatCase{1767189900123, "Europe/Berlin", "2025-12-31T15:05:00.123+01:00"},
                      FormatCase{1767189900123, "UTC", "2025-12-31T14:05:00.123+00:00"},
                      FormatCase{-1, "UTC", "1969-12-31T23:59:59.999+00:00"},
                      FormatCase{1792888200000, "Europe/Berlin", "2026-10-25T02:30:00.000+02:00"},
                      FormatCase{1792891800000, "Europe/Berlin", "2026-10-25T02:30:00.000+01:00"},
                      FormatCase{1767189900000, "America/New_York",
                                 "2025-12-31T09:05:00.000-05:00"}));

// With no zone named, TZ's is taken; the test sets it for itself.
TEST(AirTimeZoneTest, AnEmptyZoneIsTZs) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards `saved` only tells a
  // TZ that was set, even to nothing, from one that was not.
  std::string previous = saved ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  ParsedAirTime berlin = parseAirTime("2025-12-31T15:05:00");
  std::string gap = parseAirTime("2026-03-29T02:30:00").error;
  setenv("TZ", "America/New_York", 1);
  ParsedAirTime newYork = parseAirTime("2025-12-31T09:05:00");
  setenv("TZ", "Nowhere/Atlantis", 1);
  std::string unknown = parseAirTime("2025-12-31T09:05:00").error;
  // TZ belongs to the whole process, so it is put back before the checks, which work on results
  // already collected.
  if (saved) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  EXPECT_EQ(1767189900000, berlin.millis);
  EXPECT_EQ(1767189900000, newYork.millis);
  EXPECT_NE(std::string::npos, gap.find("in Europe/Berlin does not exist")) << gap;
  EXPECT_EQ("TZ names an unknown time zone \"Nowhere/Atlantis\"", unknown);
}

// An empty string means that the zone exists.
TEST(AirTimeZoneTest, KnowsWhichZonesExist) {
  EXPECT_EQ("", zoneError("Europe/Berlin"));
  EXPECT_EQ("", zoneError("UTC"));
  EXPECT_EQ("unknown time zone \"Europe/Nowhere\"", zoneError("Europe/Nowhere"));
}

}  // namespace
