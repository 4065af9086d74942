// The excerpt engine over real segments: every excerpt's samples are the
// archive's own (checked sample for sample), placed at FROM + k / 44100;
// whole segments cut together give exactly their samples; outages and the
// time before the first segment are silence of the right length or left
// out; overlaps are taken once; damage is named and filled, never a crash;
// any WAV byte range reads alone; FLAC output decodes to the same samples
// with its MD5 where the output can seek.
#include "Excerpt.h"

#include <FLAC/metadata.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <numeric>

#include "ArchiveSupport.h"

using namespace testsupport;

namespace {

constexpr long long kT0 = 1798725900;  // 2026-12-31T14:05:00Z
constexpr int64_t kMs0 = kT0 * 1000;
constexpr size_t kSecond = 44100;

std::vector<int16_t> slice(const std::vector<int16_t>& v, size_t from, size_t count) {
  return std::vector<int16_t>(v.begin() + from, v.begin() + from + count);
}

void append(std::vector<int16_t>& to, const std::vector<int16_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::string md5Of(const std::vector<int16_t>& samples) {
  PcmMd5 md5;
  md5.add(samples.data(), samples.size());
  return md5.hex();
}

class ExcerptTest : public ::testing::Test {
 protected:
  // A segment named for `second` holding `samples` (kept for the checks).
  std::string segment(long long second, size_t samples) {
    audio_.push_back(testSamples(samples, static_cast<uint32_t>(audio_.size() + 1)));
    return writeSegment(dir_.path(), second, audio_.back());
  }
  ::testing::AssertionResult line(const std::string& file, size_t index, int64_t airMillis,
                                  long long nameSecond) {
    return writeTimelineLine(dir_.path(), lineFor(file, audio_[index].size(), airMillis),
                             nameSecond);
  }
  ExcerptPlan plan(int64_t from, int64_t to, bool fill = true) {
    Archive archive(dir_.path());
    return planExcerpt(archive, from, to, fill);
  }
  std::vector<int16_t> samplesOf(const ExcerptPlan& p) {
    ExcerptReader reader(dir_.path(), p);
    std::vector<int16_t> all(p.totalSamples + 10);
    size_t got = 0;
    while (size_t n = reader.read(all.data() + got, std::min<size_t>(1000, all.size() - got))) {
      got += n;
    }
    all.resize(got);
    damage_ = reader.damage();
    return all;
  }

  TempDir dir_;
  std::vector<std::vector<int16_t>> audio_;
  std::vector<ReadDamage> damage_;
};

TEST_F(ExcerptTest, ASpanInsideOneSegment) {
  std::string file = segment(kT0 + 10, 10 * kSecond);
  ASSERT_TRUE(line(file, 0, kMs0, kT0 + 10));
  ExcerptPlan p = plan(kMs0 + 2500, kMs0 + 4000);
  ASSERT_EQ(1u, p.pieces.size());
  EXPECT_EQ(file, p.pieces[0].file);
  EXPECT_EQ(2 * kSecond + kSecond / 2, p.pieces[0].firstSample);
  EXPECT_EQ(kSecond + kSecond / 2, p.pieces[0].samples);
  EXPECT_TRUE(p.gaps.empty());
  EXPECT_EQ(AirSource::timeline, p.startSource);
  EXPECT_EQ(30, p.startUncertaintyMillis);
  EXPECT_EQ(slice(audio_[0], 2 * kSecond + kSecond / 2, kSecond + kSecond / 2), samplesOf(p));
}

TEST_F(ExcerptTest, AcrossTwoSegmentsThatFollowOnNoSampleIsLostOrRepeated) {
  std::string a = segment(kT0 + 3, 3 * kSecond);
  std::string b = segment(kT0 + 6, 3 * kSecond);
  ASSERT_TRUE(line(a, 0, kMs0, kT0 + 3));
  // 12 ms later than the first one's end: within the lines' uncertainty.
  ASSERT_TRUE(line(b, 1, kMs0 + 3012, kT0 + 6));
  ExcerptPlan p = plan(kMs0 + 2000, kMs0 + 4000);
  ASSERT_EQ(2u, p.pieces.size());
  EXPECT_TRUE(p.gaps.empty());
  EXPECT_EQ(2 * kSecond, p.totalSamples);
  std::vector<int16_t> expected = slice(audio_[0], 2 * kSecond, kSecond);
  append(expected, slice(audio_[1], 0, kSecond));
  EXPECT_EQ(expected, samplesOf(p));
}

TEST_F(ExcerptTest, WholeSegmentsPlacedByNamesGiveExactlyTheirSamples) {
  // Names late by varying fractions, as a recorder's are; no timeline.
  segment(kT0 + 2, 2 * kSecond + 300);
  segment(kT0 + 4, 2 * kSecond - 500);
  segment(kT0 + 7, 3 * kSecond + 77);
  Archive archive(dir_.path());
  std::vector<int16_t> joined;
  for (const auto& a : audio_) append(joined, a);
  // From the first one's start for as long as they last together: the
  // later ones follow on from the first, whatever their own estimates say.
  int64_t from = archive.oldest()->startMillis();
  int64_t to = from + samplesToMillis(joined.size());
  ExcerptPlan p = planExcerpt(archive, from, to, true);
  EXPECT_EQ(AirSource::name, p.startSource);
  EXPECT_EQ(3u, p.pieces.size() - p.gaps.size());
  std::vector<int16_t> got = samplesOf(p);
  // The span's rounding to the millisecond leaves at most half a ms (22
  // samples) of the last one out, or of silence after it.
  size_t common = std::min(got.size(), joined.size());
  EXPECT_GE(common + 22, std::max(got.size(), joined.size()));
  EXPECT_EQ(slice(joined, 0, common), slice(got, 0, common));
  // Asked for more than they hold, the excerpt is all of them, then silence.
  ExcerptPlan wider = planExcerpt(archive, from, to + 1000, true);
  std::vector<int16_t> more = samplesOf(wider);
  ASSERT_EQ(1u, wider.gaps.size());
  EXPECT_EQ(joined.size(), wider.audioSamples);
  EXPECT_EQ(md5Of(joined), md5Of(slice(more, 0, joined.size())));
  EXPECT_EQ(std::vector<int16_t>(more.size() - joined.size(), 0),
            slice(more, joined.size(), more.size() - joined.size()));
}

TEST_F(ExcerptTest, AnOutageIsSilenceOfItsLengthOrLeftOut) {
  std::string a = segment(kT0 + 2, 2 * kSecond);
  std::string b = segment(kT0 + 9, 2 * kSecond);
  ASSERT_TRUE(line(a, 0, kMs0, kT0 + 2));
  ASSERT_TRUE(line(b, 1, kMs0 + 7250, kT0 + 9));  // 5.25 s of air time missing
  ExcerptPlan p = plan(kMs0 + 1000, kMs0 + 8000);
  ASSERT_EQ(1u, p.gaps.size());
  EXPECT_EQ(kMs0 + 2000, p.gaps[0].airMillis);
  EXPECT_EQ(5 * kSecond + kSecond / 4, p.gaps[0].samples);
  EXPECT_TRUE(p.gaps[0].filled);
  EXPECT_EQ("", p.gaps[0].file);
  EXPECT_EQ(7 * kSecond, p.totalSamples);
  std::vector<int16_t> expected = slice(audio_[0], kSecond, kSecond);
  append(expected, std::vector<int16_t>(5 * kSecond + kSecond / 4, 0));
  append(expected, slice(audio_[1], 0, kSecond * 3 / 4));
  EXPECT_EQ(expected, samplesOf(p));

  ExcerptPlan left = plan(kMs0 + 1000, kMs0 + 8000, /*fill=*/false);
  ASSERT_EQ(1u, left.gaps.size());
  EXPECT_FALSE(left.gaps[0].filled);
  std::vector<int16_t> without = slice(audio_[0], kSecond, kSecond);
  append(without, slice(audio_[1], 0, kSecond * 3 / 4));
  EXPECT_EQ(without, samplesOf(left));
}

TEST_F(ExcerptTest, BeforeTheFirstSegmentIsSilence) {
  std::string a = segment(kT0 + 2, 2 * kSecond);
  ASSERT_TRUE(line(a, 0, kMs0, kT0 + 2));
  ExcerptPlan p = plan(kMs0 - 1500, kMs0 + 500);
  ASSERT_EQ(1u, p.gaps.size());
  EXPECT_EQ(kMs0 - 1500, p.gaps[0].airMillis);
  std::vector<int16_t> expected(kSecond * 3 / 2, 0);
  append(expected, slice(audio_[0], 0, kSecond / 2));
  EXPECT_EQ(expected, samplesOf(p));
  ExcerptPlan none = plan(kMs0 - 5000, kMs0 - 4000);
  EXPECT_EQ(0u, none.audioSamples);
  EXPECT_EQ(kSecond, none.totalSamples);
}

TEST_F(ExcerptTest, AudioOnAirTwiceIsTakenOnce) {
  std::string a = segment(kT0 + 2, 2 * kSecond);
  std::string b = segment(kT0 + 3, 2 * kSecond);
  ASSERT_TRUE(line(a, 0, kMs0, kT0 + 2));
  ASSERT_TRUE(line(b, 1, kMs0 + 1000, kT0 + 3));  // its first second repeats a's last
  ExcerptPlan p = plan(kMs0, kMs0 + 3000);
  EXPECT_TRUE(p.gaps.empty());
  std::vector<int16_t> expected = audio_[0];
  append(expected, slice(audio_[1], kSecond, kSecond));
  EXPECT_EQ(expected, samplesOf(p));
}

TEST_F(ExcerptTest, PiecesBetweenJoinsAreCutWhereTheLineSays) {
  std::string a = segment(kT0 + 4, 4 * kSecond);
  TimelineRecord record = lineFor(a, 4 * kSecond, kMs0);
  record.joins.push_back({2 * kSecond, kMs0 + 12000, JoinCause::outage, 10.0, 0});
  ASSERT_TRUE(writeTimelineLine(dir_.path(), record, kT0 + 4));
  ExcerptPlan p = plan(kMs0 + 1000, kMs0 + 13000);
  ASSERT_EQ(1u, p.gaps.size());
  EXPECT_EQ(kMs0 + 2000, p.gaps[0].airMillis);
  EXPECT_EQ(10 * kSecond, p.gaps[0].samples);
  std::vector<int16_t> expected = slice(audio_[0], kSecond, kSecond);
  append(expected, std::vector<int16_t>(10 * kSecond, 0));
  append(expected, slice(audio_[0], 2 * kSecond, kSecond));
  EXPECT_EQ(expected, samplesOf(p));
}

TEST_F(ExcerptTest, ADamagedSegmentIsNamedAndFilledAndTheNextIsPlacedRight) {
  std::string a = segment(kT0 + 1, kSecond);
  std::string bad = std::to_string(kT0 + 2) + ".flac";
  writeFile(dir_.path() / bad, "not flac at all");
  audio_.push_back(std::vector<int16_t>(kSecond, 0));
  std::string c = segment(kT0 + 3, kSecond);
  ASSERT_TRUE(line(a, 0, kMs0, kT0 + 1));
  ASSERT_TRUE(line(bad, 1, kMs0 + 1000, kT0 + 2));
  ASSERT_TRUE(line(c, 2, kMs0 + 2000, kT0 + 3));
  ExcerptPlan p = plan(kMs0, kMs0 + 3000);
  ASSERT_EQ(1u, p.damaged.size());
  EXPECT_EQ(bad, p.damaged[0].file);
  EXPECT_EQ("not a FLAC file", p.damaged[0].reason);
  ASSERT_EQ(1u, p.gaps.size());
  EXPECT_EQ(bad, p.gaps[0].file);
  EXPECT_EQ(kSecond, p.gaps[0].samples);
  std::vector<int16_t> expected = audio_[0];
  append(expected, audio_[1]);
  append(expected, audio_[2]);
  EXPECT_EQ(expected, samplesOf(p));
}

TEST_F(ExcerptTest, FramesThatFailToDecodeAreSilenceAndTheRestIsInPlace) {
  std::string a = segment(kT0 + 3, 3 * kSecond);
  ASSERT_TRUE(line(a, 0, kMs0, kT0 + 3));
  // Garbage over 4000 bytes in the middle of its frames: STREAMINFO still reads.
  fs::path file = dir_.path() / a;
  std::vector<unsigned char> bytes = readFile(file);
  size_t middle = bytes.size() / 2;
  for (size_t i = middle; i < middle + 4000; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  writeFile(file, std::string(bytes.begin(), bytes.end()));
  ExcerptPlan p = plan(kMs0, kMs0 + 3000);
  ASSERT_EQ(3 * kSecond, p.totalSamples);
  std::vector<int16_t> got = samplesOf(p);
  ASSERT_EQ(3 * kSecond, got.size());
  ASSERT_FALSE(damage_.empty());
  // Silence where the damage is said to be, the segment's own samples
  // everywhere else: the frames after the damage are in their places.
  std::vector<int16_t> expected = audio_[0];
  size_t silent = 0;
  for (const ReadDamage& d : damage_) {
    EXPECT_EQ(a, d.file);
    EXPECT_NE("", d.reason);
    EXPECT_EQ(d.position, d.segmentSample);
    std::fill(expected.begin() + d.position, expected.begin() + d.position + d.samples, 0);
    silent += d.samples;
  }
  EXPECT_EQ(expected, got);
  // 4000 bytes of noise-like audio are about 2000 samples: a frame or two.
  EXPECT_GT(silent, 0u);
  EXPECT_LE(silent, 3u * 4608);
  EXPECT_GT(damage_.front().position, kSecond / 2);
  // Read as WAV ranges from the end backwards, the same samples.
  WavExcerpt wav(dir_.path(), p);
  std::vector<unsigned char> whole(expected.size() * 2);
  toLittleEndian(expected.data(), expected.size(), whole.data());
  std::vector<unsigned char> range(3001);
  for (uint64_t offset = wav.size(); offset > 44;) {
    uint64_t from = offset > 44 + range.size() ? offset - range.size() : 44;
    size_t n = static_cast<size_t>(offset - from);
    ASSERT_EQ(n, wav.read(from, range.data(), n));
    ASSERT_TRUE(std::equal(range.begin(), range.begin() + n, whole.begin() + (from - 44)))
        << "at byte " << from;
    offset = from;
  }
}

TEST_F(ExcerptTest, AnyWavByteRangeReadsAloneAndMatchesTheWholeFile) {
  std::string a = segment(kT0 + 2, 2 * kSecond);
  std::string b = segment(kT0 + 4, 2 * kSecond);
  ASSERT_TRUE(line(a, 0, kMs0, kT0 + 2));
  ASSERT_TRUE(line(b, 1, kMs0 + 2500, kT0 + 4));
  ExcerptPlan p = plan(kMs0 + 1000, kMs0 + 4000);
  // The whole file, written in one go.
  fs::path whole = dir_.path() / "whole.wav";
  int fd = open(whole.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ExcerptReader reader(dir_.path(), p);
  ExcerptOutput out = writeExcerptWav(reader, fd);
  close(fd);
  ASSERT_EQ("", out.error);
  std::vector<unsigned char> file = readFile(whole);
  WavExcerpt wav(dir_.path(), p);
  ASSERT_EQ(file.size(), wav.size());
  ASSERT_EQ(44 + 3 * kSecond * 2, file.size());
  std::vector<int16_t> expected = slice(audio_[0], kSecond, kSecond);
  append(expected, std::vector<int16_t>(kSecond / 2, 0));
  append(expected, slice(audio_[1], 0, kSecond * 3 / 2));
  std::vector<unsigned char> pcm(expected.size() * 2);
  toLittleEndian(expected.data(), expected.size(), pcm.data());
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), file.begin() + 44));
  EXPECT_EQ(md5Of(expected), out.md5);
  // Ranges from the end backwards, odd offsets and lengths, across pieces.
  for (auto [offset, length] : std::vector<std::pair<uint64_t, size_t>>{
           {file.size() - 3, 100}, {200001, 33333}, {88243, 88200}, {43, 3}, {0, 45}, {1, 1}}) {
    std::vector<unsigned char> got(length);
    size_t n = wav.read(offset, got.data(), length);
    size_t want = std::min<size_t>(length, file.size() - offset);
    ASSERT_EQ(want, n) << offset;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, file.begin() + offset)) << offset;
  }
  EXPECT_EQ(0u, wav.read(file.size(), nullptr, 10));
}

