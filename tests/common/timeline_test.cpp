// The timeline's lines: what is written reads back the same, titles of any
// bytes included; a torn, malformed or foreign line is skipped and unknown
// keys ignored; UTC times and day files are named exactly; and a writer
// killed at any moment leaves only whole lines a reader takes.
#include "Timeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "TestSupport.h"

using namespace testsupport;

namespace {

// Compares every field the tests set, the seconds as exact doubles. Test values therefore have at
// most three decimals, which is what the line format writes; 0.0001 would not come back.
bool sameRecord(const TimelineRecord& a, const TimelineRecord& b) {
  // The list sizes are compared here first, so that the loops below can index both records by the
  // length of one.
  if (a.segment != b.segment || a.samples != b.samples || a.clock != b.clock ||
      a.airMillis != b.airMillis || a.uncertaintyMillis != b.uncertaintyMillis || a.cut != b.cut ||
      a.clockStepMillis != b.clockStepMillis || a.joins.size() != b.joins.size() ||
      a.titles.size() != b.titles.size()) {
    return false;
  }
  for (size_t i = 0; i < a.joins.size(); ++i) {
    const TimelineJoin& x = a.joins[i];
    const TimelineJoin& y = b.joins[i];
    if (x.offset != y.offset || x.airMillis != y.airMillis || x.cause != y.cause ||
        x.missingSeconds != y.missingSeconds || x.droppedSeconds != y.droppedSeconds) {
      return false;
    }
  }
  for (size_t i = 0; i < a.titles.size(); ++i) {
    if (a.titles[i].offset != b.titles[i].offset || a.titles[i].text != b.titles[i].text) {
      return false;
    }
  }
  return true;
}

// The base the other records are built from. 1767189895123 is 2025-12-31T14:04:55.123Z. The fields
// left unset must have the values a line without their keys reads as, since IgnoresUnknownKeys
// compares such a line with this record.
TimelineRecord plainRecord() {
  TimelineRecord record;
  record.segment = "1767189905.flac";
  record.samples = 441000;
  record.airMillis = 1767189895123;
  record.uncertaintyMillis = 38;
  return record;
}

struct RoundTrip {
  const char* name;
  TimelineRecord record;
};

void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.name;
}

// Covers what joins may look like: offsets may repeat (330000 twice) but do not go down, while the
// air time may go back, as in the last join. Missing seconds may be unknown or negative; dropped
// seconds are zero or more.
RoundTrip withJoins() {
  TimelineRecord r = plainRecord();
  r.joins.push_back({0, 1767189895123, JoinCause::start, std::nullopt, 0});
  r.joins.push_back({220500, 1767189901100, JoinCause::reconnect, 1.25, 2.7});
  r.joins.push_back({330000, 1767189925000, JoinCause::outage, 20.0, 0});
  r.joins.push_back({330000, 1767189925000, JoinCause::stall, 0.0, 0.001});
  r.joins.push_back({400000, 1767189926000, JoinCause::reconnect, -2.75, 0});
  r.joins.push_back({420000, 1767189906000, JoinCause::discontinuity, -20.5, 0});
  r.cut = "link";
  r.clockStepMillis = -1500;
  return {"joins", r};
}

// Each title holds another kind of byte that could break a line: quotes and backslashes would end
// or alter the quoted text, a raw line feed would end the record, and invalid UTF-8 must come back
// byte for byte.
RoundTrip withTitles() {
  TimelineRecord r = plainRecord();
  r.titles.push_back({0, "Artist - Title"});
  r.titles.push_back({12345, "say \"hi\" \\ back\\slash"});
  r.titles.push_back({12346, "line\nend\ttab\rcr\x01\x7f esc\x1b[2J"});
  r.titles.push_back({12347, "\xff\xfe not utf-8 \xc3 and \xc3\xa9t\xc3\xa9 \xe2\x80\x94 ok"});
  // The length is given because the text holds a NUL; without it the string would end after "nul".
  // It must be changed along with the literal, which has 24 bytes.
  r.titles.push_back({12348, std::string("nul\0byte, comma = equals", 24)});
  // An offset equal to samples is still allowed, as is an empty text, which must come back as a
  // title rather than vanish.
  r.titles.push_back({441000, ""});
  return {"titles", r};
}

