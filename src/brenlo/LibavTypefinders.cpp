// Stand-ins for libav's typefinders that call them only for streams that
// GStreamer's own typefinders are not sure of.
#include "LibavTypefinders.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr char kLibav[] = "libav";
// What GStreamer's own typefinders must say for libav's not to be asked.
constexpr guint kKnown = GST_TYPE_FIND_LIKELY;

// A typefind run over the caller's data that only notes the best probability.
struct Probe {
  GstTypeFind* outer;
  guint best;
};

const guint8* probePeek(gpointer data, gint64 offset, guint size) {
  return gst_type_find_peek(static_cast<Probe*>(data)->outer, offset, size);
}

void probeSuggest(gpointer data, guint probability, GstCaps* /*caps*/) {
  auto* probe = static_cast<Probe*>(data);
  probe->best = std::max(probe->best, probability);
}

guint64 probeLength(gpointer data) {
  return gst_type_find_get_length(static_cast<Probe*>(data)->outer);
}

// A typefinder of GStreamer's own: from a plug-in other than libav. The
// stand-ins belong to no plug-in.
bool isOwnTypefinder(GstPluginFeature* feature) {
  GstPlugin* plugin = gst_plugin_feature_get_plugin(feature);
  if (plugin == nullptr) return false;
  bool own = std::strcmp(gst_plugin_get_name(plugin), kLibav) != 0;
  gst_object_unref(plugin);
  return own;
}

bool ownTypefindersKnow(GstTypeFind* find) {
  Probe probe{find, GST_TYPE_FIND_NONE};
  GstTypeFind inner{};
  inner.peek = probePeek;
  inner.suggest = probeSuggest;
  inner.data = &probe;
  inner.get_length = probeLength;
  GList* all = gst_type_find_factory_get_list();
  for (GList* item = all; item != nullptr && probe.best < kKnown; item = item->next) {
    if (isOwnTypefinder(GST_PLUGIN_FEATURE(item->data))) {
      gst_type_find_factory_call_function(GST_TYPE_FIND_FACTORY(item->data), &inner);
    }
  }
  gst_plugin_feature_list_free(all);
  return probe.best >= kKnown;
}

// Calling libav's typefinder loads libav, which registers its typefinders
// again under the same names: from then on they replace the stand-ins.
void standIn(GstTypeFind* find, gpointer libavTypefinder) {
  if (ownTypefindersKnow(find)) return;
  gst_type_find_factory_call_function(GST_TYPE_FIND_FACTORY(libavTypefinder), find);
}

void registerStandIn(GstTypeFindFactory* libavTypefinder) {
  const gchar* const* extensions = gst_type_find_factory_get_extensions(libavTypefinder);
  gchar* joined =
      extensions != nullptr ? g_strjoinv(",", const_cast<gchar**>(extensions)) : nullptr;
  gst_type_find_register(/*plugin=*/nullptr, GST_OBJECT_NAME(libavTypefinder),
                         gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(libavTypefinder)), standIn,
                         joined, gst_type_find_factory_get_caps(libavTypefinder),
                         gst_object_ref(libavTypefinder), gst_object_unref);
  g_free(joined);
}

// Once libav is loaded its typefinders call their own functions directly.
bool libavLoaded(GstRegistry* registry) {
  GstPlugin* plugin = gst_registry_find_plugin(registry, kLibav);
  if (plugin == nullptr) return false;
  bool loaded = gst_plugin_is_loaded(plugin);
  gst_object_unref(plugin);
  return loaded;
}

}  // namespace

int standInForLibavTypefinders() {
  if (g_getenv("GST_PLUGIN_FEATURE_RANK") != nullptr) return 0;
  GstRegistry* registry = gst_registry_get();
  if (libavLoaded(registry)) return 0;
  // Read from the registry cache: listing them does not load the plug-in.
  GList* features = gst_registry_get_feature_list_by_plugin(registry, kLibav);
  int replaced = 0;
  for (GList* item = features; item != nullptr; item = item->next) {
    auto* feature = GST_PLUGIN_FEATURE(item->data);
    // A stand-in stands for itself no more: it belongs to no plug-in.
    if (!GST_IS_TYPE_FIND_FACTORY(feature)) continue;
    registerStandIn(GST_TYPE_FIND_FACTORY(feature));
    ++replaced;
  }
  gst_plugin_feature_list_free(features);
  return replaced;
}
