// A reconnect stops the pipeline, which flushes its queues: it must wait
// until the audio the ended connection delivered has all been handed off,
// however long the handoff takes after an encode. The recorder runs in this
// process, so that a second handoff handler can hold the streaming thread
// after each segment, as a long encode of an hourly segment does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "LocalHttpServer.h"
#include "StreamRecorderTestPeer.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

constexpr size_t kSegment = kOneSecondSegmentSamples;

struct SlowHandoff {
  StreamRecorder* recorder;
  std::chrono::milliseconds after;
  uint32_t lastFill = 0;
  bool failed = false;
};

// Runs after the recorder's handler: when that one just wrote a segment,
// the thread is held a while longer before it takes the next block. After
// the first segment the source fails, as a connection reset does, while
// the rest of what it delivered still waits in the queues.
void holdAfterSegment(GstElement*, GstBuffer*, gpointer data) {
  auto* slow = static_cast<SlowHandoff*>(data);
  uint32_t fill = StreamRecorderTestPeer::nBytes(*slow->recorder);
  if (fill < slow->lastFill) {
    if (!slow->failed) {
      slow->failed = true;
      GstElement* source = StreamRecorderTestPeer::source(*slow->recorder);
      GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ,
                                          "Connection reset by peer");
      gst_element_post_message(source, gst_message_new_error(GST_OBJECT(source), error, nullptr));
      g_error_free(error);
    }
    std::this_thread::sleep_for(slow->after);
  }
  slow->lastFill = fill;
}

gboolean quitWhenSegments(gpointer data) {
  auto* wait = static_cast<std::pair<GMainLoop*, const fs::path*>*>(data);
  if (segmentFiles(*wait->second).size() >= 5) g_main_loop_quit(wait->first);
  return G_SOURCE_CONTINUE;
}

class Drain : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// The first run fails while more than a second of it still waits behind the
// held handoff; the segment its end falls in must hold it whole, followed by
// the second run.
TEST_P(Drain, EndedConnectionsAudioAllReachesTheSegmentBuffer) {
  const std::vector<int16_t> first = testSamples(kSegment * 26 / 10, 11);
  const std::vector<int16_t> second = testSamples(kSegment * 26 / 10, 12);
  std::atomic<int> served{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    int n = served++;
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: audio/x-wav\r\n\r\n";
    if (n == 0) c.send(head + liveWav(first));
    if (n == 1) c.send(head + liveWav(second));
    if (n > 1) c.send("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string url = server.url("/live.wav");
  TempDir out;
  WorkingDir here(out.path());
  OutputCapture console;

  auto recorder = StreamRecorderTestPeer::recording(url.c_str(), 1);
  SlowHandoff slow{recorder.get(), std::chrono::milliseconds(GetParam())};
  g_signal_connect(StreamRecorderTestPeer::identity(*recorder), "handoff",
                   G_CALLBACK(holdAfterSegment), &slow);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::pair<GMainLoop*, const fs::path*> wait{loop, &out.path()};
  guint poll = g_timeout_add(50, quitWhenSegments, &wait);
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

  std::vector<int16_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(wholeSegments(out.path(), 5, kSegment)) << console.out() << console.err();
  EXPECT_TRUE(joinedSegments(out.path()) ==
              std::vector<int16_t>(both.begin(), both.begin() + 5 * kSegment))
      << console.out();
}

// Held for less, and for more, than half a second (the quiet once taken for
// a drained queue), and for longer than the wait before the reconnect.
INSTANTIATE_TEST_SUITE_P(HeldAfterEachSegment, Drain, ::testing::Values(200, 700, 2000),
                         [](const auto& info) { return std::to_string(info.param) + "_ms"; });

}  // namespace
