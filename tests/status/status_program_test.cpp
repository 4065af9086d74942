// brenlo-status run as a program on folders of real segments: each kind of
// station in the table, in the check's line and exit status, and in the
// metrics file; usage errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>

#include "Holds.h"
#include "Reports.h"
#include "StationFolder.h"
#include "StatusSupport.h"

using namespace testsupport;

namespace {

// Makes one station's folder at `dir` as it is `now`.
using Setup = std::function<void(const fs::path& dir, long long now)>;
// What a cell starts with, for a folder made at `now`.
using Text = std::function<std::string(long long now)>;

// Wraps a cell whose text does not depend on the folder's time, so that it fits the same `Text`
// field as one that names a segment. The lambda keeps only the pointer, so `text` must outlive the
// case, as a string literal does.
Text fixed(const char* text) {
  return [text](long long) { return std::string(text); };
}

// The start of a note about the segment named for `ago` seconds before `now`. With `now` at 1000,
// badSegment(3, "truncated: ") gives "bad 997.flac: truncated: ".
Text badSegment(long long ago, const char* what) {
  return
      [ago, what](long long now) { return "bad " + std::to_string(now - ago) + ".flac: " + what; };
}

// One way a station can look, with what four runs on the same folder must say: the plain table,
// --check, --verify, and --verify with --check. The state, length and segment count are compared
// whole, the age through ageIs, and the notes only by how they start; empty notes mean that the
// cell must be empty.
struct FolderCase {
  const char* label;
  Setup setup;
  const char* state;
  const char* length;    // the SEGMENT cell
  const char* segments;  // the SEGMENTS cell
  const char* age;       // the AGE cell
  Text notes;            // the start of the NOTES cell
  int check;             // exit status of --check
  Text verifiedNotes;    // the start of the NOTES cell with --verify
  int verifiedCheck;
};

// A station folder with a segment for each of `ago`, in seconds before now.
Setup segmentsAgo(std::vector<long long> ago, size_t samples = kOneSecondSegmentSamples,
                  std::optional<int16_t> quietPeak = std::nullopt) {
  // The list is captured by value because the lambda runs in the test body, long after segmentsAgo
  // has returned. Seconds are written in the order given, a repeated one as often as it is listed,
  // and an empty list leaves an empty folder, which is the "waiting" station.
  return [ago, samples, quietPeak](const fs::path& dir, long long now) {
    fs::create_directory(dir);
    std::vector<long long> seconds;
    for (long long before : ago) seconds.push_back(now - before);
    writeSegments(dir, seconds, samples, quietPeak);
  };
}

// Three adjoining segments, the newest at now - 3. The damaged variants below build on that
// second, so changing the list here means changing them and the ages their cases expect.
void recentSegments(const fs::path& dir, long long now) {
  segmentsAgo({5, 4, 3})(dir, now);
}

void truncatedNewest(const fs::path& dir, long long now) {
  recentSegments(dir, now);
  // The name must be the newest that recentSegments writes, since file_size throws when there is
  // no such file.
  fs::path newest = dir / (std::to_string(now - 3) + ".flac");
  // Two thirds stay, so a file of 9000 bytes keeps its first 6000: the header at the front
  // survives and only audio is lost.
  fs::resize_file(newest, fs::file_size(newest) * 2 / 3);
}

void notFlacNewest(const fs::path& dir, long long now) {
  recentSegments(dir, now);
  // One second after the last real segment, so this file becomes the newest. Its case therefore
  // expects 4 segments and an age of 2 s, while the length still reads 1 s.
  writeFile(dir / (std::to_string(now - 2) + ".flac"), "<html>not audio</html>\n");
}

// The AGE cell: "N s ago" may read a second or two more than at the folder's
// making, as the clock ticks on before the program reads it.
::testing::AssertionResult ageIs(const std::string& expected, const std::string& cell) {
  long long seconds = 0;
  const std::string unit = " s ago";
  // The size must be greater than the unit's, not equal, so that there is text before the unit and
  // the subtraction below cannot wrap around on a short cell such as "-".
  bool inSeconds = expected.size() > unit.size() &&
                   expected.compare(expected.size() - unit.size(), unit.size(), unit) == 0;
  if (inSeconds && std::sscanf(expected.c_str(), "%lld", &seconds) == 1) {
    // For "3 s ago" the cells "3 s ago", "4 s ago" and "5 s ago" pass. An age in hours, or "-",
    // has no such leeway and must match exactly.
    for (long long later = seconds; later <= seconds + 2; ++later) {
      if (cell == std::to_string(later) + " s ago") return ::testing::AssertionSuccess();
    }
  } else if (cell == expected) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "age " << cell << ", expected " << expected;
}

::testing::AssertionResult startsWith(const std::string& expected,
                                      const std::vector<std::string>& row) {
  // NOTES is the thirteenth cell. A row may end after twelve when there is nothing to note, so a
  // missing cell counts as an empty one.
  std::string cell = row.size() > 12 ? row[12] : "";
  // Every string starts with the empty one, so the prefix alone would let any note pass where none
  // is expected. The second condition requires both to be empty or neither.
  if (cell.compare(0, expected.size(), expected) == 0 && (expected.empty() == cell.empty())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "notes \"" << cell << "\", expected \"" << expected << "...\"";
}

// Each case gets its own temporary folder. The members initialise in the order declared, and
// `station_` is built from `dir_`, so `dir_` has to stay first. `now_` is read once, so that the
// setup and the expected notes name the same segments.
class Folders : public ::testing::TestWithParam<FolderCase> {
 protected:
  TempDir dir_;
  fs::path station_ = dir_.path() / "station";
  long long now_ = static_cast<long long>(std::time(nullptr));
};

// The setup runs once and the four runs then read the same folder, so a difference between the
// plain and the verified results comes from --verify and not from other files.
TEST_P(Folders, AreReportedInTheTableAndTheCheck) {
  const FolderCase& c = GetParam();
  c.setup(station_, now_);
  RunResult table = runStatus({station_.string()});
  ASSERT_TRUE(table.exited) << table.out << table.err;
  // The table ends with 0 whatever state the station is in, a missing folder included; only
  // --check turns the state into an exit status.
  EXPECT_EQ(0, table.status) << table.err;
  std::cout << table.out;
  std::vector<std::string> row = tableRow(table.out, "station");
  // At least twelve, not thirteen, because the row of a station without notes can lack the last
  // cell.
  ASSERT_GE(row.size(), 12u) << table.out;
  EXPECT_EQ(c.state, row[1]) << table.out;
  EXPECT_EQ(c.length, row[2]) << table.out;
  EXPECT_EQ(c.segments, row[3]) << table.out;
  EXPECT_TRUE(ageIs(c.age, row[5])) << table.out;
  EXPECT_TRUE(startsWith(c.notes(now_), row)) << table.out;

  RunResult check = runStatus({"--check", station_.string()});
  ASSERT_TRUE(check.exited);
  EXPECT_EQ(c.check, check.status) << check.out;
  EXPECT_EQ(1u, occurrences(check.out, "\n")) << check.out;
  EXPECT_EQ(std::string::npos, check.out.find(" |\n")) << "a '|' with nothing after it";
  std::cout << check.out;

  // Both verifying runs share a cache below the case's own temporary folder, which keeps results
  // from other runs and from the user's cache out of the test.
  std::vector<std::string> cache = {"XDG_CACHE_HOME=" + (dir_.path() / "cache").string()};
  RunResult verified = runStatus({"--verify", station_.string()}, cache);
  ASSERT_TRUE(verified.exited);
  std::vector<std::string> verifiedRow = tableRow(verified.out, "station");
  ASSERT_GE(verifiedRow.size(), 12u) << verified.out;
  EXPECT_TRUE(startsWith(c.verifiedNotes(now_), verifiedRow)) << verified.out;
  RunResult verifiedCheck = runStatus({"--verify", "--check", station_.string()}, cache);
  EXPECT_EQ(c.verifiedCheck, verifiedCheck.status) << verifiedCheck.out;
}

// The numbers are chosen to sit clear of rounding. The newest late segment is 10801 s old, just
// past 3 h, so a few seconds' delay still reads "3 h ago". The silent one has 2297 * 1152 =
// 2646144 samples, 60.003 s at 44100 Hz, shown as "60 s". The missed audio lies between the names
// 199 and 60 s ago, 139 s apart where adjoining segments are about one second apart. Labels become
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Stations, Folders,
    ::testing::Values(
        FolderCase{"recording", recentSegments, "recording", "1 s", "3", "3 s ago", fixed(""), 0,
                   fixed(""), 0},
        FolderCase{"one_segment", segmentsAgo({7}), "recording", "1 s", "1", "7 s ago", fixed(""),
                   0, fixed(""), 0},
        FolderCase{"late", segmentsAgo({3 * 3600 + 2, 3 * 3600 + 1}), "late", "1 s", "2", "3 h ago",
                   fixed(""), 2, fixed(""), 2},
        FolderCase{"waiting", segmentsAgo({}), "waiting", "-", "0", "-", fixed(""), 2, fixed(""),
                   2},
        FolderCase{"missing", [](const fs::path&, long long) {}, "missing", "-", "-", "-",
                   fixed("cannot read: No such file or directory"), 2,
                   fixed("cannot read: No such file or directory"), 2},
        FolderCase{"same_second_names", segmentsAgo({4, 4, 4, 3}), "recording", "1 s", "4",
                   "3 s ago", fixed(""), 0, fixed(""), 0},
        // Unnoticed without --verify: its STREAMINFO is whole.
        FolderCase{"truncated", truncatedNewest, "recording", "1 s", "3", "3 s ago", fixed(""), 0,
                   badSegment(3, "truncated: "), 2},
        FolderCase{"not_flac", notFlacNewest, "recording", "1 s", "4", "2 s ago",
                   badSegment(2, "not a FLAC file"), 2, badSegment(2, "not a FLAC file"), 2},
        FolderCase{"name_not_a_unix_time",
                   [](const fs::path& dir, long long now) {
                     recentSegments(dir, now);
                     writeFile(dir / "notes.flac", "");
                   },
                   "recording", "1 s", "3", "3 s ago", fixed("notes.flac: name is not a Unix time"),
                   1, fixed("notes.flac: name is not a Unix time"), 1},
        // Digital silence shows only when the audio is decoded.
        FolderCase{"silent", segmentsAgo({3}, 2297 * 1152, 0), "recording", "60 s", "1", "3 s ago",
                   fixed(""), 0, fixed("silent: the newest segments peak at 0"), 1},
        FolderCase{"missed_audio", segmentsAgo({200, 199, 60, 59}), "recording", "1 s", "4",
                   "59 s ago", fixed(""), 1, fixed(""), 1}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.label); });

}  // namespace

