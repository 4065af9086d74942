// A reconnect stops the pipeline, which flushes its queues: it must wait
// until the audio the ended connection delivered has all been handed off,
// however long an encode holds the handoff and however slowly the rest comes
// out of the decoder. The recorder runs in this process, so that the test
// can hold the streaming thread after a segment, inside the handoff as the
// encode of an hourly segment does, or slow the audio before queue0.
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

// Where the test holds the audio once the first segment is written.
enum class Where {
  afterTheHandoff,   // after each segment, in a second handoff handler
  insideTheHandoff,  // once, inside the recorder's own handoff, write gate held
  beforeQueue0,      // every block of the ended connection, entering the converter
};

struct Hold {
  const char* name;
  Where where;
  int millis;
};

void PrintTo(const Hold& c, std::ostream* os) {
  *os << c.name;
}

struct SlowHandoff {
  StreamRecorder* recorder;
  Hold hold;
  uint32_t lastFill = 0;
  std::atomic<bool> failed{false};
  std::atomic<bool> trickling{false};
};

// The source fails, as a connection reset does, while the rest of what it
// delivered still waits in the queues.
void failTheSource(SlowHandoff& slow) {
  if (slow.failed.exchange(true)) return;
  GstElement* source = StreamRecorderTestPeer::source(*slow.recorder);
  GError* error =
      g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "Connection reset by peer");
  gst_element_post_message(source, gst_message_new_error(GST_OBJECT(source), error, nullptr));
  g_error_free(error);
  slow.trickling = slow.hold.where == Where::beforeQueue0;
}

// Runs after the recorder's handler: when that one just wrote a segment,
// the thread is held a while longer before it takes the next block.
void holdAfterSegment(GstElement*, GstBuffer*, gpointer data) {
  auto* slow = static_cast<SlowHandoff*>(data);
  uint32_t fill = StreamRecorderTestPeer::nBytes(*slow->recorder);
  if (fill < slow->lastFill) {
    failTheSource(*slow);
    if (slow->hold.where == Where::afterTheHandoff) {
      std::this_thread::sleep_for(std::chrono::milliseconds(slow->hold.millis));
    }
  }
  slow->lastFill = fill;
}

// Once the source has failed, each block of that connection reaches the
// converter late, as from a decoder that still works through what the
// connection brought; queue0 runs empty between them.
GstPadProbeReturn trickleUntilTheEnd(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* slow = static_cast<SlowHandoff*>(data);
  if (!slow->trickling) return GST_PAD_PROBE_OK;
  if (GST_IS_EVENT(info->data) && GST_EVENT_TYPE(GST_EVENT(info->data)) == GST_EVENT_EOS) {
    slow->trickling = false;
  } else if (GST_IS_BUFFER(info->data)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(slow->hold.millis));
  }
  return GST_PAD_PROBE_OK;
}

void holdTheAudio(StreamRecorder& recorder, SlowHandoff& slow) {
  g_signal_connect(StreamRecorderTestPeer::identity(recorder), "handoff",
                   G_CALLBACK(holdAfterSegment), &slow);
  if (slow.hold.where == Where::insideTheHandoff) {
    StreamRecorderTestPeer::onSegmentWritten(recorder, [&slow] {
      if (slow.failed) return;
      failTheSource(slow);
      std::this_thread::sleep_for(std::chrono::milliseconds(slow.hold.millis));
    });
  }
  if (slow.hold.where == Where::beforeQueue0) {
    GstPad* pad = gst_element_get_static_pad(StreamRecorderTestPeer::converter(recorder), "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, trickleUntilTheEnd, &slow, nullptr);
    gst_object_unref(pad);
  }
}

gboolean quitWhenSegments(gpointer data) {
  auto* wait = static_cast<std::pair<GMainLoop*, const fs::path*>*>(data);
  if (segmentFiles(*wait->second).size() >= 5) g_main_loop_quit(wait->first);
  return G_SOURCE_CONTINUE;
}

class Drain : public ::testing::TestWithParam<Hold> {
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
  SlowHandoff slow{recorder.get(), GetParam()};
  holdTheAudio(*recorder, slow);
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

// After the handoff: held for less, and for more, than half a second (the
// quiet taken for a drained queue), and for longer than the wait before the
// reconnect. Inside it: longer than a full queue0 may stand still (3 s)
// and the wait before the reconnect after it.
// Before queue0: blocks a tenth of a second apart, the queue empty between.
INSTANTIATE_TEST_SUITE_P(
    Held, Drain,
    ::testing::Values(Hold{"after_each_segment_200_ms", Where::afterTheHandoff, 200},
                      Hold{"after_each_segment_700_ms", Where::afterTheHandoff, 700},
                      Hold{"after_each_segment_2000_ms", Where::afterTheHandoff, 2000},
                      Hold{"inside_the_handoff_6000_ms", Where::insideTheHandoff, 6000},
                      Hold{"before_queue0_100_ms_a_block", Where::beforeQueue0, 100}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
