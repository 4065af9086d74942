// brenlo-retention run as a program on station folders of real segments and
// their timeline lines over 60 days: exactly what the keep time expires
// goes, with its lines; holds keep what they touch; the newest segment,
// links, hidden and other files stay; --dry-run deletes nothing; the keep
// time comes from the configuration files in their order.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <set>

#include "Archive.h"
#include "Holds.h"
#include "StatusSupport.h"
#include "Timeline.h"

using namespace testsupport;

namespace {

// Times here are whole Unix seconds, as in the segment names, and become milliseconds only for the
// spans that timelines, holds and output carry. The deletion tests lay out station folders, run
// the program through runRetention, and compare the names left on disk with a set worked out here,
// beside exit status, output and the program's own files. Ages count from a clock reading taken
// before the run, so they must stay well clear of the keep time.
constexpr long long kDay = 86400;
// A one-second segment's play time, to the nearest millisecond: 1019.
const int64_t kSegmentMillis = samplesToMillis(kOneSecondSegmentSamples);

// Starts the program through env, which takes NAME=value words only in front of the command;
// extraEnv therefore goes in before the binary and changes the environment of this one run, not of
// the test process.
RunResult runRetention(const std::vector<std::string>& args,
                       const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> command = {"/usr/bin/env"};
  command.insert(command.end(), extraEnv.begin(), extraEnv.end());
  command.push_back(BRENLO_RETENTION_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  return run(command, fs::current_path(), std::chrono::seconds(60));
}

// A set, so that comparisons depend neither on the order in which the folder is listed nor on the
// order of writing.
std::set<std::string> segmentNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::path& file : segmentFiles(dir)) names.insert(file.filename().string());
  return names;
}

// The segments every timeline day file in `dir` names.
std::set<std::string> timelineSegments(const fs::path& dir) {
  std::set<std::string> named;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Segments, the holds file and the state file share the folder, and only names that give a day
    // are read as timelines.
    if (!timelineFileDay(entry.path().filename().string())) continue;
    for (const TimelineRecord& record : readTimelineFile(entry.path().string())) {
      // Two lines for one segment fall together in the set, so this shows which segments have a
      // line and not how many.
      named.insert(record.segment);
    }
  }
  return named;
}

std::string utc(long long second) {
  return formatUtcMillis(second * 1000);
}

// A station recorded for 60 days: a segment every 6 hours, named from 60
// days ago to 5 hours ago, each with its timeline line. No name lies within
// an hour of 42 days ago, so the few seconds a run takes change nothing.
class SixtyDays : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(station_);
    // 240 steps of 21600 seconds make 60 days. The cutoff of 42 days lies 1555200 seconds after
    // the start: segment 71 at 1537200 is five hours before it, segment 72 at 1558800 one hour
    // after it, so 72 expire.
    for (long long i = 0; i < 240; ++i) seconds_.push_back(now_ - 60 * kDay + 3600 + i * 21600);
    names_ = writeRecordedSegments(station_, seconds_);
    // A fatal failure in SetUp skips the test body, so no test runs on a folder that was not laid
    // out as its numbers assume.
    ASSERT_EQ(240u, names_.size());
    // Names and timeline must agree before the run, or a line missing afterwards could not be
    // blamed on it.
    ASSERT_EQ(std::set<std::string>(names_.begin(), names_.end()), timelineSegments(station_));
  }

  // The names whose last sample (the name's second) is before `cutoff`
  // and that no span in `kept` touches.
  std::set<std::string> namesBefore(long long cutoff,
                                    std::vector<std::pair<long long, long long>> kept = {}) const {
    std::set<std::string> names;
    long long length = 1;  // seconds, rounded up
    for (size_t i = 0; i < seconds_.size(); ++i) {
      bool held = false;
      // Both ends count, as in Hold::touches: a segment is held if it starts no later than the
      // span ends and ends no earlier than the span starts. One touching span is enough, hence the
      // running or.
      for (auto [from, to] : kept)
        held = held || (seconds_[i] - length <= to && seconds_[i] >= from);
      // A segment whose second equals the cutoff is not yet expired.
      if (seconds_[i] < cutoff && !held) names.insert(names_[i]);
    }
    return names;
  }

  // Works from the names that were recorded, not from the folder, so a file lost or added by the
  // run shows up as a difference.
  std::set<std::string> allBut(const std::set<std::string>& gone) const {
    std::set<std::string> left;
    for (const std::string& name : names_) {
      if (!gone.count(name)) left.insert(name);
    }
    return left;
  }

  // Members are initialised in the order they are declared, and station_ is built from dir_, so
  // dir_ has to stay first.
  TempDir dir_;
  fs::path station_ = dir_.path() / "station";
  // Read once per test: the names and the cutoffs are both derived from it and cannot drift apart,
  // however long the run takes.
  long long now_ = static_cast<long long>(std::time(nullptr));
  std::vector<long long> seconds_;
  std::vector<std::string> names_;
};

