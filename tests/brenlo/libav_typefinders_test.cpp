// The stand-ins for libav's typefinders, in process, on GStreamer's real
// registry with gstreamer1.0-libav installed, and a stream only libav knows
// recorded by the program. Each test runs in a process of its own (CTest),
// so each starts from the registry as installed.
#include <gst/base/gsttypefindhelper.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "LibavTypefinders.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// The typefinders GStreamer would call, by name, with those of `plugin` only.
std::vector<std::string> typefindersOf(const char* plugin) {
  std::vector<std::string> names;
  GList* all = gst_type_find_factory_get_list();
  for (GList* item = all; item != nullptr; item = item->next) {
    auto* feature = GST_PLUGIN_FEATURE(item->data);
    const gchar* from = gst_plugin_feature_get_plugin_name(feature);
    if (from != nullptr && std::string(from) == plugin) {
      names.push_back(GST_OBJECT_NAME(feature));
    }
  }
  gst_plugin_feature_list_free(all);
  return names;
}

bool installed(const char* feature) {
  GstPluginFeature* found = gst_registry_lookup_feature(gst_registry_get(), feature);
  if (found != nullptr) gst_object_unref(found);
  return found != nullptr;
}

bool libavLoaded() {
  GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "libav");
  bool loaded = plugin != nullptr && gst_plugin_is_loaded(plugin);
  if (plugin != nullptr) gst_object_unref(plugin);
  return loaded;
}

// `seconds` of a 440 Hz sine as 16-bit PCM in NUT, a container only libav
// knows, made by ffmpeg at `file`; false when ffmpeg failed.
bool writeNut(const fs::path& file, int seconds) {
  return runTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds),
                  "-c:a", "pcm_s16le", "-f", "nut", file.string()},
                 std::chrono::seconds(30));
}

class LibavTypefinders : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("GST_PLUGIN_FEATURE_RANK");
    gst_init(nullptr, nullptr);
    installed_ = typefindersOf("libav");
    ASSERT_FALSE(installed_.empty()) << "gstreamer1.0-libav is not installed";
  }
  void TearDown() override { unsetenv("GST_PLUGIN_FEATURE_RANK"); }

  std::vector<std::string> installed_;
};

TEST_F(LibavTypefinders, AreStoodInForOnceWithoutLoadingLibav) {
  const std::string name = installed_.front();
  GstPluginFeature* before = gst_registry_lookup_feature(gst_registry_get(), name.c_str());
  ASSERT_NE(nullptr, before);
  EXPECT_EQ(static_cast<int>(installed_.size()), standInForLibavTypefinders());
  EXPECT_TRUE(typefindersOf("libav").empty());
  GstPluginFeature* after = gst_registry_lookup_feature(gst_registry_get(), name.c_str());
  ASSERT_NE(nullptr, after);
  EXPECT_NE(before, after);
  EXPECT_EQ(nullptr, gst_plugin_feature_get_plugin_name(after));
  // The same rank, extensions and caps, so typefinding orders them as before.
  EXPECT_EQ(gst_plugin_feature_get_rank(before), gst_plugin_feature_get_rank(after));
  auto* was = GST_TYPE_FIND_FACTORY(before);
  auto* is = GST_TYPE_FIND_FACTORY(after);
  const gchar* const* wasExtensions = gst_type_find_factory_get_extensions(was);
  const gchar* const* isExtensions = gst_type_find_factory_get_extensions(is);
  ASSERT_EQ(wasExtensions == nullptr, isExtensions == nullptr);
  for (int i = 0; wasExtensions != nullptr && wasExtensions[i] != nullptr; ++i) {
    EXPECT_STREQ(wasExtensions[i], isExtensions[i]);
  }
  GstCaps* wasCaps = gst_type_find_factory_get_caps(was);
  GstCaps* isCaps = gst_type_find_factory_get_caps(is);
  EXPECT_TRUE(wasCaps == isCaps || (wasCaps && isCaps && gst_caps_is_equal(wasCaps, isCaps)));
  gst_object_unref(after);
  gst_object_unref(before);

  EXPECT_FALSE(libavLoaded());
  EXPECT_EQ(0, standInForLibavTypefinders());
  EXPECT_TRUE(installed("avdec_mp3"));
}