// The uncertainty of 38 stays from plainRecord, so it has to survive with this clock too.
RoundTrip otherClocks() {
  TimelineRecord r = plainRecord();
  r.clock = AirClock::file;
  r.airMillis = 0;
  r.cut = "end";
  return {"file_clock", r};
}

// A negative air time: -14182940000 is 1969-07-20T20:17:40.000Z, a case that UtcFormatTest also
// covers on its own.
RoundTrip programClock() {
  TimelineRecord r = plainRecord();
  r.clock = AirClock::program;
  r.airMillis = -14182940000;  // before 1970
  r.uncertaintyMillis = 0;
  r.cut = "stop";
  return {"program_clock_before_1970", r};
}

class TimelineRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(TimelineRoundTripTest, ReadsBackWhatWasWritten) {
  const TimelineRecord& record = GetParam().record;
  std::string line = formatTimelineLine(record);
  ASSERT_EQ('\n', line.back());
  // The first line feed must be the last character. This is what shows that line feeds inside
  // titles were escaped.
  EXPECT_EQ(line.size() - 1, line.find('\n')) << "one line only: " << line;
  // parseTimelineLine takes a line without its line feed, so the last character is cut off first.
  auto parsed = parseTimelineLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(parsed) << line;
  EXPECT_TRUE(sameRecord(record, *parsed)) << line;
}

INSTANTIATE_TEST_SUITE_P(Records, TimelineRoundTripTest,
                         ::testing::Values(RoundTrip{"plain", plainRecord()}, withJoins(),
                                           withTitles(), otherClocks(), programClock()),
                         [](const auto& info) { return std::string(info.param.name); });

// A round trip would still pass if writer and reader changed together; this fixes the text itself.
// Keys come in this order, titles after joins, seconds with three decimals (1.25 becomes 1.250),
// and an unknown number of missing seconds as "-".
TEST(TimelineLineTest, WritesTheDocumentedForm) {
  TimelineRecord record = withJoins().record;
  record.titles.push_back({12345, "A \"B\""});
  EXPECT_EQ(
      "segment=1767189905.flac samples=441000 clock=air air=2025-12-31T14:04:55.123Z "
      "uncertainty_ms=38 join=0,2025-12-31T14:04:55.123Z,start,-,0.000 "
      "join=220500,2025-12-31T14:05:01.100Z,reconnect,1.250,2.700 "
      "join=330000,2025-12-31T14:05:25.000Z,outage,20.000,0.000 "
      "join=330000,2025-12-31T14:05:25.000Z,stall,0.000,0.001 "
      "join=400000,2025-12-31T14:05:26.000Z,reconnect,-2.750,0.000 "
      "join=420000,2025-12-31T14:05:06.000Z,discontinuity,-20.500,0.000 title=12345,\"A "
      "\\\"B\\\"\" "
      "cut=link clock_step_ms=-1500\n",
      formatTimelineLine(record));
}

// An unknown key's quoted value has to be skipped as a whole, or the "b=c" inside it would pass
// for a key. Keys match in full: join_v2 is not a join, whose value x,y,z would make the line
// invalid.
TEST(TimelineLineTest, IgnoresUnknownKeys) {
  auto record = parseTimelineLine(
      "future=1 segment=1767189905.flac samples=441000 later=\"a b=c \\\" d\" clock=air "
      "air=2025-12-31T14:04:55.123Z uncertainty_ms=38 join_v2=x,y,z");
  ASSERT_TRUE(record);
  EXPECT_TRUE(sameRecord(plainRecord(), *record));
}

// The uncertainty is the one optional key of plainRecord's line; without it the record reads as 0.
TEST(TimelineLineTest, UncertaintyMayBeAbsent) {
  auto record = parseTimelineLine(
      "segment=1767189905.flac samples=441000 clock=air air=2025-12-31T14:04:55.123Z");
  ASSERT_TRUE(record);
  EXPECT_EQ(0, record->uncertaintyMillis);
}

class TimelineMalformedTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TimelineMalformedTest, IsSkipped) {
  EXPECT_FALSE(parseTimelineLine(GetParam())) << GetParam();
}

// A line that is valid by itself, with 100 samples, so what a case appends is the reason it is
// refused. It is a macro because adjacent literals are joined only at compile time.
#define LINE_HEAD "segment=1.flac samples=100 clock=air air=2025-12-31T14:04:55.123Z"
// Each of segment, samples, clock and air is required, and repeating one is refused even with the
// same value. A join needs exactly five fields; "-" may stand for the missing seconds but not for
// the dropped ones. Offsets end at samples, so 101 of 100 is refused, and they may not go down, as
// from 50 to 40.
INSTANTIATE_TEST_SUITE_P(
    Lines, TimelineMalformedTest,
    ::testing::Values(
        "", "# brenlo timeline 1: a comment", "samples=100 clock=air air=2025-12-31T14:04:55.123Z",
        "segment=1.flac clock=air air=2025-12-31T14:04:55.123Z",
        "segment=1.flac samples=100 air=2025-12-31T14:04:55.123Z",
        "segment=1.flac samples=100 clock=air", LINE_HEAD " samples=100",
        LINE_HEAD " air=2025-12-31T14:04:55.124Z", "segment= samples=100 clock=air air=x",
        "segment=a/b.flac samples=100 clock=air air=2025-12-31T14:04:55.123Z",
        "segment=1.flac samples=-100 clock=air air=2025-12-31T14:04:55.123Z",
        "segment=1.flac samples=1e3 clock=air air=2025-12-31T14:04:55.123Z",
        "segment=1.flac samples=100 clock=sun air=2025-12-31T14:04:55.123Z",
        "segment=1.flac samples=100 clock=air air=2025-12-31T14:04:55Z",
        LINE_HEAD " uncertainty_ms=-3", LINE_HEAD " cut=why", LINE_HEAD " clock_step_ms=x",
        LINE_HEAD " join=10,2025-12-31T14:04:55.123Z,reconnect,1.0",
        LINE_HEAD " join=10,2025-12-31T14:04:55.123Z,reconnect,1.0,2.0,3",
        LINE_HEAD " join=10,2025-12-31T14:04:55.123Z,party,1.0,2.0",
        LINE_HEAD " join=10,2025-12-31T14:04:55.123Z,reconnect,1.0,-2.0",
        LINE_HEAD " join=10,2025-12-31T14:04:55.123Z,reconnect,--1.0,2.0",
        LINE_HEAD " join=10,2025-12-31T14:04:55.123Z,reconnect,1.0,-",
        LINE_HEAD " join=101,2025-12-31T14:04:55.123Z,reconnect,1.0,2.0",
        LINE_HEAD " join=50,2025-12-31T14:04:55.123Z,reconnect,1.0,2.0 "
                  "join=40,2025-12-31T14:04:55.123Z,reconnect,1.0,2.0",
        LINE_HEAD " title=10,\"open", LINE_HEAD " title=10,\"bad \\q escape\"",
        LINE_HEAD " title=10,\"short \\x4\"", LINE_HEAD " title=10,unquoted",
        LINE_HEAD " title=101,\"beyond\"", LINE_HEAD " novalue", LINE_HEAD " =x"));

TEST(TimelineTextTest, SkipsATornLastLineAndWhatItCannotParse) {
  std::string first = formatTimelineLine(plainRecord());
  TimelineRecord second = withJoins().record;
  std::string secondLine = formatTimelineLine(second);
  // A torn line that, cut where it was, would still parse on its own.
  std::string torn = secondLine.substr(0, secondLine.find(" join="));
  // Checks the premise: the cut piece parses, so only its missing line feed can tell
  // parseTimelineText to leave it out.
  ASSERT_TRUE(parseTimelineLine(torn));
  // Six lines, of which two are records: the header, the garbage, three NUL bytes and the torn end
  // must be passed over without losing the good line between them. The length 4 keeps the NULs in
  // the string.
  std::string text = "# brenlo timeline 1: header\n" + first + "garbage line\n" + secondLine +
                     std::string("\0\0\0\n", 4) + torn;
  auto records = parseTimelineText(text);
  ASSERT_EQ(2u, records.size());
  EXPECT_TRUE(sameRecord(plainRecord(), records[0]));
  EXPECT_TRUE(sameRecord(second, records[1]));
}