namespace {

struct UsageCase {
  const char* label;
  std::vector<std::string> args;
  bool checkLine;  // a --check among them: the UNKNOWN line on standard output
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// The usage goes to standard error in each case. With --check there is also exactly one line on
// standard output, where whatever runs the check looks for its answer; without it standard output
// stays empty.
TEST_P(UsageErrors, EndWithStatusThreeAndTheUsage) {
  RunResult result = runStatus(GetParam().args);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(3, result.status);
  EXPECT_NE(std::string::npos,
            result.err.find(
                "usage: brenlo-status [--verify] [--check [-w AGE[,MISSED]] [-c AGE[,MISSED]] |\n"
                "                     --prometheus FILE] [FOLDER...]\n"))
      << result.err;
  if (GetParam().checkLine) {
    // Position 0, not merely found: the line has to begin with the state.
    EXPECT_EQ(0u, result.out.find("BRENLO UNKNOWN - ")) << result.out;
    EXPECT_EQ(1u, occurrences(result.out, "\n")) << result.out;
  } else {
    EXPECT_EQ("", result.out);
  }
}

// No case names a folder, so the status comes from the words alone. An empty file name after
// --prometheus is refused just as a missing one is.
INSTANTIATE_TEST_SUITE_P(
    Words, UsageErrors,
    ::testing::Values(
        UsageCase{"check_and_prometheus", {"--check", "--prometheus", "x.prom"}, true},
        UsageCase{"unknown_option", {"--check", "--verbose"}, true},
        UsageCase{"prometheus_without_file", {"--prometheus"}, false},
        UsageCase{"prometheus_empty_file", {"--prometheus", ""}, false}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.label); });

// A folder's or a file's name may hold anything but '/' and NUL: it is shown
// with brenlo's escapes, so that it cannot command the terminal or split a
// line, C1 controls and bytes that are not UTF-8 included.
TEST(StatusNames, AreShownEscaped) {
  TempDir dir;
  long long now = static_cast<long long>(std::time(nullptr));
  // The literal is split because a hex escape takes every hex digit that follows: "\x9b2" would be
  // read as one escape, not as the byte 9b and the character 2.
  const std::string name =
      "one\x1b]0;PWNED\x07\xc2\x9b"
      "2J\xff";
  // The bytes c2 9b are valid UTF-8 for the C1 control U+009B and are escaped all the same; ff can
  // never occur in UTF-8.
  const std::string shown = "one\\x1b]0;PWNED\\x07\\xc2\\x9b2J\\xff";
  fs::path station = dir.path() / name;
  fs::create_directory(station);
  writeSegments(station, {now - 3});
  // A carriage return in a file name that is not a Unix time brings that name into the notes, so
  // escaping is tested there as well as in the station's name.
  writeFile(station / "a\rb.flac", "");
  // Passes printable ASCII and the newline only. Valid UTF-8 letters would fail too, which is
  // right here because no name in this test contains any.
  auto terminalSafe = [](const std::string& text) {
    for (unsigned char c : text) {
      if ((c < 0x20 && c != '\n') || c == 0x7f || c >= 0x80) return false;
    }
    return true;
  };

  RunResult table = runStatus({station.string()});
  ASSERT_TRUE(table.exited && table.status == 0) << table.err;
  EXPECT_TRUE(terminalSafe(table.out)) << table.out;
  std::vector<std::string> row = tableRow(table.out, shown);
  ASSERT_GE(row.size(), 13u) << table.out;
  EXPECT_EQ("a\\rb.flac: name is not a Unix time", row[12]) << table.out;

  RunResult check = runStatus({"--check", station.string()});
  ASSERT_TRUE(check.exited);
  // The badly named file alone makes this a warning, as in the name_not_a_unix_time case; the
  // segment is fresh.
  EXPECT_EQ(1, check.status) << check.out;
  EXPECT_EQ(1u, occurrences(check.out, "\n")) << check.out;
  EXPECT_TRUE(terminalSafe(check.out)) << check.out;
  EXPECT_NE(std::string::npos, check.out.find(shown)) << check.out;
}

// Several stations: one line each in the order given, then the summary.
TEST(StatusTable, ListsEveryStationThenTheSummary) {
  TempDir dir;
  long long now = static_cast<long long>(std::time(nullptr));
  fs::create_directory(dir.path() / "one");
  fs::create_directory(dir.path() / "two");
  writeSegments(dir.path() / "one", {now - 2});
  writeSegments(dir.path() / "two", {now - 7200});
  // The order is neither alphabetical nor that of creation, so a program that sorted its folders
  // would fail. "three" is never created and stands for the missing station.
  RunResult table = runStatus({(dir.path() / "two").string(), (dir.path() / "one").string(),
                               (dir.path() / "three").string()});
  ASSERT_TRUE(table.exited && table.status == 0) << table.err;
  std::vector<std::vector<std::string>> rows = tableRows(table.out);
  ASSERT_EQ(4u, rows.size()) << table.out;
  EXPECT_EQ((std::vector<std::string>{"STATION", "STATE", "SEGMENT", "SEGMENTS", "NEWEST", "AGE",
                                      "MISSED 24H", "FREE", "DAYS LEFT", "OLDEST", "KEPT DAYS",
                                      "HOLDS", "NOTES"}),
            rows[0]);
  EXPECT_EQ("two", rows[1][0]);
  EXPECT_EQ("one", rows[2][0]);
  EXPECT_EQ("three", rows[3][0]);
  // The columns line up: every cell starts where its header does.
  std::istringstream lines(table.out);
  std::string header, line;
  std::getline(lines, header);
  size_t ageColumn = header.find("AGE");
  // The loop ends on the summary and leaves it in `line` for the comparison below. It is
  // recognised by the word "stations", which therefore must not appear in a station's row.
  while (std::getline(lines, line) && line.find("stations") == std::string::npos) {
    EXPECT_NE(' ', line[ageColumn]) << line;
    EXPECT_EQ(' ', line[ageColumn - 1]) << line;
  }
  EXPECT_EQ("3 stations: 1 recording, 1 late, 1 missing", line) << table.out;

  // Cut only after the first run, whose summary has no verified count. The name is unchanged, so
  // the station stays late and one of the two segments turns bad.
  fs::resize_file(dir.path() / "two" / (std::to_string(now - 7200) + ".flac"), 100);
  RunResult verified = runStatus({"--verify", (dir.path() / "two").string(),
                                  (dir.path() / "one").string(), (dir.path() / "three").string()},
                                 {"XDG_CACHE_HOME=" + (dir.path() / "cache").string()});
  EXPECT_NE(std::string::npos, verified.out.find("\n3 stations: 1 recording, 1 late, 1 missing; "
                                                 "2 segments verified, 1 bad\n"))
      << verified.out;
}

}  // namespace

