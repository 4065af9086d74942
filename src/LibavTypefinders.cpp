// Removes libav's typefinders from the registry unless the user ranks
// features through GST_PLUGIN_FEATURE_RANK.
#include "LibavTypefinders.h"

#include <gst/gst.h>

int keepLibavTypefindersOut() {
  if (g_getenv("GST_PLUGIN_FEATURE_RANK") != nullptr) return 0;
  GstRegistry* registry = gst_registry_get();
  // Read from the registry cache: listing them does not load the plug-in.
  GList* features = gst_registry_get_feature_list_by_plugin(registry, "libav");
  int removed = 0;
  for (GList* item = features; item != nullptr; item = item->next) {
    auto* feature = GST_PLUGIN_FEATURE(item->data);
    if (!GST_IS_TYPE_FIND_FACTORY(feature)) continue;
    gst_registry_remove_feature(registry, feature);
    ++removed;
  }
  gst_plugin_feature_list_free(features);
  return removed;
}
