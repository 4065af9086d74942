// Encoding a segment into a FLAC file, read back with libFLAC's decoder.
#include <FLAC/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "SegmentFileTestPeer.h"
#include "StreamRecorderTestPeer.h"
#include "TestSupport.h"

using Peer = StreamRecorderTestPeer;
using namespace testsupport;

namespace {

class FlacSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    OutputCapture quiet;
    recorder_ = Peer::sized(1);
  }

  // Encodes `bytes` as one segment; returns the single file it wrote.
  fs::path encode(const std::vector<unsigned char>& bytes) {
    OutputCapture capture;
    result_ = Peer::compress(*recorder_, bytes);
    capture.stop();
    out_ = capture.out();
    err_ = capture.err();
    auto files = segmentFiles(fs::current_path());
    return files.empty() ? fs::path() : files.back();
  }

  uint32_t segmentBytes() const { return Peer::bufferSize(*recorder_); }

  TempDir dir_;
  WorkingDir cwd_{dir_.path()};
  Peer::Recorder recorder_;
  int result_ = -1;
  std::string out_, err_;
};

TEST_F(FlacSegment, FullSegmentHasStreamInfoTagsPaddingAndExactSamples) {
  std::vector<int16_t> samples = testSamples(segmentBytes() / 2, 11);
  std::time_t before = std::time(nullptr);
  fs::path file = encode(toBytes(samples));
  std::time_t after = std::time(nullptr);

  EXPECT_EQ(0, result_);
  EXPECT_EQ("", out_);
  EXPECT_EQ(kSegmentSucceeded, err_);
  ASSERT_FALSE(file.empty());
  // Named by the Unix time the encode started, in the working directory.
  long long named = std::stoll(file.stem().string());
  EXPECT_GE(named, before);
  EXPECT_LE(named, after);
  EXPECT_EQ(".flac", file.extension());

  FlacContents contents = decodeFlac(file);
  EXPECT_TRUE(contents.decoded);
  EXPECT_EQ(1u, contents.channels);
  EXPECT_EQ(16u, contents.bitsPerSample);
  EXPECT_EQ(44100u, contents.sampleRate);
  EXPECT_EQ(segmentBytes() / 2, contents.totalSamples);
  EXPECT_EQ((std::vector<int>{FLAC__METADATA_TYPE_STREAMINFO, FLAC__METADATA_TYPE_VORBIS_COMMENT,
                              FLAC__METADATA_TYPE_PADDING}),
            contents.blockTypes);
  EXPECT_EQ((std::vector<std::string>{"ARTIST=artist", "YEAR=year"}), contents.comments);
  EXPECT_EQ(std::vector<unsigned>{1234}, contents.paddingLengths);
  EXPECT_EQ(samples, contents.samples);
  // STREAMINFO was finalised: its MD5 is that of the PCM that went in.
  EXPECT_EQ(pcmMd5(samples), contents.md5);
}

TEST_F(FlacSegment, SamplesAreAssembledLowByteFirst) {
  fs::path file = encode({0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00});
  EXPECT_EQ((std::vector<int16_t>{32767, -32768, -1, 256, 1, 0}), decodeFlac(file).samples);
}

struct ByteCount {
  uint32_t bytes;
  uint64_t samples;
};

class FlacLength : public FlacSegment, public ::testing::WithParamInterface<ByteCount> {};

// Whole chunks, a shorter remainder chunk, a lone odd byte, nothing at all.
TEST_P(FlacLength, FileHoldsHalfTheBytesAsSamples) {
  const ByteCount& c = GetParam();
  std::vector<unsigned char> bytes = toBytes(testSamples((c.bytes + 1) / 2, c.bytes));
  bytes.resize(c.bytes);
  fs::path file = encode(bytes);
  EXPECT_EQ(0, result_);
  EXPECT_EQ(kSegmentSucceeded, err_);
  ASSERT_FALSE(file.empty());

  FlacContents contents = decodeFlac(file);
  EXPECT_TRUE(contents.decoded);
  EXPECT_EQ(c.samples, contents.totalSamples);
  ASSERT_EQ(c.samples, contents.samples.size());
  std::vector<unsigned char> decoded = toBytes(contents.samples);
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), bytes.begin()));
  std::vector<int16_t> wholeSamples = testSamples((c.bytes + 1) / 2, c.bytes);
  wholeSamples.resize(c.samples);
  EXPECT_EQ(pcmMd5(wholeSamples), contents.md5);
}

INSTANTIATE_TEST_SUITE_P(ByteCounts, FlacLength,
                         ::testing::Values(ByteCount{1152, 576}, ByteCount{2304, 1152},
                                           ByteCount{3 * 1152 + 500, 3 * 576 + 250},
                                           ByteCount{2001, 1000}, ByteCount{1, 0}, ByteCount{0, 0}),
                         [](const auto& info) {
                           return std::to_string(info.param.bytes) + "bytes";
                         });