// Typefinding MP3 frames in a buffer, as icydemux does for an Icecast
// stream, no longer loads libav: the MP3 typefinder is not certain of frames
// that start part-way in, so without the removal every typefinder is called.
TEST_F(LibavTypefinders, TypefindingMp3DoesNotLoadLibav) {
  standInForLibavTypefinders();
  GstElement* encode = gst_parse_launch(
      "audiotestsrc num-buffers=20 wave=pink-noise ! audio/x-raw,rate=44100,channels=1 ! "
      "lamemp3enc ! appsink name=out sync=false",
      nullptr);
  ASSERT_NE(nullptr, encode);
  GstElement* out = gst_bin_get_by_name(GST_BIN(encode), "out");
  gst_element_set_state(encode, GST_STATE_PLAYING);
  GstBuffer* mp3 = gst_buffer_new();
  for (int i = 0; i < 5; ++i) {
    GstSample* sample = nullptr;
    g_signal_emit_by_name(out, "pull-sample", &sample);
    ASSERT_NE(nullptr, sample);
    mp3 = gst_buffer_append(mp3, gst_buffer_copy(gst_sample_get_buffer(sample)));
    gst_sample_unref(sample);
  }
  gst_element_set_state(encode, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(encode);
  EXPECT_FALSE(libavLoaded()) << "lamemp3enc or appsink loaded it";

  // A listener joins a station part-way through a frame.
  GstBuffer* joined =
      gst_buffer_copy_region(mp3, GST_BUFFER_COPY_MEMORY, 100, gst_buffer_get_size(mp3) - 100);
  GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
  GstCaps* caps = gst_type_find_helper_for_buffer(nullptr, joined, &probability);
  gst_buffer_unref(joined);
  ASSERT_NE(nullptr, caps);
  EXPECT_STREQ("audio/mpeg", gst_structure_get_name(gst_caps_get_structure(caps, 0)));
  EXPECT_LT(probability, GST_TYPE_FIND_MAXIMUM);
  EXPECT_FALSE(libavLoaded());
  gst_caps_unref(caps);
  gst_buffer_unref(mp3);
}

// A stream only libav's typefinders know is still found: the stand-in calls
// libav's, which loads the plug-in, and libav's own typefinders are back.
TEST_F(LibavTypefinders, StreamOnlyLibavKnowsIsStillFound) {
  TempDir dir;
  fs::path nut = dir.path() / "in.nut";
  ASSERT_TRUE(writeNut(nut, 1));
  std::string bytes = readText(nut);
  ASSERT_GT(bytes.size(), 4096u);
  standInForLibavTypefinders();

  GstBuffer* head = gst_buffer_new_memdup(bytes.data(), 4096);
  GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
  GstCaps* caps = gst_type_find_helper_for_buffer(nullptr, head, &probability);
  ASSERT_NE(nullptr, caps);
  EXPECT_STREQ("application/x-gst-av-nut", gst_structure_get_name(gst_caps_get_structure(caps, 0)));
  EXPECT_TRUE(libavLoaded());
  EXPECT_EQ(installed_, typefindersOf("libav"));
  gst_caps_unref(caps);
  gst_buffer_unref(head);
}

// The program records it too, with libav's demuxer.
TEST_F(LibavTypefinders, ProgramRecordsAStreamOnlyLibavKnows) {
  TempDir inputs;
  TempDir out;
  fs::path nut = inputs.path() / "in.nut";
  ASSERT_TRUE(writeNut(nut, 3));
  Process brenlo({brenloBinary(), fileUri(nut), "1"}, out.path());
  ASSERT_TRUE(waitForSegments(brenlo, 2, std::chrono::seconds(30)));
  brenlo.stop();
  EXPECT_TRUE(wholeSegments(out.path(), completedSegments(brenlo), kOneSecondSegmentSamples));
}

class UserRanks : public LibavTypefinders, public ::testing::WithParamInterface<const char*> {};

// Whatever the variable holds, even nothing, the registry is the user's.
TEST_P(UserRanks, LeaveTheTypefindersInPlace) {
  setenv("GST_PLUGIN_FEATURE_RANK", GetParam(), 1);
  EXPECT_EQ(0, standInForLibavTypefinders());
  EXPECT_EQ(installed_, typefindersOf("libav"));
}

INSTANTIATE_TEST_SUITE_P(Settings, UserRanks, ::testing::Values("mpg123audiodec:MAX", ""),
                         [](const auto& info) {
                           return std::string(*info.param ? "mpg123audiodec_max" : "empty");
                         });

}  // namespace