TEST_F(SixtyDays, KeepFortyTwoDeletesExactlyWhatIsOlderWithItsLines) {
  std::set<std::string> expired = namesBefore(now_ - 42 * kDay);
  ASSERT_EQ(72u, expired.size());
  RunResult result = runRetention({"--keep", "42", station_.string()});
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(0, result.status) << result.out << result.err;
  EXPECT_EQ("", result.err);
  EXPECT_EQ(allBut(expired), segmentNames(station_));
  EXPECT_EQ(allBut(expired), timelineSegments(station_));
  // A line per deletion, with the air span from the timeline.
  for (const std::string& name : expired) {
    // stoll stops at the dot of \".flac\" and so gives the second in the name, which is the end of
    // the air span; the start lies kSegmentMillis earlier.
    long long second = std::stoll(name);
    std::string line = "station: deleted " + name + " (on air " +
                       formatUtcMillis(second * 1000 - kSegmentMillis) + " to " + utc(second) +
                       ")\n";
    EXPECT_NE(std::string::npos, result.out.find(line)) << line << result.out;
  }
  // The loop above finds the lines that must be there; the count shows there is none beyond them.
  EXPECT_EQ(72u, occurrences(result.out, " (on air "));
  EXPECT_NE(std::string::npos,
            result.out.find("station: deleted 72 segments older than 42 days; kept 0 held and "
                            "168 others\n"))
      << result.out;
  // Days wholly deleted lose their day file; no hidden file is left.
  EXPECT_FALSE(fs::exists(station_ / timelineFileName(seconds_.front())));
  for (const auto& entry : fs::directory_iterator(station_)) {
    EXPECT_NE('.', entry.path().filename().string()[0]) << entry.path();
  }
  std::string state = readText(station_ / "retention-state.txt");
  EXPECT_NE(std::string::npos, state.find(" result=ok keep_days=42 deleted=72 held=0 ")) << state;
  // Shows the first and the last line of the output. The search backwards starts at the second to
  // last character, so that it passes over the final line end and finds the one before the last
  // line.
  std::cout << result.out.substr(0, result.out.find('\n') + 1)
            << result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1);

  // A second run finds nothing more to delete.
  RunResult again = runRetention({"--keep", "42", station_.string()});
  EXPECT_EQ(0, again.status);
  // Segment names of these years begin with 1, so this matches a line about a deleted segment but
  // not a summary that counts 0.
  EXPECT_EQ(0u, occurrences(again.out, ": deleted 1"));
  EXPECT_EQ(allBut(expired), segmentNames(station_));
}

// Takes every file with its contents before and after, so a rewritten day file or a newly written
// state file fails the test as much as a missing segment does.
TEST_F(SixtyDays, DryRunDeletesNothing) {
  std::map<std::string, std::string> before;
  for (const auto& entry : fs::directory_iterator(station_)) {
    before[entry.path().filename().string()] = readText(entry.path());
  }
  RunResult result = runRetention({"--dry-run", "--keep", "42", station_.string()});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ(72u, occurrences(result.out, " (on air ")) << result.out;
  EXPECT_NE(std::string::npos,
            result.out.find("station: would delete 72 segments older than 42 days"))
      << result.out;
  // The dry run has to word its lines differently: 72 segments are listed, yet none may read as
  // deleted.
  EXPECT_EQ(0u, occurrences(result.out, ": deleted 1"));
  std::map<std::string, std::string> after;
  for (const auto& entry : fs::directory_iterator(station_)) {
    after[entry.path().filename().string()] = readText(entry.path());
  }
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both maps on a failure, whole
  // segments included.
  EXPECT_TRUE(before == after) << "the folder changed";
}