// An existing file of the segment's name is never replaced: the segment takes
// the first free -N suffix of the same second.
TEST_F(FlacSegment, ExistingFilesAreKeptAndTheNextSuffixIsUsed) {
  std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 1; t <= now + 30; ++t) {
    writeFile(std::to_string(t) + ".flac", "keep");
    writeFile(std::to_string(t) + "-1.flac", "keep too");
  }
  std::vector<int16_t> samples = testSamples(5000, 12);
  encode(toBytes(samples));
  EXPECT_EQ(kSegmentSucceeded, err_);

  int written = 0;
  for (const auto& file : segmentFiles(fs::current_path())) {
    std::string stem = file.stem().string();
    if (std::regex_match(stem, std::regex("[0-9]+-2"))) {
      ++written;
      EXPECT_EQ(samples, decodeFlac(file).samples);
    } else {
      EXPECT_EQ(stem.find('-') == std::string::npos ? "keep" : "keep too", readText(file));
    }
  }
  EXPECT_EQ(1, written);
}

TEST_F(FlacSegment, SegmentsOfTheSameSecondAllSurvive) {
  std::vector<std::vector<int16_t>> segments;
  for (uint32_t seed = 0; seed < 5; ++seed) {
    segments.push_back(testSamples(4000, 100 + seed));
    encode(toBytes(segments.back()));
  }
  auto files = segmentFiles(fs::current_path());
  ASSERT_EQ(5u, files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(segments[i], decodeFlac(files[i]).samples);
}

// A working directory that cannot be written (removed while in use, which
// stops root too): the failure lines, no file, the segment held in memory,
// and written before the next one once the directory is usable again. On
// ext4 the file cannot even be made; tmpfs and overlayfs still give an
// unnamed file in a removed folder, so there the segment is encoded and
// fails only when it is to be named.
TEST_F(FlacSegment, UnwritableDirectoryHoldsTheSegmentUntilItCanBeWritten) {
  TempDir gone;
  const uint32_t size = segmentBytes();
  std::vector<unsigned char> held = toBytes(testSamples(size / 2, 13));
  std::vector<unsigned char> next = toBytes(testSamples(size / 2, 14));
  {
    WorkingDir inGone(gone.path());
    fs::remove(gone.path());
    int unnamed = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    bool madeUnnamed = unnamed >= 0;
    if (madeUnnamed) close(unnamed);
    OutputCapture capture;
    EXPECT_EQ(0, Peer::addToBuffer(*recorder_, held));
    capture.stop();
    const std::string cause = std::string("writing segments fails: ") +
                              (madeUnnamed ? "cannot write" : "cannot create") + " a file in " +
                              gone.path().string() +
                              " (deleted): No such file or directory; they are held in memory (up "
                              "to 512.0 MiB) and written once the folder takes them\n";
    EXPECT_EQ(madeUnnamed ? "" : "-ERROR-\n", capture.out());
    EXPECT_EQ(std::string(madeUnnamed ? ""
                                      : "ERROR: initializing encoder: "
                                        "FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR\n") +
                  kSegmentFailed + cause,
              capture.err());
    EXPECT_EQ(0u, Peer::nBytes(*recorder_));
    EXPECT_EQ(1u, Peer::hold(*recorder_).held());
    EXPECT_FALSE(fs::exists(gone.path()));
  }
  OutputCapture capture;
  EXPECT_EQ(0, Peer::addToBuffer(*recorder_, next));
  capture.stop();
  EXPECT_EQ(
      "writing segments works again: 1 segment held (1.019 s) written; the last reason held "
      "for 1 segment\n" +
          kSegmentSucceeded,
      capture.err());
  auto files = segmentFiles(fs::current_path());
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(held, toBytes(decodeFlac(files[0]).samples));
  EXPECT_EQ(next, toBytes(decodeFlac(files[1]).samples));
  EXPECT_EQ(0u, Peer::hold(*recorder_).held());
}

int refuseFolderSync(int /*fd*/) {
  errno = EIO;
  return -1;
}

// A folder that will not sync: the segment stays, whole, and one line says
// which one and why.
TEST_F(FlacSegment, FolderThatWillNotSyncKeepsTheSegmentAndSaysSo) {
  SegmentFileTestPeer::FolderSync refusing(refuseFolderSync);
  std::vector<int16_t> samples = testSamples(segmentBytes() / 2, 15);
  fs::path file = encode(toBytes(samples));
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(kSegmentSucceeded + "  warning: cannot sync " + dir_.path().string() +
                " after naming " + file.filename().string() +
                ": Input/output error; the segment is kept, and the next one syncs the folder "
                "again\n",
            err_);
  FlacContents contents = decodeFlac(file);
  EXPECT_TRUE(contents.decoded);
  EXPECT_EQ(samples, contents.samples);
}

}  // namespace
