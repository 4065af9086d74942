// The bus filter on real pipelines: which messages reach a bus watch, that
// every dropped message is freed where it was posted, and that the
// recorder's own pipeline carries the filter.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BusFilter.h"
#include "StreamRecorderTestPeer.h"
#include "TestSupport.h"

using Peer = StreamRecorderTestPeer;
using namespace testsupport;

namespace {

// A message's type, with the structure name for element messages.
std::string describe(GstMessage* message) {
  std::string name = GST_MESSAGE_TYPE_NAME(message);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) {
    name += std::string(" ") + gst_structure_get_name(gst_message_get_structure(message));
  }
  return name;
}

// A pipeline with the filter on its bus and a watch on the default main
// context that notes every message it gets, until the watch's source goes.
class FilteredBus : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new("filtered");
    bus_ = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    filterBusForWatch(bus_);
    gst_bus_add_watch(bus_, note, this);
  }
  void TearDown() override {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_bus_remove_watch(bus_);
    gst_object_unref(bus_);
    gst_object_unref(pipeline_);
  }

  static gboolean note(GstBus* /*bus*/, GstMessage* message, gpointer self) {
    auto* test = static_cast<FilteredBus*>(self);
    test->seen_.push_back(describe(message));
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS ||
        GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      test->ended_ = true;
    }
    return TRUE;
  }

  // Runs the default context until nothing is pending.
  void dispatchPending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Runs the pipeline until the watch sees an end or an error, at most 20 s.
  void playToEnd() {
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
    while (!ended_ && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    ASSERT_TRUE(ended_) << "no end of stream or error within 20 s";
  }

  GstElement* pipeline_ = nullptr;
  GstBus* bus_ = nullptr;
  std::vector<std::string> seen_;
  bool ended_ = false;
};

// ---- one message of each kind -----------------------------------------------

struct Case {
  const char* name;
  bool reachesWatch;
  std::function<GstMessage*(GstObject*)> make;
};

GstMessage* elementMessage(GstObject* from, const char* name) {
  return gst_message_new_element(from, gst_structure_new_empty(name));
}

GstMessage* errorMessage(GstObject* from, bool warning) {
  GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "failed");
  GstMessage* message = warning ? gst_message_new_warning(from, error, "debug")
                                : gst_message_new_error(from, error, "debug");
  g_error_free(error);
  return message;
}

const Case kCases[] = {
    {"Eos", true, [](GstObject* o) { return gst_message_new_eos(o); }},
    {"Error", true, [](GstObject* o) { return errorMessage(o, false); }},
    {"Warning", true, [](GstObject* o) { return errorMessage(o, true); }},
    {"MissingPlugin", true, [](GstObject* o) { return elementMessage(o, "missing-plugin"); }},
    {"HttpHeaders", true, [](GstObject* o) { return elementMessage(o, "http-headers"); }},
    {"OtherElement", false, [](GstObject* o) { return elementMessage(o, "level"); }},
    {"Buffering", false, [](GstObject* o) { return gst_message_new_buffering(o, 40); }},
    {"Tag", false,
     [](GstObject* o) {
       return gst_message_new_tag(o, gst_tag_list_new(GST_TAG_TITLE, "title", nullptr));
     }},
    {"Qos", false,
     [](GstObject* o) { return gst_message_new_qos(o, FALSE, 0, 0, 0, GST_SECOND / 100); }},
    {"StreamStatus", false,
     [](GstObject* o) {
       return gst_message_new_stream_status(o, GST_STREAM_STATUS_TYPE_ENTER, GST_ELEMENT(o));
     }},
    {"Latency", false, [](GstObject* o) { return gst_message_new_latency(o); }},
    {"StateChanged", false,
     [](GstObject* o) {
       return gst_message_new_state_changed(o, GST_STATE_NULL, GST_STATE_READY,
                                            GST_STATE_VOID_PENDING);
     }},
    {"AsyncDone", false, [](GstObject* o) { return gst_message_new_async_done(o, 0); }},
    {"DurationChanged", false, [](GstObject* o) { return gst_message_new_duration_changed(o); }},
    {"StreamStart", false, [](GstObject* o) { return gst_message_new_stream_start(o); }},
};

