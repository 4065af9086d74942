// A step of the system clock is noted in the timeline, never taken for air
// time: a segment's times use the clock as it was when the segment began,
// the line of the segment during which (or just before which) the clock
// stepped says by how much, and the next segment follows the new clock.
// The clock is really stepped: each test runs again in a child process
// under libfaketime, whose offset the test changes while it runs.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "AirTimeline.h"
#include "LocalHttpServer.h"
#include "TestSupport.h"
#include "Timeline.h"

using namespace testsupport;
using std::chrono::milliseconds;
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

// The environment that runs a program under libfaketime, its clock offset
// read from `clock` at each call; the monotonic clock is left alone.
std::vector<std::string> steppableClock(const fs::path& clock) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The preloaded library comes before the sanitizer's runtime.
  std::string asanOptions = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  return {std::string("LD_PRELOAD=") + kFakeTime, std::string(kClockFile) + "=" + clock.string(),
          "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=" + asanOptions};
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
  Process child(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + currentTestName()},
      dir.path(), steppableClock(clock));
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

// How far the air times of two lines that follow each other on one
// connection may be apart, besides the first one's length: the estimate's
// own wander.
constexpr int64_t kFollowMillis = 100;

// Waits until the timeline in `dir` has `count` lines.
bool waitForLines(const fs::path& dir, size_t count, Process& brenlo) {
  auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (timelineOf(dir).size() < count) {
    if (!brenlo.running() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// brenlo records a live stream in 1-s segments while its clock steps ahead
// by ten minutes: the recording goes on unbroken, one line notes the step,
// and the air times jump by it once, beside that line.
TEST(ClockStepWhileRecording, IsNotedOnceAndTheAudioGoesOnUnbroken) {
  ASSERT_TRUE(fs::exists(kFakeTime)) << "scripts/setup installs libfaketime";
  const std::vector<int16_t> samples = testSamples(40 * kSegment, 97);
  const std::string wav = liveWav(samples);
  LocalHttpServer server(
      [&](LocalHttpServer::Connection& c, const std::string&) { serveWavInRealTime(c, wav); });
  TempDir work;
  fs::path clock = work.path() / "clock";
  setClockOffset(clock, 0);
  TempDir out;
  Process brenlo({brenloBinary(), server.url("/live.wav"), "1"}, out.path(), steppableClock(clock));
  ASSERT_TRUE(waitForLines(out.path(), 3, brenlo)) << brenlo.out() << brenlo.err();
  size_t before = timelineOf(out.path()).size();
  setClockOffset(clock, kStepSeconds);
  ASSERT_TRUE(waitForLines(out.path(), before + 4, brenlo)) << brenlo.out() << brenlo.err();
  brenlo.stop();
  ASSERT_TRUE(brenlo.exited());
  EXPECT_EQ(-SIGTERM, brenlo.status()) << brenlo.err();  // ended by the signal, after its tail
  EXPECT_EQ(std::string::npos, brenlo.out().find("reconnecting")) << brenlo.out();

  std::vector<TimelineRecord> lines = timelineOf(out.path());
  std::vector<size_t> noted;
  std::vector<size_t> jumps;  // i: the jump is between lines i and i + 1
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].clockStepMillis) {
      noted.push_back(i);
      EXPECT_NEAR(kStepSeconds * 1000, *lines[i].clockStepMillis, 50);
    }
    if (i + 1 == lines.size()) break;
    int64_t gap = lines[i + 1].airMillis - lines[i].airMillis -
                  static_cast<int64_t>(lines[i].samples * 1000 / 44100);
    if (std::llabs(gap - kStepSeconds * 1000) <= kFollowMillis) {
      jumps.push_back(i);
    } else {
      EXPECT_LE(std::llabs(gap), kFollowMillis)
          << lines[i].segment << " to " << lines[i + 1].segment;
    }
  }
  ASSERT_EQ(1u, noted.size());
  ASSERT_EQ(1u, jumps.size());
  EXPECT_TRUE(jumps[0] == noted[0] || jumps[0] + 1 == noted[0])
      << "line " << noted[0] << " notes the step, the jump follows line " << jumps[0];
  std::vector<int16_t> recorded = joinedSegments(out.path());
  ASSERT_LE(recorded.size(), samples.size());
  EXPECT_TRUE(recorded == std::vector<int16_t>(samples.begin(), samples.begin() + recorded.size()));
}

}  // namespace