struct UtcCase {
  int64_t millis;
  const char* text;
};

void PrintTo(const UtcCase& c, std::ostream* os) {
  *os << c.text;
}

class UtcFormatTest : public ::testing::TestWithParam<UtcCase> {};

// Checks both directions with the same pair. parseUtcMillis gives an optional, and an empty one
// equals no number, so a refused text fails here without being dereferenced.
TEST_P(UtcFormatTest, FormatsAndParsesBack) {
  EXPECT_EQ(GetParam().text, formatUtcMillis(GetParam().millis));
  EXPECT_EQ(GetParam().millis, parseUtcMillis(GetParam().text));
}

// Times before 1970 have to round down: -1001 is -2 seconds plus 999 ms, hence 23:59:58.999.
// Division that rounds toward zero would give -1 second and -1 ms instead.
INSTANTIATE_TEST_SUITE_P(
    Times, UtcFormatTest,
    ::testing::Values(UtcCase{0, "1970-01-01T00:00:00.000Z"},
                      UtcCase{1767189900123, "2025-12-31T14:05:00.123Z"},
                      UtcCase{1767225599999, "2025-12-31T23:59:59.999Z"},
                      UtcCase{1767225600000, "2026-01-01T00:00:00.000Z"},
                      UtcCase{951782400000, "2000-02-29T00:00:00.000Z"},
                      UtcCase{1835438400001, "2028-02-29T12:00:00.001Z"},
                      // Before 1970 milliseconds count down from the next second.
                      UtcCase{-1, "1969-12-31T23:59:59.999Z"},
                      UtcCase{-1000, "1969-12-31T23:59:59.000Z"},
                      UtcCase{-1001, "1969-12-31T23:59:58.999Z"},
                      UtcCase{-14182940000, "1969-07-20T20:17:40.000Z"}));

class UtcRefusedTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UtcRefusedTest, IsRefused) {
  EXPECT_FALSE(parseUtcMillis(GetParam())) << GetParam();
}

// The form is exact: 24 characters, a capital T and Z, three decimals, nothing after. Signs in
// place of digits ("+026", ".-23") keep the length right but are refused, as a lenient number
// parser would take them. 2100 is no leap year, unlike 2000, and a 60th second is refused.
INSTANTIATE_TEST_SUITE_P(Texts, UtcRefusedTest,
                         ::testing::Values("", "2026-02-29T00:00:00.000Z",
                                           "2100-02-29T00:00:00.000Z", "2026-04-31T00:00:00.000Z",
                                           "2026-13-01T00:00:00.000Z", "2026-00-01T00:00:00.000Z",
                                           "2026-12-31T24:00:00.000Z", "2026-12-31T23:60:00.000Z",
                                           "2026-12-31T23:59:60.000Z", "2026-12-31T14:05:00Z",
                                           "2026-12-31T14:05:00.12Z", "2026-12-31T14:05:00.1234Z",
                                           "2026-12-31 14:05:00.123Z", "2026-12-31t14:05:00.123z",
                                           "2026-12-31T14:05:00.123+01:00",
                                           "+026-12-31T14:05:00.123Z", "2026-12-31T14:05:00.-23Z",
                                           "2026-12-31T14:05:00.123Z "));

// The day is the first second of the UTC day that the second falls in, so it is a multiple of
// 86400.
struct DayCase {
  int64_t second;
  const char* name;
  int64_t day;
};

void PrintTo(const DayCase& c, std::ostream* os) {
  *os << c.name;
}

class TimelineFileNameTest : public ::testing::TestWithParam<DayCase> {};

// The way back gives the start of the day, not the second that went in: 86399 names
// timeline-1970-01-01.txt, which reads as 0.
TEST_P(TimelineFileNameTest, NamesTheUtcDay) {
  EXPECT_EQ(GetParam().name, timelineFileName(GetParam().second));
  EXPECT_EQ(GetParam().day, timelineFileDay(GetParam().name));
}