class OneMessage : public FilteredBus, public ::testing::WithParamInterface<Case> {};

void noteFreed(gpointer freed, GstMiniObject* /*message*/) {
  *static_cast<bool*>(freed) = true;
}

// A wanted message waits for the watch and is freed after it; any other is
// freed inside gst_bus_post, before the main loop could wake for it.
TEST_P(OneMessage, ReachesTheWatchOnlyWhenWanted) {
  const Case& c = GetParam();
  GstMessage* message = c.make(GST_OBJECT(pipeline_));
  ASSERT_NE(nullptr, message);
  EXPECT_EQ(c.reachesWatch, busWatchWants(message));
  bool freed = false;
  gst_mini_object_weak_ref(GST_MINI_OBJECT(message), noteFreed, &freed);
  std::string name = describe(message);

  EXPECT_TRUE(gst_bus_post(bus_, message));
  EXPECT_EQ(!c.reachesWatch, freed) << "right after posting";
  EXPECT_EQ(c.reachesWatch, gst_bus_have_pending(bus_));

  dispatchPending();
  EXPECT_TRUE(freed) << "after the watch ran";
  std::vector<std::string> expected;
  if (c.reachesWatch) expected.push_back(name);
  EXPECT_EQ(expected, seen_);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OneMessage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// ---- what running pipelines post ------------------------------------------

// A buffering queue posts state changes, stream status, latency, async-done
// and buffering levels as it plays; of all these the watch sees the end only.
TEST_F(FilteredBus, PlayingPipelineBringsOnlyTheEndToTheWatch) {
  GstElement* inner = gst_parse_bin_from_description(
      "audiotestsrc num-buffers=50 ! queue2 use-buffering=true ! fakesink sync=false",
      /*ghost_unlinked_pads=*/FALSE, nullptr);
  ASSERT_NE(nullptr, inner);
  gst_bin_add(GST_BIN(pipeline_), inner);
  playToEnd();
  dispatchPending();
  EXPECT_EQ(std::vector<std::string>{"eos"}, seen_);
}

// decodebin on a playlist reports the decoder it lacks, then fails: both
// reach the watch, and nothing else does.
TEST_F(FilteredBus, MissingDecoderReportAndErrorReachTheWatch) {
  TempDir dir;
  writeFile(dir.path() / "list.m3u", "#EXTM3U\nhttp://127.0.0.1:9/x.mp3\n");
  std::string description =
      "filesrc location=\"" + (dir.path() / "list.m3u").string() + "\" ! decodebin ! fakesink";
  GstElement* inner = gst_parse_bin_from_description(description.c_str(), FALSE, nullptr);
  ASSERT_NE(nullptr, inner);
  gst_bin_add(GST_BIN(pipeline_), inner);
  playToEnd();
  dispatchPending();
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ("element missing-plugin", seen_.front());
  for (const std::string& name : seen_) {
    EXPECT_TRUE(name == "element missing-plugin" || name == "error") << name;
  }
}

// ---- the recorder's pipeline ------------------------------------------------

TEST(RecorderBus, CarriesTheFilter) {
  gst_init(nullptr, nullptr);
  Peer::Recorder recorder;
  {
    OutputCapture quiet;
    recorder = Peer::assembled(1);
  }
  GstElement* pipeline = Peer::pipeline(*recorder);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  bool freed = false;
  GstMessage* buffering = gst_message_new_buffering(GST_OBJECT(pipeline), 10);
  gst_mini_object_weak_ref(GST_MINI_OBJECT(buffering), noteFreed, &freed);
  gst_bus_post(bus, buffering);
  EXPECT_TRUE(freed);
  EXPECT_FALSE(gst_bus_have_pending(bus));

  gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(pipeline)));
  GstMessage* eos = gst_bus_pop(bus);
  ASSERT_NE(nullptr, eos);
  EXPECT_EQ(GST_MESSAGE_EOS, GST_MESSAGE_TYPE(eos));
  gst_message_unref(eos);
  gst_object_unref(bus);
}

}  // namespace