// Follows one hold through its life: placed, respected by a run, listed, released, refused a
// second release, and no longer respected. The steps build on each other, since each reads the
// holds file the one before left.
TEST_F(SixtyDays, AHoldKeepsTheDaysItTouchesUntilReleased) {
  long long from = now_ - 51 * kDay;
  long long to = now_ - 50 * kDay;
  // The reason has a comma, a blank and quotes, so it tests the quoting in the file and its
  // undoing in the list further down.
  RunResult placed =
      runRetention({"hold", station_.string(), utc(from), utc(to), "complaint 17, \"news\""},
                   {"SUDO_USER=alice"});
  ASSERT_TRUE(placed.exited);
  ASSERT_EQ(0, placed.status) << placed.err;
  // Standard output carries the new hold's id and nothing else; release below is given that same
  // 1.
  EXPECT_EQ("1\n", placed.out);
  std::string holds = readText(station_ / kHoldsFile);
  // The program runs as the same user as the test, so its by= field must be this account's name,
  // while sudo_user comes from the environment.
  const passwd* user = getpwuid(geteuid());
  ASSERT_NE(nullptr, user);
  EXPECT_NE(std::string::npos, holds.find("id=1 from=" + utc(from) + " to=" + utc(to) + " placed="))
      << holds;
  EXPECT_NE(std::string::npos,
            holds.find(std::string(" by=") + user->pw_name +
                       " sudo_user=alice reason=\"complaint 17, \\\"news\\\"\"\n"))
      << holds;

  // With the hold the expected deletions shrink; what the plain cutoff would also have taken is
  // the held set.
  std::set<std::string> expired = namesBefore(now_ - 42 * kDay, {{from, to}});
  std::set<std::string> held;
  for (const std::string& name : namesBefore(now_ - 42 * kDay)) {
    if (!expired.count(name)) held.insert(name);
  }
  // The span runs from 9 to 10 days after the recording's start, 777600 to 864000 seconds.
  // Segments 36 to 39, at 781200 to 846000, fall into it; number 40, at 867600, starts too late.
  ASSERT_EQ(4u, held.size());  // the day's four
  RunResult result = runRetention({"--keep", "42", station_.string()});
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ(allBut(expired), segmentNames(station_));
  EXPECT_EQ(allBut(expired), timelineSegments(station_));
  EXPECT_NE(std::string::npos, result.out.find("kept 4 held and")) << result.out;

  RunResult listed = runRetention({"holds", station_.string()});
  EXPECT_EQ(0, listed.status);
  EXPECT_NE(std::string::npos, listed.out.find("station\t1\t" + utc(from) + "\t" + utc(to) + "\t"))
      << listed.out;
  // The list separates its fields by tabs and gives the reason as it was typed, without the
  // backslashes the file needs.
  EXPECT_NE(std::string::npos, listed.out.find("(sudo alice)\tin force\tcomplaint 17, \"news\"\n"))
      << listed.out;

  RunResult released = runRetention({"release", station_.string(), "1"}, {"SUDO_USER=bob"});
  EXPECT_EQ(0, released.status) << released.err;
  RunResult relisted = runRetention({"holds", station_.string()});
  EXPECT_NE(std::string::npos, relisted.out.find("(sudo alice)\treleased ")) << relisted.out;
  EXPECT_NE(std::string::npos, relisted.out.find(" (sudo bob)\tcomplaint 17")) << relisted.out;
  // Releasing again must fail and leave the first release, with its time and name, as the record.
  RunResult twice = runRetention({"release", station_.string(), "1"});
  EXPECT_EQ(1, twice.status);
  EXPECT_NE(std::string::npos, twice.err.find("hold 1 was released before")) << twice.err;
  // With the hold released the four segments go too, so what is left is the same as if there had
  // never been a hold.
  RunResult after = runRetention({"--keep", "42", station_.string()});
  EXPECT_EQ(0, after.status) << after.err;
  EXPECT_EQ(allBut(namesBefore(now_ - 42 * kDay)), segmentNames(station_));
  EXPECT_NE(std::string::npos, readText(station_ / kHoldsFile).find(" released="))
      << "the record went";
}