// The MD5 in a FLAC file's STREAMINFO, as hex; "" when unset.
std::string streamInfoMd5(const fs::path& file) {
  FLAC__StreamMetadata info;
  if (!FLAC__metadata_get_streaminfo(file.c_str(), &info)) return "?";
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  bool set = false;
  for (unsigned char byte : info.data.stream_info.md5sum) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
    set |= byte != 0;
  }
  return set ? hex : "";
}

TEST_F(ExcerptTest, FlacOutputIsTheSegmentFormatWithItsMd5WhereItCanSeek) {
  std::string a = segment(kT0 + 3, 3 * kSecond);
  ASSERT_TRUE(line(a, 0, kMs0, kT0 + 3));
  ExcerptPlan p = plan(kMs0 + 500, kMs0 + 2500);
  std::vector<int16_t> expected = slice(audio_[0], kSecond / 2, 2 * kSecond);
  fs::path file = dir_.path() / "out.flac";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ExcerptReader reader(dir_.path(), p);
  ExcerptOutput out = writeExcerptFlac(reader, fd);
  close(fd);
  ASSERT_EQ("", out.error);
  EXPECT_TRUE(out.md5InStreamInfo);
  EXPECT_EQ(md5Of(expected), out.md5);
  EXPECT_EQ(out.md5, streamInfoMd5(file));
  FlacContents contents = decodeFlac(file);
  EXPECT_TRUE(contents.decoded);
  EXPECT_EQ(expected, contents.samples);
  EXPECT_EQ(expected.size(), contents.totalSamples);
  EXPECT_EQ((std::vector<std::string>{"ARTIST=artist", "YEAR=year"}), contents.comments);
  EXPECT_EQ(std::vector<unsigned>{1234}, contents.paddingLengths);

  // Through a pipe: no seek, so no MD5 in STREAMINFO; the samples are the same.
  int pipeFds[2];
  ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
  fs::path piped = dir_.path() / "piped.flac";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[1]);
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) all.append(buffer, n);
    writeFile(piped, all);
    _exit(0);
  }
  close(pipeFds[0]);
  ExcerptReader again(dir_.path(), p);
  ExcerptOutput pipedOut = writeExcerptFlac(again, pipeFds[1]);
  close(pipeFds[1]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_EQ("", pipedOut.error);
  EXPECT_FALSE(pipedOut.md5InStreamInfo);
  EXPECT_EQ(out.md5, pipedOut.md5);
  EXPECT_EQ("", streamInfoMd5(piped));
  FlacContents pipedContents = decodeFlac(piped);
  EXPECT_TRUE(pipedContents.decoded);
  EXPECT_EQ(expected, pipedContents.samples);
  EXPECT_EQ(expected.size(), pipedContents.totalSamples);
}

}  // namespace
