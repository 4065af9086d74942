// One station's status from its folder: missed audio from the spacing of
// names, the disk, and --verify with its list of segments verified before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <functional>

#include "SegmentCheck.h"
#include "StationFolders.h"
#include "StationStatus.h"
#include "StatusSupport.h"
#include "VerifiedCache.h"

using namespace testsupport;

namespace {

constexpr long long kNow = 1800000000;

struct MissedCase {
  const char* label;
  std::vector<SegmentName> names;
  double length;
  double missed;
};

class MissedAudio : public ::testing::TestWithParam<MissedCase> {};

TEST_P(MissedAudio, IsTheSpacingBeyondOneSegment) {
  const MissedCase& c = GetParam();
  EXPECT_DOUBLE_EQ(c.missed, missedAudio(c.names, c.length, kNow));
}

// Hourly segments named as a recorder's drift makes them (3600.01 s each).
std::vector<SegmentName> hourly(long long last, int count) {
  std::vector<SegmentName> names;
  for (int i = count - 1; i >= 0; --i) names.push_back({last - i * 3600, 0});
  return names;
}

INSTANTIATE_TEST_SUITE_P(
    Spacings, MissedAudio,
    ::testing::Values(
        MissedCase{"none", {}, 10, 0}, MissedCase{"one_segment", {{kNow, 0}}, 10, 0},
        MissedCase{"steady", hourly(kNow, 24), 3600.01, 0},
        // Whole-second names of 10.005 s segments are 10 or 11 s apart.
        MissedCase{"rounded_names", {{kNow - 21, 0}, {kNow - 11, 0}, {kNow, 0}}, 10.005, 0},
        MissedCase{
            "same_second", {{kNow - 10, 0}, {kNow - 10, 1}, {kNow - 10, 2}, {kNow, 0}}, 10, 0},
        // A 41 s outage: the segment spanning it filled 41 s late.
        MissedCase{"outage", {{kNow - 71, 0}, {kNow - 61, 0}, {kNow - 10, 0}, {kNow, 0}}, 10, 41},
        MissedCase{"within_tolerance", {{kNow - 12, 0}, {kNow, 0}}, 10, 0},
        MissedCase{"just_beyond_tolerance", {{kNow - 13, 0}, {kNow, 0}}, 10, 3},
        // Only spacings that end in the last 24 hours count.
        MissedCase{"older_than_a_day",
                   {{kNow - 90000, 0}, {kNow - 86400, 0}, {kNow - 100, 0}, {kNow - 90, 0}},
                   10,
                   86290},
        MissedCase{"ended_before_the_day", {{kNow - 90000, 0}, {kNow - 86400, 0}}, 10, 0},
        MissedCase{"future_name", {{kNow - 10, 0}, {kNow, 0}, {kNow + 500, 0}}, 10, 0}),
    [](const ::testing::TestParamInfo<MissedCase>& info) { return std::string(info.param.label); });

class StationFolder : public ::testing::Test {
 protected:
  StationStatus read(VerifiedCache* cache = nullptr) {
    StatusOptions options;
    options.now = now_;
    options.verify = cache;
    return readStation(station_.string(), options);
  }

  TempDir dir_;
  fs::path station_ = dir_.path() / "one";
  long long now_ = static_cast<long long>(std::time(nullptr));
};

TEST_F(StationFolder, ReportsLengthCountNewestAgeAndDisk) {
  fs::create_directory(station_);
  writeSegments(station_, {now_ - 30, now_ - 29, now_ - 28, now_ - 28});
  StationStatus status = read();
  EXPECT_EQ(State::recording, status.state);
  EXPECT_EQ("one", status.name);
  EXPECT_EQ(4u, status.segments);
  EXPECT_DOUBLE_EQ(double(kOneSecondSegmentSamples) / 44100, status.segmentSeconds);
  EXPECT_EQ(std::to_string(now_ - 28) + "-1.flac", status.newest);
  EXPECT_EQ(28, status.ageSeconds);
  EXPECT_DOUBLE_EQ(0, status.missedSeconds);
  ASSERT_TRUE(status.freeBytes.has_value());
  ASSERT_TRUE(status.daysLeft.has_value());
  // The four files over the 30 s from the first one's start to now.
  uint64_t bytes = 0;
  for (const fs::path& file : segmentFiles(station_)) bytes += fs::file_size(file);
  double span = 30 + status.segmentSeconds;
  EXPECT_NEAR(double(*status.freeBytes) / (double(bytes) / span) / 86400, *status.daysLeft, 1e-6);
  EXPECT_FALSE(status.verified);
}

// Verified segments are listed by path, size and time; the next run decodes
// only what is not listed, so a listed file is not read again, and a file
// replaced under its name is.
TEST_F(StationFolder, VerifyDecodesOnlySegmentsNotVerifiedBefore) {
  fs::create_directory(station_);
  std::vector<std::string> names = writeSegments(station_, {now_ - 3, now_ - 2});
  fs::path cacheFile = dir_.path() / "cache" / "verified";
  {
    VerifiedCache cache(cacheFile.string());
    StationStatus status = read(&cache);
    EXPECT_TRUE(status.broken.empty());
    EXPECT_TRUE(status.verified);
    ASSERT_EQ("", cache.save());
  }
  std::string listed = readText(cacheFile);
  EXPECT_EQ(2u, occurrences(listed, station_.string() + "/"));

  // Garble the first segment's audio in place, its size and time kept.
  fs::path first = station_ / names[0];
  struct stat before;
  ASSERT_EQ(0, stat(first.c_str(), &before));
  {
    std::fstream file(first, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(fs::file_size(first) / 2));
    file.write("garbage!", 8);
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, first.c_str(), times, 0));
  VerifiedCache again(cacheFile.string());
  EXPECT_TRUE(read(&again).broken.empty()) << "a listed segment was decoded again";