// A station whose segments are all older than the keep time keeps its
// newest; one whose holds file is not understood loses nothing.
TEST(Retention, KeepsTheNewestSegmentAndStopsAtAnUnreadableHold) {
  TempDir dir;
  long long now = static_cast<long long>(std::time(nullptr));
  fs::path station = dir.path() / "old";
  fs::create_directory(station);
  // All three are past 42 days, so only the rule about the newest segment can save names[2].
  std::vector<std::string> names =
      writeRecordedSegments(station, {now - 50 * kDay, now - 49 * kDay, now - 48 * kDay});
  fs::path other = dir.path() / "garbled";
  fs::create_directory(other);
  std::vector<std::string> kept = writeRecordedSegments(other, {now - 50 * kDay, now - 49 * kDay});
  // A run that succeeds (it keeps everything for 60 days), then the garbling.
  ASSERT_EQ(0, runRetention({"--keep", "60", other.string()}).status);
  std::string before = readText(other / "retention-state.txt");
  size_t at = before.find(" last_success=");
  ASSERT_NE(std::string::npos, at) << before;
  // Takes everything from last_success to the end of the file, so the comparison below covers the
  // time itself and not just the presence of the field.
  std::string success = before.substr(at);
  writeFile(other / kHoldsFile, "id=1 from=yesterday\n");

  // Both stations go into one run: the garbled one makes the exit status 1, but the old one is
  // still cleaned.
  RunResult result = runRetention({"--keep", "42", station.string(), other.string()});
  EXPECT_EQ(1, result.status) << result.out << result.err;
  EXPECT_EQ((std::set<std::string>{names[2]}), segmentNames(station));
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()), segmentNames(other));
  EXPECT_NE(std::string::npos,
            result.err.find("garbled: holds.txt line 1 is not a hold; nothing deleted\n"))
      << result.err;
  std::string state = readText(other / "retention-state.txt");
  EXPECT_NE(std::string::npos, state.find(" result=failed ")) << state;
  EXPECT_NE(std::string::npos, state.find(success)) << "the last success was lost: " << state;
}

// One thing that may lie in a station folder and must outlive a run, with the function that makes
// it there.
struct OddFile {
  const char* label;
  // Makes the file in `station` (and what it needs in `outside`), named for
  // a time `old` seconds, and returns its name.
  std::function<std::string(const fs::path& station, const fs::path& outside, long long old)> make;
};

class OddFiles : public ::testing::TestWithParam<OddFile> {};

// Only regular files named as brenlo names segments are deleted: every
// other name, a link (to a segment out of the folder or to a file in it),
// a hidden segment still being written and a folder stay, and so does
// what a link leads to.
TEST_P(OddFiles, StayWhereOldSegmentsGo) {
  TempDir dir;
  long long now = static_cast<long long>(std::time(nullptr));
  long long old = now - 50 * kDay;
  fs::path station = dir.path() / "station";
  fs::path outside = dir.path() / "outside";
  fs::create_directory(station);
  fs::create_directory(outside);
  // The seconds old - 20, old - 10 and old keep the names apart: the segment inside, the one
  // outside, and the odd file. The makers copy or link to the first two, so these must be written
  // before make is called.
  std::vector<std::string> outsideSegments = writeRecordedSegments(outside, {old - 10});
  // The recent segment is the newest, so the old one is not spared for being the last, and its
  // deletion proves that the run did its work around the odd file.
  std::vector<std::string> segments = writeRecordedSegments(station, {old - 20, now - 60});
  std::string odd = GetParam().make(station, outside, old);

  RunResult result = runRetention({"--keep", "42", station.string()});
  EXPECT_EQ(0, result.status) << result.out << result.err;
  // symlink_status looks at the link itself. Plain exists would follow it and report on the target
  // instead.
  EXPECT_TRUE(fs::exists(fs::symlink_status(station / odd))) << odd << " went";
  EXPECT_TRUE(fs::exists(outside / outsideSegments[0])) << "the file out of the folder went";
  EXPECT_FALSE(fs::exists(station / segments[0])) << "the old segment stayed";
  EXPECT_TRUE(fs::exists(station / segments[1]));
  // A deletion line has the name followed by a blank and a bracket, so this finds one even if the
  // file were still there.
  EXPECT_EQ(std::string::npos, result.out.find(odd + " (")) << result.out;
}

