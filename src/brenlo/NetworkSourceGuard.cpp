#include "NetworkSourceGuard.h"

#include "FailureReport.h"
#include "GstHandles.h"
#include "SourceQueries.h"

namespace {

bool isHttp(const char* uri) {
  return gst_uri_has_protocol(uri, "http") || gst_uri_has_protocol(uri, "https");
}

// Runs on the thread that adds the element, before anything sets it going:
// a refused source is locked in its state, so it never opens its URI, and
// the error goes straight to the bus, past the demuxer, which would
// otherwise take it for a failed download and try again.
void sourceAdded(GstBin* pipeline, GstBin* /*bin*/, GstElement* element, gpointer recordedUri) {
  if (!GST_IS_URI_HANDLER(element) ||
      gst_uri_handler_get_uri_type(GST_URI_HANDLER(element)) != GST_URI_SRC) {
    return;
  }
  GText uri(gst_uri_handler_get_uri(GST_URI_HANDLER(element)));
  if (!uri || mayFollow(static_cast<const char*>(recordedUri), uri.get())) return;
  gst_element_set_locked_state(element, TRUE);
  GError* error = g_error_new(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_AUTHORIZED, "%s",
                              refusedUriText(uri.get()).c_str());
  GstMessage* message = gst_message_new_error(GST_OBJECT(element), error, /*debug=*/nullptr);
  g_error_free(error);
  Bus bus(gst_element_get_bus(GST_ELEMENT(pipeline)));
  gst_bus_post(bus.get(), message);
}

}  // namespace

bool mayFollow(const char* recordedUri, const char* uri) {
  return isHttp(uri) || g_strcmp0(uri, recordedUri) == 0;
}

void guardNetworkSources(GstElement* pipeline, const char* recordedUri) {
  if (!isNetworkUri(recordedUri)) return;
  g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(sourceAdded),
                        const_cast<char*>(recordedUri), /*destroy_data=*/nullptr,
                        static_cast<GConnectFlags>(0));
}
