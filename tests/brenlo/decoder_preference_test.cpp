// The MP3 decoder preference in process, on GStreamer's real registry with
// both decoders installed (gstreamer1.0-plugins-good and gstreamer1.0-libav).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "DecoderPreference.h"

namespace {

// The rank of an installed element; the test fails when it is missing.
guint rankOf(const char* name) {
  GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name);
  EXPECT_NE(nullptr, feature) << name << " is not installed";
  if (feature == nullptr) return 0;
  guint rank = gst_plugin_feature_get_rank(feature);
  gst_object_unref(feature);
  return rank;
}

void setRank(const char* name, guint rank) {
  GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name);
  if (feature == nullptr) return;
  gst_plugin_feature_set_rank(feature, rank);
  gst_object_unref(feature);
}

// Each test starts from the ranks as installed, also when they all run in
// one process.
class DecoderPreference : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("GST_PLUGIN_FEATURE_RANK");
    gst_init(nullptr, nullptr);
    static const guint installed = rankOf("mpg123audiodec");
    installed_ = installed;
  }
  void TearDown() override {
    unsetenv("GST_PLUGIN_FEATURE_RANK");
    setRank("mpg123audiodec", installed_);
  }

  guint installed_ = 0;
};

TEST_F(DecoderPreference, RanksMpg123OneStepAboveLibavOnce) {
  guint libav = rankOf("avdec_mp3");
  // As installed, neither outranks the other and libav's wins by name.
  ASSERT_EQ(libav, rankOf("mpg123audiodec"));

  EXPECT_TRUE(preferLeanerMp3Decoder());
  EXPECT_EQ(libav + 1, rankOf("mpg123audiodec"));
  EXPECT_EQ(libav, rankOf("avdec_mp3"));

  EXPECT_FALSE(preferLeanerMp3Decoder());
  EXPECT_EQ(libav + 1, rankOf("mpg123audiodec"));
}

TEST_F(DecoderPreference, PicksMpg123ForMp3InDecodebin) {
  ASSERT_TRUE(preferLeanerMp3Decoder());
  GstCaps* mp3 = gst_caps_from_string(
      "audio/mpeg, mpegversion=(int)1, layer=(int)3, "
      "rate=(int)44100, channels=(int)1, parsed=(boolean)true");
  GList* decoders =
      gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODER, GST_RANK_MARGINAL);
  GList* fitting = gst_element_factory_list_filter(decoders, mp3, GST_PAD_SINK, FALSE);
  // decodebin's own order: by rank, then by name.
  fitting = g_list_sort(fitting, gst_plugin_feature_rank_compare_func);
  ASSERT_NE(nullptr, fitting);
  EXPECT_STREQ("mpg123audiodec", GST_OBJECT_NAME(fitting->data));
  gst_plugin_feature_list_free(fitting);
  gst_plugin_feature_list_free(decoders);
  gst_caps_unref(mp3);
}

class UserRanks : public DecoderPreference, public ::testing::WithParamInterface<const char*> {};

// Whatever the variable holds, even nothing, it is the user's decision.
TEST_P(UserRanks, LeaveTheRegistryAlone) {
  guint libav = rankOf("avdec_mp3");
  guint mpg123 = rankOf("mpg123audiodec");
  setenv("GST_PLUGIN_FEATURE_RANK", GetParam(), 1);
  EXPECT_FALSE(preferLeanerMp3Decoder());
  EXPECT_EQ(libav, rankOf("avdec_mp3"));
  EXPECT_EQ(mpg123, rankOf("mpg123audiodec"));
}

INSTANTIATE_TEST_SUITE_P(Settings, UserRanks, ::testing::Values("avdec_mp3:MAX", ""),
                         [](const auto& info) {
                           return std::string(*info.param ? "avdec_mp3_max" : "empty");
                         });

}  // namespace