// A name the program would take for an expired segment, so links and folders that bear it can be
// spared only for what they are.
std::string oldName(long long old) {
  return std::to_string(old) + ".flac";
}

INSTANTIATE_TEST_SUITE_P(
    Names, OddFiles,
    ::testing::Values(OddFile{"not_a_segment_name",
                              [](const fs::path& s, const fs::path&, long long) {
                                writeFile(s / "notes.txt", "kept\n");
                                return std::string("notes.txt");
                              }},
                      OddFile{"name_not_a_unix_time",
                              [](const fs::path& s, const fs::path&, long long old) {
                                // The digits in front would still read as a time if only the start
                                // of the name were parsed; the whole name has to fit.
                                std::string name = std::to_string(old) + "x.flac";
                                // The contents are those of a real segment, which leaves the name
                                // as the only reason to keep the file.
                                fs::copy_file(s / (std::to_string(old - 20) + ".flac"), s / name);
                                return name;
                              }},
                      OddFile{"link_out_of_the_folder",
                              [](const fs::path& s, const fs::path& outside, long long old) {
                                fs::create_symlink(outside / (std::to_string(old - 10) + ".flac"),
                                                   s / oldName(old));
                                return oldName(old);
                              }},
                      OddFile{"link_in_the_folder",
                              [](const fs::path& s, const fs::path&, long long old) {
                                writeFile(s / "keep.dat", "kept\n");
                                // A relative target is looked up from the folder the link is in,
                                // so this one leads to keep.dat beside it.
                                fs::create_symlink("keep.dat", s / oldName(old));
                                return oldName(old);
                              }},
                      OddFile{"segment_being_written",
                              [](const fs::path& s, const fs::path&, long long old) {
                                // Real segment contents again, this time under a hidden name.
                                fs::copy_file(s / (std::to_string(old - 20) + ".flac"),
                                              s / ".brenlo-123-0.part");
                                return std::string(".brenlo-123-0.part");
                              }},
                      OddFile{"folder_named_like_a_segment",
                              [](const fs::path& s, const fs::path&, long long old) {
                                fs::create_directory(s / oldName(old));
                                return oldName(old);
                              }}),
    [](const ::testing::TestParamInfo<OddFile>& info) { return std::string(info.param.label); });

// Without a timeline the names give the air times; the span reads so.
TEST(Retention, GoesByTheNamesWhereThereIsNoTimeline) {
  TempDir dir;
  long long now = static_cast<long long>(std::time(nullptr));
  fs::path station = dir.path() / "names";
  fs::create_directory(station);
  // writeSegments is used in place of writeRecordedSegments, so the program finds no timeline
  // lines. The 43-day segment is past the cutoff, and the 41-day one is not.
  std::vector<std::string> names =
      writeSegments(station, {now - 43 * kDay, now - 41 * kDay, now - 60});
  RunResult result = runRetention({"--keep", "42", station.string()});
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ((std::set<std::string>{names[1], names[2]}), segmentNames(station));
  long long second = now - 43 * kDay;
  // The start is the name's second less the 1019 milliseconds of play time, and the note in
  // brackets tells such a line from one backed by a timeline.
  EXPECT_NE(std::string::npos, result.out.find("names: deleted " + names[0] + " (on air " +
                                               formatUtcMillis(second * 1000 - kSegmentMillis) +
                                               " to " + utc(second) + " (from its name))\n"))
      << result.out;
}

// One set of configuration files and options, with the exit status and the number of segments
// expected to go.
struct ConfigCase {
  const char* label;
  const char* retentionConf;  // nullptr: no file
  const char* stationConf;    // /etc/brenlo/station.conf; nullptr: none
  std::vector<std::string> args;
  int status;
  size_t deleted;  // of segments 50, 40, 30 and 20 days old, and a newest
};

