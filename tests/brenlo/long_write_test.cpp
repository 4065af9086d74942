// A segment whose write holds the handoff for seconds (the encode of an
// hourly segment, a slow disk) with the stall watch on, as the program runs
// it: the connection, which delivers all the while, is not taken for
// stalled, and every segment of a live WAV served in real time is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "LocalHttpServer.h"
#include "StreamRecorderTestPeer.h"
#include "TestSupport.h"

using namespace testsupport;
using Peer = StreamRecorderTestPeer;

namespace {

constexpr size_t kSegment = kOneSecondSegmentSamples;
constexpr size_t kSegments = 8;

struct LongWrite {
  const char* name;
  int millis;
};

void PrintTo(const LongWrite& c, std::ostream* os) {
  *os << c.name;
}

gboolean quitWhenWritten(gpointer data) {
  auto* wait = static_cast<std::pair<GMainLoop*, const fs::path*>*>(data);
  if (segmentFiles(*wait->second).size() >= kSegments) g_main_loop_quit(wait->first);
  return G_SOURCE_CONTINUE;
}

class LongWriteWatched : public ::testing::TestWithParam<LongWrite> {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_P(LongWriteWatched, IsNoStallAndEverySegmentIsWritten) {
  const std::vector<int16_t> samples = testSamples(kSegments * kSegment + kSegment / 2, 81);
  const std::string wav = liveWav(samples);
  // A tenth of a second every tenth of a second, then the connection stays
  // open without more.
  LocalHttpServer server(
      [&](LocalHttpServer::Connection& c, const std::string&) { serveWavInRealTime(c, wav); });
  const std::string url = server.url("/live.wav");
  TempDir out;
  WorkingDir here(out.path());
  OutputCapture console;
  auto recorder = Peer::recording(url.c_str(), 1);
  Peer::watchStalls(*recorder);
  std::atomic<bool> held{false};
  const int millis = GetParam().millis;
  Peer::onSegmentWritten(*recorder, [&held, millis] {
    if (!held.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  });
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::pair<GMainLoop*, const fs::path*> wait{loop, &out.path()};
  guint poll = g_timeout_add(50, quitWhenWritten, &wait);
  guint limit = g_timeout_add_seconds(
      40,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_source_remove(poll);
  g_source_remove(limit);
  g_main_loop_unref(loop);
  recorder.reset();
  console.stop();

  EXPECT_TRUE(held);
  EXPECT_EQ(std::string::npos, console.err().find("the connection has stalled")) << console.err();
  EXPECT_EQ(std::string::npos, console.out().find("reconnecting")) << console.out();
  ASSERT_TRUE(wholeSegments(out.path(), kSegments, kSegment)) << console.out() << console.err();
  EXPECT_TRUE(joinedSegments(out.path()) ==
              std::vector<int16_t>(samples.begin(), samples.begin() + kSegments * kSegment));
}

// Shorter and longer than the 3 s without audio that count as a stall.
INSTANTIATE_TEST_SUITE_P(Held, LongWriteWatched,
                         ::testing::Values(LongWrite{"first_write_2_s", 2000},
                                           LongWrite{"first_write_5_s", 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