// Both sides of midnight are covered: 86399 is still the first day, 86400 the second. Noon on
// 2028-02-29 goes back 43200 seconds to its day's start, and -1 rounds down to -86400, not up to
// 0.
INSTANTIATE_TEST_SUITE_P(
    Seconds, TimelineFileNameTest,
    ::testing::Values(DayCase{0, "timeline-1970-01-01.txt", 0},
                      DayCase{86399, "timeline-1970-01-01.txt", 0},
                      DayCase{86400, "timeline-1970-01-02.txt", 86400},
                      DayCase{1767225599, "timeline-2025-12-31.txt", 1767139200},
                      DayCase{1767225600, "timeline-2026-01-01.txt", 1767225600},
                      DayCase{1835438400, "timeline-2028-02-29.txt", 1835395200},
                      DayCase{-1, "timeline-1969-12-31.txt", -86400}));

class TimelineFileDayRefusedTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TimelineFileDayRefusedTest, IsNotATimelineFile) {
  EXPECT_FALSE(timelineFileDay(GetParam())) << GetParam();
}

// The whole name must match, so backups, partial and hidden files are not taken for a day's file.
// The date must also exist and have its zeros: February 30 and "1-31" are refused.
INSTANTIATE_TEST_SUITE_P(Names, TimelineFileDayRefusedTest,
                         ::testing::Values("timeline-2026-02-30.txt", "timeline-2026-12-31.txt~",
                                           "Timeline-2026-12-31.txt", "timeline-2026-1-31.txt",
                                           "timeline-2026-12-31.txt.part", "1767225600.flac",
                                           "timeline-2026-12-31", ".timeline-2026-12-31.txt"));

// Gives each test its own folder and an open descriptor of it, which is how appendTimelineLine is
// told where to write.
class TimelineAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
  }
  // googletest calls this even if SetUp failed; folder_ is then -1 and close just returns an
  // error.
  void TearDown() override { close(folder_); }

  // The file for a second passed to appendTimelineLine. That argument picks the day, not the
  // record's air time or segment name.
  fs::path dayFile(int64_t second) const { return dir_.path() / timelineFileName(second); }

  TempDir dir_;
  int folder_ = -1;
};

// The two appends are ten seconds apart on one day, so they share a file. After the first line
// feed, which ends the header, the file must be exactly the two formatted lines.
TEST_F(TimelineAppendTest, ANewFileBeginsWithItsHeaderThenLinesFollow) {
  TimelineRecord first = plainRecord();
  TimelineRecord second = withTitles().record;
  ASSERT_EQ("", appendTimelineLine(folder_, first, 1767189905));
  ASSERT_EQ("", appendTimelineLine(folder_, second, 1767189915));
  std::string text = readText(dayFile(1767189905));
  EXPECT_EQ(0u, text.find("# brenlo timeline 1: ")) << text;
  EXPECT_EQ(1u, occurrences(text, "# brenlo timeline"));
  size_t headerEnd = text.find('\n') + 1;
  EXPECT_EQ(formatTimelineLine(first) + formatTimelineLine(second), text.substr(headerEnd));
  auto records = readTimelineFile(dayFile(1767189905));
  ASSERT_EQ(2u, records.size());
  EXPECT_TRUE(sameRecord(first, records[0]));
  EXPECT_TRUE(sameRecord(second, records[1]));
}

