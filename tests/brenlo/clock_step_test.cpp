// A step of the system clock is noted in the timeline, never taken for air
// time: a segment's times use the clock as it was when the segment began,
// the line of the segment during which (or just before which) the clock
// stepped says by how much, and the next segment follows the new clock.
// The clock is really stepped: each test runs again in a child process
// under libfaketime, whose offset the test changes while it runs.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "AirTimeline.h"
#include "TestSupport.h"
#include "Timeline.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

constexpr uint64_t kSegment = 44100;
constexpr int64_t kStepSeconds = 600;
// How near a line's air time is to the clock read before its audio came: a
// second of audio that arrives at once was on air before it (2 s before,
// here). Far less than the step.
constexpr int64_t kNearMillis = 3000;
const char kFakeTime[] = BRENLO_FAKETIME;
const char kClockFile[] = "FAKETIME_TIMESTAMP_FILE";

// Sets the offset the child's clock runs at, read again at each call.
void setClockOffset(const fs::path& file, double seconds) {
  fs::path next = file.string() + ".next";
  std::ofstream(next) << (seconds >= 0 ? "+" : "") << seconds << "\n";
  fs::rename(next, file);
}

std::string currentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// True in the child, which runs under the faked clock; in the test itself,
// runs the child and expects it to pass.
bool underSteppableClock() {
  if (std::getenv(kClockFile) != nullptr) return true;
  if (!fs::exists(kFakeTime)) {
    ADD_FAILURE() << kFakeTime << " is missing: scripts/setup installs libfaketime";
    return false;
  }
  TempDir dir;
  fs::path clock = dir.path() / "clock";
  setClockOffset(clock, 0);
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The preloaded library comes before the sanitizer's runtime.
  std::string asanOptions = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  Process child(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + currentTestName()},
      dir.path(),
      {std::string("LD_PRELOAD=") + kFakeTime, std::string(kClockFile) + "=" + clock.string(),
       "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=" + asanOptions});
  EXPECT_TRUE(child.waitExit(seconds(60)));
  EXPECT_EQ(0, child.status()) << child.out() << child.err();
  return false;
}

class ClockStep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(previous_, sizeof previous_));
    ASSERT_EQ(0, chdir(folder_.path().c_str()));
    air_.useClock(AirClock::air);
    air_.nextConnection(JoinCause::start, /*compareBytes=*/true);
  }
  void TearDown() override { ASSERT_EQ(0, chdir(previous_)); }

  void step(double seconds) { setClockOffset(std::getenv(kClockFile), seconds); }
  // One second of audio, arrived in real time's place at once.
  void fill() {
    air_.blockArrives();
    air_.segmentStarts();
    air_.envelope().block(kSegment, g_get_monotonic_time());
    air_.handed(kSegment);
  }
  void publish(int64_t second) {
    air_.segmentPublished(std::to_string(second) + ".flac", kSegment);
  }
  std::vector<TimelineRecord> lines(int64_t second) {
    air_.writeAllLines();
    return readTimelineFile((folder_.path() / timelineFileName(second)).string());
  }
  static int64_t nowMillis() { return g_get_real_time() / 1000; }

  TempDir folder_;
  char previous_[4096] = {};
  AirTimeline air_;
};

TEST_F(ClockStep, InsideASegmentIsNotedAndItsTimesKeepTheClockItBeganWith) {
  if (!underSteppableClock()) return;
  int64_t before = nowMillis();
  fill();
  step(kStepSeconds);
  publish(1798750000);
  fill();
  publish(1798750001);
  std::vector<TimelineRecord> got = lines(1798750000);
  ASSERT_EQ(2u, got.size());
  ASSERT_TRUE(got[0].clockStepMillis.has_value());
  EXPECT_NEAR(kStepSeconds * 1000, *got[0].clockStepMillis, 50);
  EXPECT_NEAR(before, got[0].airMillis, kNearMillis);
  EXPECT_FALSE(got[1].clockStepMillis.has_value());
  EXPECT_NEAR(before + kStepSeconds * 1000, got[1].airMillis, kNearMillis);
}

TEST_F(ClockStep, BetweenSegmentsIsNotedOnTheNextWhichFollowsTheNewClock) {
  if (!underSteppableClock()) return;
  int64_t before = nowMillis();
  fill();
  publish(1798750000);
  step(-kStepSeconds);
  fill();
  publish(1798750001);
  std::vector<TimelineRecord> got = lines(1798750000);
  ASSERT_EQ(2u, got.size());
  EXPECT_FALSE(got[0].clockStepMillis.has_value());
  EXPECT_NEAR(before, got[0].airMillis, kNearMillis);
  ASSERT_TRUE(got[1].clockStepMillis.has_value());
  EXPECT_NEAR(-kStepSeconds * 1000, *got[1].clockStepMillis, 50);
  EXPECT_NEAR(before - kStepSeconds * 1000, got[1].airMillis, kNearMillis);
}

// A small setting of the clock, like NTP's slewing, stays below the note's
// threshold: no note.
TEST_F(ClockStep, OfLessThanHalfASecondIsNotNoted) {
  if (!underSteppableClock()) return;
  fill();
  publish(1798750000);
  setClockOffset(std::getenv(kClockFile), 0.3);
  fill();
  publish(1798750001);
  std::vector<TimelineRecord> got = lines(1798750000);
  ASSERT_EQ(2u, got.size());
  EXPECT_FALSE(got[0].clockStepMillis.has_value());
  EXPECT_FALSE(got[1].clockStepMillis.has_value());
}

}  // namespace