  // Touched: no longer the file that was verified, so it is decoded.
  timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, first.c_str(), later, 0));
  VerifiedCache third(cacheFile.string());
  StationStatus status = read(&third);
  ASSERT_EQ(1u, status.broken.size());
  EXPECT_EQ(names[0], status.broken[0].file);
}

// Entries of files that are gone are dropped, in a folder this run read and
// in one it did not; the other folder's remaining entry stays.
TEST_F(StationFolder, VerifyCacheDropsFilesThatAreGone) {
  fs::path other = dir_.path() / "other";
  for (const fs::path& folder : {station_, other}) fs::create_directory(folder);
  std::vector<std::string> here = writeSegments(station_, {now_ - 3, now_ - 2});
  std::vector<std::string> there = writeSegments(other, {now_ - 3, now_ - 2});
  fs::path cacheFile = dir_.path() / "cache" / "verified";
  {
    VerifiedCache cache(cacheFile.string());
    StatusOptions options{now_, &cache};
    readStation(station_.string(), options);
    readStation(other.string(), options);
    ASSERT_EQ("", cache.save());
  }
  ASSERT_EQ(4u, occurrences(readText(cacheFile), "\n"));
  fs::remove(station_ / here[0]);
  fs::remove(other / there[0]);
  VerifiedCache cache(cacheFile.string());
  read(&cache);  // this station only
  ASSERT_EQ("", cache.save());
  std::string listed = readText(cacheFile);
  EXPECT_EQ(std::string::npos, listed.find(here[0])) << listed;
  EXPECT_EQ(std::string::npos, listed.find(there[0])) << listed;
  EXPECT_NE(std::string::npos, listed.find((other / there[1]).string())) << listed;
  EXPECT_NE(std::string::npos, listed.find((station_ / here[1]).string())) << listed;
}

}  // namespace

