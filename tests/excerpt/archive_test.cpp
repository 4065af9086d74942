// The archive index: a folder's segment names from one listing; each
// segment's air time from its timeline line (pieces between joins) or, with
// no usable line, estimated from its name and marked so; damaged segments
// named, never fatal; a span found among thousands of names by reading only
// the segments near it; coverage with its gaps.
#include "Archive.h"

#include <gtest/gtest.h>

#include "ArchiveSupport.h"

using namespace testsupport;

namespace {

constexpr long long kT0 = 1798725900;  // 2026-12-31T14:05:00Z
constexpr uint64_t kSecond = 44100;

class ArchiveTest : public ::testing::Test {
 protected:
  std::string segment(long long second, uint64_t samples, uint32_t seed = 1) {
    return writeSegment(dir_.path(), second, testSamples(samples, seed));
  }
  fs::path path() const { return dir_.path(); }

  TempDir dir_;
};

TEST_F(ArchiveTest, ListsOnlySegmentNamesInOrder) {
  ASSERT_EQ(std::to_string(kT0 + 10) + ".flac", segment(kT0 + 10, kSecond));
  ASSERT_EQ(std::to_string(kT0) + ".flac", segment(kT0, kSecond));
  ASSERT_EQ(std::to_string(kT0) + "-1.flac", segment(kT0, kSecond));
  for (const char* other : {"x.flac", ".hidden.flac", "1798725900.flac.part", "1798725900.wav",
                            "timeline-2026-12-31.txt", "notes"}) {
    writeFile(path() / other, "not a segment");
  }
  Archive archive(path());
  EXPECT_EQ("", archive.error());
  std::vector<std::string> files;
  for (const SegmentName& name : archive.names()) files.push_back(segmentFile(name));
  EXPECT_EQ(
      (std::vector<std::string>{std::to_string(kT0) + ".flac", std::to_string(kT0) + "-1.flac",
                                std::to_string(kT0 + 10) + ".flac"}),
      files);
}

TEST_F(ArchiveTest, SaysWhyAFolderCannotBeRead) {
  Archive archive(path() / "absent");
  EXPECT_EQ("cannot read " + (path() / "absent").string() + ": No such file or directory",
            archive.error());
  EXPECT_EQ(0u, archive.size());
}

TEST_F(ArchiveTest, ALinesJoinsCutTheSegmentIntoPiecesAtTheirOwnAirTimes) {
  std::string file = segment(kT0 + 30, 3 * kSecond);
  TimelineRecord record = lineFor(file, 3 * kSecond, kT0 * 1000 + 123);
  record.joins.push_back({0, kT0 * 1000 + 123, JoinCause::start, std::nullopt, 0});
  record.joins.push_back({kSecond, kT0 * 1000 + 3123, JoinCause::outage, 2.0, 0});
  record.joins.push_back({kSecond + 22050, kT0 * 1000 + 3623, JoinCause::reconnect, 0.0, 2.7});
  ASSERT_TRUE(writeTimelineLine(path(), record, kT0 + 30));
  Archive archive(path());
  ArchiveSegment s = archive.segmentAt(0);
  EXPECT_EQ("", s.error);
  EXPECT_EQ(AirSource::timeline, s.source);
  EXPECT_EQ(30, s.uncertaintyMillis);
  EXPECT_EQ(3 * kSecond, s.samples);
  ASSERT_EQ(3u, s.pieces.size());
  EXPECT_EQ(0u, s.pieces[0].firstSample);
  EXPECT_EQ(kSecond, s.pieces[0].samples);
  EXPECT_EQ(kT0 * 1000 + 123, s.pieces[0].airMillis);
  EXPECT_EQ(kSecond, s.pieces[1].firstSample);
  EXPECT_EQ(22050u, s.pieces[1].samples);
  EXPECT_EQ(kT0 * 1000 + 3123, s.pieces[1].airMillis);
  EXPECT_EQ(kSecond + 22050, s.pieces[2].firstSample);
  EXPECT_EQ(kSecond + 22050, s.pieces[2].samples);
  EXPECT_EQ(kT0 * 1000 + 3623, s.pieces[2].airMillis);
  EXPECT_EQ(kT0 * 1000 + 123, s.startMillis());
  EXPECT_EQ(kT0 * 1000 + 3623 + 1500, s.endMillis());
}

TEST_F(ArchiveTest, WithoutALineTheNameGivesAnEstimate) {
  std::string file = segment(kT0 + 2, 2 * kSecond + 441);  // 2.01 s
  Archive archive(path());
  ArchiveSegment s = archive.segmentAt(0);
  EXPECT_EQ(AirSource::name, s.source);
  EXPECT_EQ(kNameUncertaintyMillis, s.uncertaintyMillis);
  ASSERT_EQ(1u, s.pieces.size());
  EXPECT_EQ(kT0 * 1000 - 10, s.startMillis());
  EXPECT_EQ((kT0 + 2) * 1000, s.endMillis());
  EXPECT_FALSE(s.record);
}

TEST_F(ArchiveTest, ALineThatDoesNotFitItsFileIsNotUsed) {
  std::string file = segment(kT0 + 2, 2 * kSecond);
  ASSERT_TRUE(writeTimelineLine(path(), lineFor(file, 3 * kSecond, kT0 * 1000 - 5000), kT0 + 2));
  ArchiveSegment s = Archive(path()).segmentAt(0);
  EXPECT_EQ(AirSource::name, s.source);
  EXPECT_EQ("its timeline line says 132300 samples, the file holds 88200", s.note);
  EXPECT_EQ(kT0 * 1000, s.startMillis());
}

TEST_F(ArchiveTest, AFileClockLineLeavesTheNameToPlaceIt) {
  std::string file = segment(kT0 + 2, 2 * kSecond);
  TimelineRecord record = lineFor(file, 2 * kSecond, 0);
  record.clock = AirClock::file;
  ASSERT_TRUE(writeTimelineLine(path(), record, kT0 + 2));
  ArchiveSegment s = Archive(path()).segmentAt(0);
  EXPECT_EQ(AirSource::name, s.source);
  EXPECT_EQ(kT0 * 1000, s.startMillis());
  EXPECT_NE("", s.note);
}

TEST_F(ArchiveTest, ADamagedSegmentIsNamedAndPlacedByItsLineIfAny) {
  std::string placed = std::to_string(kT0 + 10) + ".flac";
  writeFile(path() / placed, "fLaC but not really");
  ASSERT_TRUE(writeTimelineLine(path(), lineFor(placed, kSecond, kT0 * 1000 + 9000), kT0 + 10));
  writeFile(path() / (std::to_string(kT0 + 20) + ".flac"), "");
  Archive archive(path());
  ArchiveSegment withLine = archive.segmentAt(0);
  EXPECT_EQ("not a FLAC file", withLine.error);
  EXPECT_EQ(kSecond, withLine.samples);
  EXPECT_EQ(kT0 * 1000 + 9000, withLine.startMillis());
  ArchiveSegment without = archive.segmentAt(1);
  EXPECT_EQ("not a FLAC file", without.error);
  EXPECT_TRUE(without.pieces.empty());
  EXPECT_EQ((kT0 + 20) * 1000, without.startMillis());
  // Damage is not coverage.
  Coverage coverage = archive.coverage(kT0 * 1000, (kT0 + 30) * 1000);
  EXPECT_TRUE(coverage.audio.empty());
}

TEST_F(ArchiveTest, CoverageJoinsSegmentsThatFollowOnAndShowsGaps) {
  for (long long s : {kT0 + 1, kT0 + 2, kT0 + 3}) segment(s, kSecond);
  // An outage, then a segment whose line places it 7.5 s after the last one.
  std::string after = segment(kT0 + 13, kSecond);
  ASSERT_TRUE(
      writeTimelineLine(path(), lineFor(after, kSecond, (kT0 + 10) * 1000 + 500), kT0 + 13));
  Archive archive(path());
  Coverage c = archive.coverage(kT0 * 1000 - 1000, (kT0 + 15) * 1000);
  ASSERT_EQ(2u, c.audio.size());
  EXPECT_EQ(kT0 * 1000, c.audio[0].startMillis);
  EXPECT_EQ((kT0 + 3) * 1000, c.audio[0].endMillis);
  EXPECT_EQ((kT0 + 10) * 1000 + 500, c.audio[1].startMillis);
  EXPECT_EQ((kT0 + 11) * 1000 + 500, c.audio[1].endMillis);
  ASSERT_EQ(3u, c.gaps.size());
  EXPECT_EQ(kT0 * 1000 - 1000, c.gaps[0].startMillis);
  EXPECT_EQ(kT0 * 1000, c.gaps[0].endMillis);
  EXPECT_EQ((kT0 + 3) * 1000, c.gaps[1].startMillis);
  EXPECT_EQ((kT0 + 10) * 1000 + 500, c.gaps[1].endMillis);
  EXPECT_EQ((kT0 + 11) * 1000 + 500, c.gaps[2].startMillis);
  EXPECT_EQ((kT0 + 15) * 1000, c.gaps[2].endMillis);
}

TEST_F(ArchiveTest, NamesWithinTheirUncertaintyCoverWithoutGaps) {
  // A recorder's names fall a fraction of a second late, by varying amounts.
  for (long long s : {kT0 + 2, kT0 + 4, kT0 + 7}) segment(s, 2 * kSecond + 22050);
  Coverage c = Archive(path()).coverage(kT0 * 1000, (kT0 + 7) * 1000);
  ASSERT_EQ(1u, c.audio.size());
  EXPECT_TRUE(c.gaps.empty());
}

TEST_F(ArchiveTest, OldestNewestAndDays) {
  const long long day = 1798675200;  // 2026-12-31T00:00:00Z
  segment(day - 3, 2 * kSecond);     // on air 23:59:55 to :57 the day before
  segment(day + 1, 2 * kSecond);     // across midnight
  segment(day + 86400 + 10, kSecond);
  Archive archive(path());
  EXPECT_EQ(std::to_string(day - 3) + ".flac", archive.oldest()->file);
  EXPECT_EQ(std::to_string(day + 86410) + ".flac", archive.newest()->file);
  std::vector<ArchiveSegment> today = archive.segmentsOfDay(day);
  ASSERT_EQ(1u, today.size());
  EXPECT_EQ(std::to_string(day + 1) + ".flac", today[0].file);
  EXPECT_EQ(2u, archive.segmentsOfDay(day - 86400).size());
  EXPECT_EQ(3u, archive.allSegments().size());
  EXPECT_FALSE(Archive(path() / "...").oldest());
}

// A segment named just after midnight has its line in the new day's file,
// though most of its air time was the day before.
TEST_F(ArchiveTest, ALineIsFoundInTheDayFileOfTheSegmentsName) {
  const long long day = 1798675200;  // 2026-12-31T00:00:00Z
  std::string file = segment(day + 5, 10 * kSecond);
  ASSERT_TRUE(
      writeTimelineLine(path(), lineFor(file, 10 * kSecond, (day - 6) * 1000 + 250), day + 5));
  ASSERT_TRUE(fs::exists(path() / "timeline-2026-12-31.txt"));
  Archive archive(path());
  std::vector<ArchiveSegment> before = archive.segmentsOfDay(day - 86400);
  ASSERT_EQ(1u, before.size());
  EXPECT_EQ(AirSource::timeline, before[0].source);
  EXPECT_EQ((day - 6) * 1000 + 250, before[0].startMillis());
  EXPECT_EQ(1u, archive.segmentsOfDay(day).size());
}

// A year of hourly names: only the segments near the span are read (the
// others are empty files, which would read as damaged).
TEST_F(ArchiveTest, ASpanAmongAYearOfHourlySegmentsReadsOnlyItsNeighbours) {
  for (long long hour = 0; hour < 8760; ++hour) {
    writeFile(path() / (std::to_string(kT0 + (hour - 8000) * 3600) + ".flac"), "");
  }
  // The real segments that hold 14:05 to 14:07: one an hour long in name
  // only (a second of samples), ending at kT0 + 3 minutes.
  fs::remove(path() / (std::to_string(kT0) + ".flac"));
  std::string held = segment(kT0 + 180, 181 * kSecond);
  Archive archive(path());
  ASSERT_EQ(8760u, archive.size());
  std::vector<ArchiveSegment> near = archive.segmentsBetween(kT0 * 1000, (kT0 + 120) * 1000);
  ASSERT_EQ(2u, near.size());
  EXPECT_EQ(held, near[0].file);
  EXPECT_EQ("", near[0].error);
  EXPECT_EQ((kT0 - 1) * 1000, near[0].startMillis());
  EXPECT_EQ(std::to_string(kT0 + 3600) + ".flac", near[1].file);  // the one after, damaged
}

}  // namespace