// brenlo-retention holds the folder's lock while it replaces a day file; an
// append meanwhile would go to the file being replaced, so it waits.
TEST_F(TimelineAppendTest, WaitsForTheFoldersLock) {
  // A flock belongs to the open file description, so a separate open is needed for this lock to
  // shut out the writer in the same process. A dup of folder_ would share the lock and nothing
  // would wait.
  int other = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(0, flock(other, LOCK_EX));
  // An empty string means success, so the start value must be something else, or an append that
  // never ran would look like one that worked.
  std::string error = "not run";
  std::thread writer([&] { error = appendTimelineLine(folder_, plainRecord(), 1767189905); });
  // A waiter shows in /proc/locks as a line with "->".
  bool waiting = false;
  // Polls for at most about 5 seconds, 500 tries of 10 ms, so that a writer that takes no lock
  // fails the test instead of hanging it.
  for (int tries = 0; tries < 500 && !waiting; ++tries) {
    waiting = readText("/proc/locks").find("->") != std::string::npos;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An EXPECT, so that the test goes on to unlock and join even when it fails. Leaving with the
  // thread still joinable would end the whole process.
  EXPECT_TRUE(waiting) << readText("/proc/locks");
  // The day file must not even be created yet: the lock has to come before the file is opened.
  EXPECT_FALSE(fs::exists(dayFile(1767189905)));
  // The unlock must come before the join, since the writer cannot finish while the lock is held.
  // Only after the join may error be read.
  flock(other, LOCK_UN);
  writer.join();
  close(other);
  EXPECT_EQ("", error);
  ASSERT_EQ(1u, readTimelineFile(dayFile(1767189905)).size());
}

// Both records keep plainRecord's air time of December 31, yet they land in two files, because the
// second passed to the append decides.
TEST_F(TimelineAppendTest, EachDayHasItsFileAndTheFolderReaderJoinsThem) {
  TimelineRecord late = plainRecord();
  late.segment = "1767225599.flac";
  TimelineRecord early = plainRecord();
  early.segment = "1767225600.flac";
  ASSERT_EQ("", appendTimelineLine(folder_, late, 1767225599));
  ASSERT_EQ("", appendTimelineLine(folder_, early, 1767225600));
  EXPECT_TRUE(fs::exists(dir_.path() / "timeline-2025-12-31.txt"));
  EXPECT_TRUE(fs::exists(dir_.path() / "timeline-2026-01-01.txt"));
  // The range reaches back over days that have no file, which must be skipped without an error.
  // The records come in the order of their days.
  auto both = readTimelineDays(dir_.path(), 1767225599 - 86400 * 3, 1767225600);
  ASSERT_EQ(2u, both.size());
  EXPECT_EQ("1767225599.flac", both[0].segment);
  EXPECT_EQ("1767225600.flac", both[1].segment);
  // This range starts exactly at midnight, so the file of the day before is not read, though its
  // record is only one second older.
  auto second = readTimelineDays(dir_.path(), 1767225600, 1767225600 + 86400 * 5);
  ASSERT_EQ(1u, second.size());
  EXPECT_EQ("1767225600.flac", second[0].segment);
}

// The torn piece parses on its own, so just adding a line feed after it would turn it into a
// record that was never completed. It has to be removed, and the file must match byte for byte.
TEST_F(TimelineAppendTest, ATornLastLineIsCutBeforeTheNextLine) {
  ASSERT_EQ("", appendTimelineLine(folder_, plainRecord(), 1767189905));
  std::string line = formatTimelineLine(withJoins().record);
  std::string torn = line.substr(0, line.find(" join="));
  std::string before = readText(dayFile(1767189905));
  writeFile(dayFile(1767189905), before + torn);
  TimelineRecord next = withTitles().record;
  ASSERT_EQ("", appendTimelineLine(folder_, next, 1767189915));
  EXPECT_EQ(before + formatTimelineLine(next), readText(dayFile(1767189905)));
}

// The file is not empty, but the 20 characters in it hold no line feed. Once they are cut nothing
// is left, so the header is due as in a new file; testing only the size beforehand would miss
// that.
TEST_F(TimelineAppendTest, AFileOfOnlyATornLineGetsAHeader) {
  std::string line = formatTimelineLine(plainRecord());
  writeFile(dayFile(1767189905), line.substr(0, 20));
  ASSERT_EQ("", appendTimelineLine(folder_, plainRecord(), 1767189905));
  std::string text = readText(dayFile(1767189905));
  EXPECT_EQ(0u, text.find("# brenlo timeline 1: "));
  EXPECT_EQ(1u, readTimelineFile(dayFile(1767189905)).size());
}

// With -1 as the folder the day file cannot be opened. Just the start of the message is compared,
// since the text after the colon is the system's reason.
TEST_F(TimelineAppendTest, SaysWhatFailed) {
  std::string error = appendTimelineLine(-1, plainRecord(), 1767189905);
  EXPECT_EQ(0u, error.find("cannot open timeline-2025-12-31.txt: ")) << error;
}

// The record the crash test's writer appends as its `index`th; some are
// long, so that a kill can land inside one write.
TimelineRecord crashRecord(uint64_t index) {
  // Built from the index alone, so the parent can make the expected record again without hearing
  // from the killed child. The remainders keep both offsets below the 441000 samples; a larger one
  // would make the line invalid.
  TimelineRecord r = plainRecord();
  r.segment = std::to_string(1767189905 + index) + ".flac";
  r.airMillis += static_cast<int64_t>(index) * 10000;
  r.joins.push_back({index % 441000, r.airMillis, JoinCause::reconnect, 0.5, 0.25});
  // Indexes 0, 3, 6 and so on get a title of 300000 bytes, the others one of 40.
  size_t length = index % 3 == 0 ? 300000 : 40;
  r.titles.push_back({index % 441000, std::string(length, static_cast<char>('a' + index % 26))});
  return r;
}

// Runs in the forked child until it is killed. If an append fails it leaves by _exit, which skips
// the exit handlers and destructors the child has copied from the test process; status 3 then
// shows in the parent.
[[noreturn]] void appendForever(int folder) {
  for (uint64_t index = 0;; ++index) {
    if (!appendTimelineLine(folder, crashRecord(index), 1767189905).empty()) _exit(3);
  }
}

// A file that does not exist yet counts as 0 bytes, so the parent can start polling before the
// child has created it.
off_t fileSize(const fs::path& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? st.st_size : 0;
}

// Every record read is one that was written, in the order written, and
// nothing but the last line can be missing.
::testing::AssertionResult onlyWholeRecords(const std::vector<TimelineRecord>& records) {
  // Position i must hold crashRecord(i), so a record lost or swapped in the middle shows at once.
  // The count is not checked here: an empty list passes, and the caller compares sizes itself.
  for (size_t i = 0; i < records.size(); ++i) {
    if (!sameRecord(crashRecord(i), records[i])) {
      return ::testing::AssertionFailure() << "record " << i << " differs from the one written";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(TimelineAppendTest, AWriterKilledAtAnyMomentLeavesWholeLines) {
  std::mt19937 random(std::random_device{}());
  int torn = 0;
  for (int round = 0; round < 6; ++round) {
    // Each round starts without a file, because the child counts from 0 again and the records are
    // checked by their position.
    fs::remove(dayFile(1767189905));
    // A random size between 1000 and 2000000 bytes at which to kill, so that rounds end at
    // different points of the header, a short line or a long one.
    off_t target = std::uniform_int_distribution<off_t>(1000, 2000000)(random);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never returns from this call; otherwise it would go on through the rest of the
    // test as a second copy.
    if (child == 0) appendForever(folder_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fileSize(dayFile(1767189905)) < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    kill(child, SIGKILL);
    int status = 0;
    // Waiting also makes sure the child is gone before the file is read, so that nothing can still
    // be added to it.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // Death by signal shows that the child was still appending. If an append had failed it would
    // have exited with 3, and the round would prove nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    std::string text = readText(dayFile(1767189905));
    if (!text.empty() && text.back() != '\n') ++torn;
    auto records = readTimelineFile(dayFile(1767189905));
    ASSERT_TRUE(onlyWholeRecords(records)) << "round " << round;
    // The next writer goes on after the last whole line.
    ASSERT_EQ("", appendTimelineLine(folder_, crashRecord(records.size()), 1767189905));
    auto after = readTimelineFile(dayFile(1767189905));
    ASSERT_EQ(records.size() + 1, after.size());
    EXPECT_TRUE(onlyWholeRecords(after));
  }
  // Whether a kill lands inside a write is chance, so the count is printed and not tested.
  std::cout << "rounds that ended in a torn line: " << torn << " of 6\n";
}

}  // namespace
