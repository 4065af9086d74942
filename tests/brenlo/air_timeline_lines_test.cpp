// AirTimeline's lines in order, without a pipeline: a segment held in memory
// (its folder refused it) across a reconnect gets its line once it is
// published, and so does every segment after it.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "AirTimeline.h"
#include "TestSupport.h"
#include "Timeline.h"

using namespace testsupport;

namespace {

constexpr uint64_t kSegment = 44100;

// The timeline writes into the working directory, as brenlo runs in its
// station folder.
class InFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(previous_, sizeof previous_));
    ASSERT_EQ(0, chdir(folder_.path().c_str()));
  }
  void TearDown() override { ASSERT_EQ(0, chdir(previous_)); }

  // One connection's segment of audio, arrived in real time's place at once.
  void fill(AirTimeline& air) {
    air.blockArrives();
    air.segmentStarts();
    air.envelope().block(kSegment, g_get_monotonic_time());
    air.handed(kSegment);
  }

  TempDir folder_;
  char previous_[4096] = {};
};

TEST_F(InFolder, ASegmentHeldAcrossAReconnectGetsItsLineAndSoDoTheNext) {
  AirTimeline air;
  air.useClock(AirClock::air);
  air.nextConnection(JoinCause::start, /*compareBytes=*/true);
  fill(air);
  air.segmentHeld(kSegment);  // the folder refused it
  air.nextConnection(JoinCause::reconnect, /*compareBytes=*/true);
  fill(air);
  air.segmentHeld(kSegment);
  // The folder takes them again, in order.
  air.heldPublished("1798750000.flac");
  air.heldPublished("1798750001.flac");
  air.writeAllLines();
  EXPECT_FALSE(air.linesWaiting());

  std::vector<TimelineRecord> lines =
      readTimelineFile((folder_.path() / timelineFileName(1798750000)).string());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("1798750000.flac", lines[0].segment);
  EXPECT_EQ("1798750001.flac", lines[1].segment);
  ASSERT_EQ(1u, lines[1].joins.size());
  EXPECT_EQ(JoinCause::reconnect, lines[1].joins[0].cause);
}

}  // namespace