namespace {

// The oldest segment's air time, the days kept and the holds in force, with
// their spans in the notes; a released hold is not shown.
TEST(StatusTable, ShowsWhatIsKeptAndHeld) {
  TempDir dir;
  long long now = static_cast<long long>(std::time(nullptr));
  fs::path station = dir.path() / "kept";
  fs::create_directory(station);
  // The oldest is 3 days and 10 minutes back, 259800 s. Counted from its first sample to the
  // newest name that is about 3.007 days, which reads "3.0" whether rounded or cut off.
  writeRecordedSegments(station, {now - 3 * 86400 - 600, now - 2});
  Hold held;
  held.fromMillis = 1794268800000;  // 2026-11-10T00:00:00Z
  held.toMillis = 1794441600000;    // 2026-11-12T00:00:00Z
  held.placedMillis = now * 1000;
  held.by = "root";
  held.reason = "case";
  // A copy with the same span, so that only the release tells the two holds apart.
  Hold released = held;
  released.releasedMillis = now * 1000;
  std::string error;
  {
    StationFolder folder(station.string());
    // placeHold returns the new hold's number, 1 and then 2; the "#1" in the notes is that number.
    ASSERT_EQ(1u, placeHold(folder, held, error)) << error;
    ASSERT_EQ(2u, placeHold(folder, released, error)) << error;
  }
  RunResult table = runStatus({station.string()});
  ASSERT_TRUE(table.exited && table.status == 0) << table.err;
  std::cout << table.out;
  std::vector<std::string> row = tableRow(table.out, "kept");
  ASSERT_EQ(13u, row.size()) << table.out;
  // A segment's name marks its end, so its first sample was on air one segment length, 1019 ms,
  // earlier.
  EXPECT_EQ(minuteText((now - 3 * 86400 - 600) * 1000 - 1019), row[9]);
  EXPECT_EQ("3.0", row[10]);
  EXPECT_EQ("1", row[11]);
  EXPECT_EQ("held #1 2026-11-10T00:00Z to 2026-11-12T00:00Z", row[12]);
}

}  // namespace

namespace {

// A holds file that does not read stops every deletion there: the check
// warns, and the table says why.
TEST(StatusCheck, WarnsOfAHoldsFileThatDoesNotRead) {
  TempDir dir;
  long long now = static_cast<long long>(std::time(nullptr));
  fs::path station = dir.path() / "garbled";
  fs::create_directory(station);
  writeSegments(station, {now - 3, now - 2});
  writeFile(station / "holds.txt", "id=1 from=yesterday\n");
  RunResult check = runStatus({"--check", station.string()});
  EXPECT_EQ(1, check.status) << check.out;
  // The segments are fresh and the station still counts as recording, so the warning can come only
  // from the holds file.
  EXPECT_EQ(0u, check.out.find("BRENLO WARNING - 1 of 1 stations recording; garbled holds.txt line "
                               "1 is not a hold | "))
      << check.out;
  RunResult table = runStatus({station.string()});
  std::vector<std::string> row = tableRow(table.out, "garbled");
  ASSERT_EQ(13u, row.size()) << table.out;
  // A dash and not 0, since the number of holds is unknown when the file cannot be read.
  EXPECT_EQ("-", row[11]);
  EXPECT_EQ("holds.txt line 1 is not a hold", row[12]);
}

}  // namespace
