/*
 * Answers each question with a fresh GStreamer query and keeps no state between calls.
 */
#include "SourceQueries.h"

#include "GstHandles.h"

bool isNetworkUri(const char* uri) {
  GText protocol(gst_uri_get_protocol(uri));
  // A bare path has no protocol, so it counts as not network.
  return protocol && g_ascii_strcasecmp(protocol.get(), "file") != 0 &&
         gst_uri_protocol_is_supported(GST_URI_SRC, protocol.get());
}

bool hasKnownDuration(GstElement* pipeline) {
  gint64 duration = -1;
  // An answered query can still carry -1 for an unknown length.
  return gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration) && duration > 0;
}

std::string objectName(gpointer object) {
  GText name(gst_object_get_name(GST_OBJECT(object)));
  return name ? name.get() : "";
}

std::string mediaType(GstCaps* caps) {
  // ANY caps also have size 0, with no structure to read.
  if (gst_caps_get_size(caps) == 0) return "";
  return gst_structure_get_name(gst_caps_get_structure(caps, 0));
}

bool formatFits(GstPad* pad, GstPad* sinkpad) {
  Caps current(gst_pad_get_current_caps(pad));
  if (!current) return true;
  Caps accepted(gst_pad_query_caps(sinkpad, /*filter=*/nullptr));
  // A pad fixed at 44100 Hz fails against a sink accepting only 48000.
  return gst_caps_can_intersect(current.get(), accepted.get());
}
