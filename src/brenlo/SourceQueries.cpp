/*
 * Asks GStreamer afresh on every call and keeps nothing between calls, so an answer holds only for
 * the moment it was given. The callers keep ownership of the elements, pads and caps they pass in.
 */
#include "SourceQueries.h"

#include <cstring>

#include "GstHandles.h"

bool isNetworkUri(const char* uri) {
  // Text without a scheme, such as a plain path, yields no protocol and so is not a network URI.
  GText protocol(gst_uri_get_protocol(uri));
  return protocol && g_ascii_strcasecmp(protocol.get(), "file") != 0 &&
         gst_uri_protocol_is_supported(GST_URI_SRC, protocol.get());
}

gint64 announcedDuration(GstElement* pipeline) {
  gint64 duration = -1;
  if (!gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration) || duration <= 0) return -1;
  return duration / 1000;
}

bool receivedAllAnnounced(gint64 receivedMicros, gint64 announcedMicros) {
  // One second plus 2%: for an announced 3600 s the slack is 73 s, so 3527 s received is enough.
  // An unknown length of -1 passes with any amount received.
  gint64 slack = G_USEC_PER_SEC + announcedMicros / 50;
  return receivedMicros + slack >= announcedMicros;
}

namespace {

gint isAdaptive(gconstpointer item, gconstpointer /*unused*/) {
  GstElement* element = GST_ELEMENT(g_value_get_object(static_cast<const GValue*>(item)));
  GstElementFactory* factory = gst_element_get_factory(element);
  const gchar* klass =
      factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  // The iterator's search takes 0 as a match and stops there.
  return klass && std::strstr(klass, "Adaptive") ? 0 : 1;
}

}  // namespace

bool hasAdaptiveDemuxer(GstElement* bin) {
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue found = G_VALUE_INIT;
  bool adaptive = gst_iterator_find_custom(elements, isAdaptive, &found, nullptr);
  // Only a match leaves a reference to the element in `found`.
  if (adaptive) g_value_unset(&found);
  gst_iterator_free(elements);
  return adaptive;
}

void endTheSource(GstElement* bin) {
  GstElement* source = nullptr;
  g_object_get(bin, "source", &source, nullptr);
  if (source == nullptr) return;
  // The event's ownership passes to the call; the source's reference from g_object_get is dropped
  // below.
  gst_element_send_event(source, gst_event_new_eos());
  gst_object_unref(source);
}

guint queuedBuffers(GstElement* queue) {
  guint buffers = 0;
  g_object_get(queue, "current-level-buffers", &buffers, nullptr);
  return buffers;
}

int streamRate(GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return 0;
  int rate = 0;
  // A rate given as a range or a list is no int, so it leaves 0.
  gst_structure_get_int(gst_caps_get_structure(caps, 0), "rate", &rate);
  return rate;
}

std::string objectName(gpointer object) {
  GText name(gst_object_get_name(GST_OBJECT(object)));
  return name ? name.get() : "";
}

std::string mediaType(GstCaps* caps) {
  if (gst_caps_get_size(caps) == 0) return "";
  return gst_structure_get_name(gst_caps_get_structure(caps, 0));
}

bool formatFits(GstPad* pad, GstPad* sinkpad) {
  Caps current(gst_pad_get_current_caps(pad));
  if (!current) return true;
  Caps accepted(gst_pad_query_caps(sinkpad, /*filter=*/nullptr));
  return gst_caps_can_intersect(current.get(), accepted.get());
}