class Configs : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(Configs, GiveTheKeepTimeInTheirOrder) {
  const ConfigCase& c = GetParam();
  TempDir dir;
  long long now = static_cast<long long>(std::time(nullptr));
  fs::path config = dir.path() / "etc";
  fs::path station = dir.path() / "station";
  fs::create_directory(config);
  fs::create_directory(station);
  writeRecordedSegments(
      station, {now - 50 * kDay, now - 40 * kDay, now - 30 * kDay, now - 20 * kDay, now - 60});
  // A null text leaves the file out altogether, which is a different case from a file without a
  // KEEP_DAYS line.
  if (c.retentionConf) writeFile(config / "retention.conf", c.retentionConf);
  if (c.stationConf) writeFile(config / "station.conf", c.stationConf);
  std::vector<std::string> args = {"--config", config.string()};
  // Options go before the station folder, which is the last argument.
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back(station.string());
  RunResult result = runRetention(args);
  ASSERT_TRUE(result.exited);
  std::cout << result.out << result.err;
  EXPECT_EQ(c.status, result.status) << result.out << result.err;
  // Five segments were written. The one of a minute ago stays in every case, so deleted never
  // exceeds four.
  EXPECT_EQ(5 - c.deleted, segmentNames(station).size()) << result.out;
}

// The option beats station.conf, which beats the station's section, which beats the global line.
// In station_conf_first 25 days win over 35 and 42, so the segments of 50, 40 and 30 days go:
// three. The section for another station has no effect here. A configuration that is not
// understood ends with 1 and a bad option with 2, and neither deletes anything.
INSTANTIATE_TEST_SUITE_P(
    Files, Configs,
    ::testing::Values(
        ConfigCase{"none_keeps_everything", nullptr, nullptr, {}, 0, 0},
        ConfigCase{"global", "KEEP_DAYS=42\n", nullptr, {}, 0, 1},
        ConfigCase{"section_before_global",
                   "KEEP_DAYS=42\n[station]\nKEEP_DAYS=35\n[other]\nKEEP_DAYS=1\n",
                   nullptr,
                   {},
                   0,
                   2},
        ConfigCase{"station_conf_first",
                   "KEEP_DAYS=42\n[station]\nKEEP_DAYS=35\n",
                   "URI=http://127.0.0.1/x\nSECONDS=3600\nKEEP_DAYS=25\n",
                   {},
                   0,
                   3},
        ConfigCase{"option_first", "KEEP_DAYS=42\n", "KEEP_DAYS=25\n", {"--keep", "45"}, 0, 1},
        ConfigCase{"comments_and_quotes", "# UK\n\nKEEP_DAYS=\"42\"\n", nullptr, {}, 0, 1},
        ConfigCase{"mistyped_days", "KEEP_DAYS=42d\n", nullptr, {}, 1, 0},
        ConfigCase{"zero_days", "KEEP_DAYS=0\n", nullptr, {}, 1, 0},
        ConfigCase{"unknown_line", "KEEP=42\n", nullptr, {}, 1, 0},
        ConfigCase{"mistyped_station_conf", "KEEP_DAYS=42\n", "KEEP_DAYS=six weeks\n", {}, 1, 0},
        ConfigCase{"bad_option", "KEEP_DAYS=42\n", nullptr, {"--keep", "-3"}, 2, 0}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.label); });

