// The per-segment path keeps nothing: thousands of segments encoded in one
// process leave resident memory where it was after the first hundred.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "StreamRecorderTestPeer.h"
#include "TestSupport.h"

using Peer = StreamRecorderTestPeer;
using namespace testsupport;

namespace {

constexpr int kSegments = 2100;
constexpr int kWarmUp = 100;
constexpr long kAllowedGrowth = 1024 * 1024;

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(SegmentMemory, ResidentMemoryStaysFlatOverThousandsOfSegments) {
  TempDir dir;
  WorkingDir cwd(dir.path());
  Peer::Recorder recorder;
  {
    OutputCapture quiet;
    recorder = Peer::sized(1);
  }
  // A stream of noise cut into blocks that do not divide the segment, so
  // every segment completes in the middle of a block and carries a remainder.
  const std::vector<unsigned char> stream =
      toBytes(testSamples(3 * kOneSecondSegmentSamples + 977, 7));
  const size_t block = 6006;

  long baseline = 0, highest = 0, last = 0;
  int segments = 0, checked = 0, wrong = 0;
  size_t offset = 0;
  std::vector<unsigned char> piece;
  OutputCapture capture;
  while (segments < kSegments) {
    piece.assign(stream.begin() + offset, stream.begin() + std::min(offset + block, stream.size()));
    offset = offset + block >= stream.size() ? 0 : offset + block;
    uint32_t before = Peer::nBytes(*recorder);
    if (Peer::addToBuffer(*recorder, piece) >= static_cast<int>(before)) continue;
    ++segments;
    // Every hundredth segment is decoded before it goes, so this stays a
    // test of real encodes.
    for (const auto& file : segmentFiles(dir.path())) {
      if (segments % 100 == 0) {
        FlacContents contents = decodeFlac(file);
        ++checked;
        if (!contents.decoded || contents.samples.size() != kOneSecondSegmentSamples) ++wrong;
      }
      fs::remove(file);
    }
    last = residentBytes();
    if (segments == kWarmUp) baseline = last;
    if (segments >= kWarmUp && last > highest) highest = last;
  }
  capture.stop();

  EXPECT_EQ(static_cast<size_t>(kSegments), occurrences(capture.err(), "encoding: succeeded\n"));
  EXPECT_EQ(std::string::npos, capture.err().find("FAILED"));
  EXPECT_EQ(kSegments / 100, checked);
  EXPECT_EQ(0, wrong);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  std::cout << "resident after " << kWarmUp << " segments: " << baseline / 1024 << " KiB, highest "
            << highest / 1024 << " KiB, after " << kSegments << ": " << last / 1024 << " KiB\n";
  RecordProperty("rss_baseline_kib", std::to_string(baseline / 1024));
  RecordProperty("rss_highest_kib", std::to_string(highest / 1024));
  EXPECT_LE(highest - baseline, kAllowedGrowth);
}

}  // namespace
