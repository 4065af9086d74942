// Ranks mpg123audiodec above avdec_mp3 when both are installed and the user
// has not ranked elements through GST_PLUGIN_FEATURE_RANK.
#include "DecoderPreference.h"

#include <gst/gst.h>

#include <memory>

namespace {

constexpr char kLeaner[] = "mpg123audiodec";
constexpr char kCostlier[] = "avdec_mp3";

struct FeatureDeleter {
  void operator()(GstPluginFeature* feature) const { gst_object_unref(feature); }
};
using Feature = std::unique_ptr<GstPluginFeature, FeatureDeleter>;

// Holds the reference that the lookup returns; empty when the registry has no such feature, and
// the deleter is then not run.
Feature lookUp(const char* name) {
  return Feature(gst_registry_lookup_feature(gst_registry_get(), name));
}

}  // namespace

bool preferLeanerMp3Decoder() {
  if (g_getenv("GST_PLUGIN_FEATURE_RANK") != nullptr) return false;
  Feature leaner = lookUp(kLeaner);
  Feature costlier = lookUp(kCostlier);
  if (!leaner || !costlier) return false;
  // With both at rank 64 this is 65, which mpg123audiodec then gets; a second call finds 65 >= 65
  // and returns false without raising it further.
  guint above = gst_plugin_feature_get_rank(costlier.get()) + 1;
  if (gst_plugin_feature_get_rank(leaner.get()) >= above) return false;
  gst_plugin_feature_set_rank(leaner.get(), above);
  return true;
}