namespace {

struct Damage {
  const char* label;
  std::function<void(const fs::path&)> damage;
  const char* verdict;  // what verifySegment says, "" for a whole segment
};

class DamagedSegments : public ::testing::TestWithParam<Damage> {};

void overwrite(const fs::path& file, std::streamoff at, const std::string& bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(at);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_P(DamagedSegments, AreNamedByVerification) {
  TempDir dir;
  std::vector<std::string> names = writeSegments(dir.path(), {1800000000});
  fs::path file = dir.path() / names[0];
  GetParam().damage(file);
  std::string verdict = verifySegment(file.string()).error;
  EXPECT_EQ(0u, verdict.find(GetParam().verdict)) << verdict;
  EXPECT_EQ(std::string(GetParam().verdict).empty(), verdict.empty()) << verdict;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedSegments,
    ::testing::Values(
        Damage{"none", [](const fs::path&) {}, ""},
        Damage{"cut_short", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) * 2 / 3); },
               "truncated: "},
        // The MD5 is STREAMINFO's last 16 bytes: after "fLaC", the block
        // header and 18 bytes of the block.
        Damage{"other_md5", [](const fs::path& f) { overwrite(f, 4 + 4 + 18, "\x01\x02\x03"); },
               "MD5 mismatch"},
        // What a segment holds whose encoder could not seek back to finish
        // STREAMINFO: libFLAC's decoder then checks nothing.
        Damage{"unset_md5",
               [](const fs::path& f) { overwrite(f, 4 + 4 + 18, std::string(16, '\0')); },
               "MD5 unset: STREAMINFO was never finalised"},
        Damage{"garbled_frame",
               [](const fs::path& f) {
                 overwrite(f, static_cast<std::streamoff>(fs::file_size(f) / 2), "garbage!");
               },
               "FLAC__STREAM_DECODER_ERROR_STATUS_"},
        Damage{"not_flac", [](const fs::path& f) { writeFile(f, "<html></html>\n"); },
               "FLAC__STREAM_DECODER_"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// Each /var/lib/brenlo/NAME that DynamicUser= makes is a link into
// /var/lib/private; links are followed, and one whose target is gone is a
// station to report missing.
TEST(StationFolders, AreTheFoldersAndLinksUnderTheRoot) {
  TempDir dir;
  fs::path root = dir.path() / "brenlo";
  fs::path privateRoot = dir.path() / "private" / "brenlo";
  fs::create_directories(root / "plain");
  fs::create_directories(root / ".hidden");
  fs::create_directories(privateRoot / "linked");
  fs::create_directory_symlink(privateRoot / "linked", root / "linked");
  fs::create_directory_symlink(privateRoot / "gone", root / "gone");
  writeFile(root / "notes.txt", "");
  std::vector<std::string> folders;
  std::string error;
  ASSERT_TRUE(stationFolders(root.string(), folders, error)) << error;
  EXPECT_EQ((std::vector<std::string>{(root / "gone").string(), (root / "linked").string(),
                                      (root / "plain").string()}),
            folders);
  EXPECT_FALSE(stationFolders((dir.path() / "none").string(), folders, error));
  EXPECT_EQ("cannot read " + (dir.path() / "none").string() + ": No such file or directory", error);
}

// 10.005 s segments: 383 frames of 1152 samples.
constexpr size_t kTenSecondSamples = 383 * 1152;

struct TailCase {
  const char* label;
  std::vector<long long> tailsAgo;  // the shorter last segments' names, seconds before now
};

void PrintTo(const TailCase& c, std::ostream* os) {
  *os << c.label;
}

class ShortTail : public ::testing::TestWithParam<TailCase> {};

// A stop writes the audio received so far as a shorter last segment: it is no
// new segment length, and the spacing before it no missed audio.
TEST_P(ShortTail, KeepsTheSegmentLengthAndMissesNothing) {
  TempDir dir;
  fs::path station = dir.path() / "one";
  fs::create_directory(station);
  const long long now = static_cast<long long>(std::time(nullptr));
  writeSegments(station, {now - 50, now - 40, now - 30}, kTenSecondSamples);
  for (long long ago : GetParam().tailsAgo) writeSegments(station, {now - ago}, 3 * 44100 + 17);
  StatusOptions options;
  options.now = now;
  StationStatus status = readStation(station.string(), options);
  EXPECT_DOUBLE_EQ(double(kTenSecondSamples) / 44100, status.segmentSeconds);
  EXPECT_DOUBLE_EQ(0, status.missedSeconds);
  EXPECT_EQ(State::recording, status.state);
  EXPECT_TRUE(status.broken.empty());
}

INSTANTIATE_TEST_SUITE_P(Tails, ShortTail,
                         ::testing::Values(TailCase{"one", {27}},
                                           TailCase{"two_in_a_row", {27, 23}}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

struct SilenceCase {
  const char* label;
  size_t newestSamples;  // the newest segment's length
  int16_t newestPeak;
  bool noiseBefore;  // two seconds of noise before it, else nothing
  bool silent;
};

class Silence : public ::testing::TestWithParam<SilenceCase> {};

// The newest segment, alone or after two seconds of noise.
TEST_P(Silence, IsFoundInTheNewestMinuteWithVerification) {
  const SilenceCase& c = GetParam();
  TempDir dir;
  fs::path station = dir.path() / "one";
  fs::create_directory(station);
  long long now = static_cast<long long>(std::time(nullptr));
  if (c.noiseBefore) writeSegments(station, {now - 2, now - 1});
  writeSegments(station, {now}, c.newestSamples, c.newestPeak);
  VerifiedCache cache((dir.path() / "verified").string());
  StatusOptions options;
  options.now = now;
  options.verify = &cache;
  StationStatus status = readStation(station.string(), options);
  EXPECT_EQ(c.silent, status.silent);
  if (c.silent) {
    EXPECT_EQ(c.newestPeak, status.silentPeak);
  }
  ASSERT_EQ("", cache.save());
  // The peaks are kept with the segments verified, so the next run, which
  // decodes nothing, finds the same.
  VerifiedCache again((dir.path() / "verified").string());
  options.verify = &again;
  EXPECT_EQ(c.silent, readStation(station.string(), options).silent);
}

constexpr size_t kMinuteAndABit = 2297 * 1152;  // 60 s rounded up to whole frames: 60.003 s

INSTANTIATE_TEST_SUITE_P(
    Newest, Silence,
    ::testing::Values(SilenceCase{"digital_silence_over_a_minute", kMinuteAndABit, 0, true, true},
                      SilenceCase{"below_the_level", kMinuteAndABit, 15, true, true},
                      SilenceCase{"at_the_level", kMinuteAndABit, 16, true, false},
                      SilenceCase{"silent_for_a_second_after_noise", kOneSecondSegmentSamples, 0,
                                  true, false},
                      SilenceCase{"silent_for_a_second_from_the_start", kOneSecondSegmentSamples, 0,
                                  false, false}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) {
      return std::string(info.param.label);
    });

}  // namespace