struct UsageCase {
  const char* label;
  std::vector<std::string> args;
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

// Status 2 is for a command line that makes no sense, apart from the 1 of a run that failed. The
// usage text belongs on standard error, and standard output stays empty for callers that read it.
TEST_P(Usage, EndsWithStatusTwo) {
  RunResult result = runRetention(GetParam().args);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(2, result.status) << result.err;
  EXPECT_NE(std::string::npos, result.err.find("usage: brenlo-retention")) << result.err;
  EXPECT_EQ("", result.out);
}

// Besides unknown words and missing arguments, a hold is refused when its end comes before its
// start or its reason is empty.
INSTANTIATE_TEST_SUITE_P(
    Words, Usage,
    ::testing::Values(
        UsageCase{"unknown_option", {"--verbose"}},
        UsageCase{"hold_short", {"hold", "/tmp", "2026-01-01T00:00:00.000Z"}},
        UsageCase{"hold_bad_time", {"hold", "/tmp", "yesterday", "2026-01-01T00:00:00.000Z", "x"}},
        UsageCase{"hold_backwards",
                  {"hold", "/tmp", "2026-01-02T00:00:00.000Z", "2026-01-01T00:00:00.000Z", "x"}},
        UsageCase{"hold_no_reason",
                  {"hold", "/tmp", "2026-01-01T00:00:00.000Z", "2026-01-02T00:00:00.000Z", ""}},
        UsageCase{"release_bad_id", {"release", "/tmp", "one"}}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// A span as typed, the time zone it is typed in, and the two UTC times the holds file must show
// for it.
struct HoldTimeCase {
  const char* label;
  const char* from;
  const char* to;
  const char* zone;  // TZ for the program
  const char* fromUtc;
  const char* toUtc;
};

class HoldTimes : public ::testing::TestWithParam<HoldTimeCase> {};

// FROM and TO are read as brenlo-excerpt reads a span; the file keeps UTC.
TEST_P(HoldTimes, AreReadAsTheExcerptReadsThem) {
  const HoldTimeCase& c = GetParam();
  TempDir dir;
  // TZ is set for the program alone, so the result does not depend on the zone of the machine
  // running the test.
  RunResult placed = runRetention({"hold", dir.path().string(), c.from, c.to, "case"},
                                  {std::string("TZ=") + c.zone});
  ASSERT_EQ(0, placed.status) << placed.err;
  // The folder is new, so the hold gets id 1, and the search text pins id, start and end as
  // neighbours in that order.
  EXPECT_NE(std::string::npos,
            readText(dir.path() / kHoldsFile)
                .find(std::string("id=1 from=") + c.fromUtc + " to=" + c.toUtc + " placed="))
      << readText(dir.path() / kHoldsFile);
}

// A plus sign gives a length counted from the start: midnight and 86400.5 seconds end half a
// second into the next day. An @ gives Unix seconds. A time without a zone is local, so 09:00 in
// Berlin in July, two hours ahead, is 07:00 UTC.
INSTANTIATE_TEST_SUITE_P(
    Forms, HoldTimes,
    ::testing::Values(HoldTimeCase{"utc", "2026-11-10T00:00:00Z", "2026-11-12T00:00Z", "UTC",
                                   "2026-11-10T00:00:00.000Z", "2026-11-12T00:00:00.000Z"},
                      HoldTimeCase{"offset_and_length", "2026-11-10T01:00+01:00", "+86400.5", "UTC",
                                   "2026-11-10T00:00:00.000Z", "2026-11-11T00:00:00.500Z"},
                      HoldTimeCase{"unix", "@1794268800", "@1794441600", "UTC",
                                   "2026-11-10T00:00:00.000Z", "2026-11-12T00:00:00.000Z"},
                      HoldTimeCase{"local_zone", "2026-07-01 09:00", "2026-07-01 10:30",
                                   "Europe/Berlin", "2026-07-01T07:00:00.000Z",
                                   "2026-07-01T08:30:00.000Z"}),
    [](const ::testing::TestParamInfo<HoldTimeCase>& info) {
      return std::string(info.param.label);
    });

}  // namespace

namespace {

// Runs again and again while brenlo records into the folder: the old
// segments go, every segment brenlo writes stays whole, and brenlo notices
// nothing.
TEST(RetentionWhileRecording, LeavesTheRecorderAlone) {
  TempDir dir;
  long long now = static_cast<long long>(std::time(nullptr));
  fs::path station = dir.path() / "station";
  fs::create_directory(station);
  std::vector<std::string> old = writeRecordedSegments(station, {now - 50 * kDay, now - 49 * kDay});
  fs::path input = dir.path() / "in.wav";
  writeWav(input, testSamples(44100 * 20, 7), 44100, 1);
  Process recorder({brenloBinary(), fileUri(input), "1"}, station);
  size_t runs = 0;
  // Ends after 15 finished segments, when the recorder stops, or after 500 runs, so a recorder
  // that hangs cannot keep the loop going.
  while (completedSegments(recorder) < 15 && recorder.running() && runs < 500) {
    // A keep time of one day expires the two old segments, while those being recorded are seconds
    // old and must stay.
    RunResult result = runRetention({"--keep", "1", station.string()});
    ASSERT_EQ(0, result.status) << result.out << result.err;
    ++runs;
  }
  // The loop may have ended for one of its other reasons, so the 15 segments are still waited for
  // here.
  ASSERT_TRUE(waitForSegments(recorder, 15, std::chrono::seconds(60)));
  recorder.stop();
  RunResult last = runRetention({"--keep", "1", station.string()});
  EXPECT_EQ(0, last.status) << last.err;
  std::cout << runs << " runs while recording\n";
  // Without a single run during the recording the test would pass without having tested anything.
  EXPECT_GE(runs, 1u);
  for (const std::string& name : old) EXPECT_FALSE(fs::exists(station / name)) << name;
  EXPECT_TRUE(wholeSegments(station, completedSegments(recorder), kOneSecondSegmentSamples));
  EXPECT_EQ(std::string::npos, recorder.err().find("FAILED")) << recorder.err();
}

// /var/lib/brenlo/NAME is a link to the folder systemd keeps: a station
// given so is treated in the folder it leads to.
TEST(Retention, FollowsTheStationFolderLink) {
  TempDir dir;
  long long now = static_cast<long long>(std::time(nullptr));
  fs::path real = dir.path() / "private" / "one";
  fs::create_directories(real);
  std::vector<std::string> names = writeRecordedSegments(real, {now - 50 * kDay, now - 60});
  fs::create_symlink(real, dir.path() / "one");
  RunResult result = runRetention({"--keep", "42", (dir.path() / "one").string()});
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_FALSE(fs::exists(real / names[0]));
  EXPECT_TRUE(fs::exists(real / names[1]));
  // The line must name the station as it was given, by the link's own name, while the files go
  // from the folder behind it.
  EXPECT_NE(std::string::npos, result.out.find("one: deleted " + names[0])) << result.out;
}

}  // namespace

namespace {

// A day file the recorder's user owns is rewritten and given back to that
// user, so that brenlo could still append to it. Needs root, as the
// retention service runs.
TEST(Retention, GivesARewrittenDayFileBackToItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  TempDir dir;
  long long now = static_cast<long long>(std::time(nullptr));
  fs::path station = dir.path() / "owned";
  fs::create_directory(station);
  // Whole division rounds down to midnight UTC, so both segments that follow fall on the same day
  // and share one day file.
  long long day = (now - 50 * kDay) / kDay * kDay;
  std::vector<std::string> names =
      writeRecordedSegments(station, {day + 3600, day + 7200, now - 60});
  fs::path dayFile = station / timelineFileName(day + 3600);
  // Gives the file an owner and group other than root, under which the program runs here, so a
  // file merely created anew would show.
  ASSERT_EQ(0, chown(dayFile.c_str(), 65534, 65534));
  // The span from day + 7199 to day + 7200 touches the second segment and not the first, which
  // ended at day + 3600. One line of the day therefore stays, and the file is rewritten instead of
  // removed.
  RunResult placed =
      runRetention({"hold", station.string(), "@" + std::to_string(day + 7199), "+1", "x"});
  ASSERT_EQ(0, placed.status) << placed.err;
  RunResult result = runRetention({"--keep", "42", station.string()});
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("", result.err);
  EXPECT_FALSE(fs::exists(station / names[0]));
  EXPECT_EQ((std::set<std::string>{names[1], names[2]}), timelineSegments(station));
  struct stat st {};
  // Asked by path after the run, so it describes whichever file now has the name, even if a new
  // one took the old one's place.
  ASSERT_EQ(0, stat(dayFile.c_str(), &st));
  EXPECT_EQ(65534u, st.st_uid);
  EXPECT_EQ(65534u, st.st_gid);
}

}  // namespace
