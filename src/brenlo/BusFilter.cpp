// Which bus messages reach the recorder's bus watch, and the sync handler
// that drops the others where they are posted.
#include "BusFilter.h"

namespace {

GstBusSyncReply passWantedOnly(GstBus* /*bus*/, GstMessage* message, gpointer /*data*/) {
  if (busWatchWants(message)) return GST_BUS_PASS;
  // A handler that drops a message owns it.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

bool busWatchWants(GstMessage* message) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING:
      return true;
    case GST_MESSAGE_ELEMENT:
      // What gst_is_missing_plugin_message checks, and the HTTP source's
      // response (its status and content type name a failure's cause).
      return gst_message_has_name(message, "missing-plugin") ||
             gst_message_has_name(message, "http-headers");
    default:
      return false;
  }
}

void filterBusForWatch(GstBus* bus) {
  gst_bus_set_sync_handler(bus, passWantedOnly, /*user_data=*/nullptr, /*notify=*/nullptr);
}
