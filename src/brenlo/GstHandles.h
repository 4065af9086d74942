// Owning handles for what GLib and GStreamer hand over: each releases its
// object with the call that object needs, when it goes out of scope.
#ifndef BRENLO_GST_HANDLES_H
#define BRENLO_GST_HANDLES_H

#include <gst/gst.h>

#include <memory>

struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
struct CapsDeleter {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct DateTimeDeleter {
  void operator()(GstDateTime* when) const { gst_date_time_unref(when); }
};
struct GDateTimeDeleter {
  void operator()(GDateTime* when) const { g_date_time_unref(when); }
};
struct ObjectDeleter {
  void operator()(gpointer object) const { gst_object_unref(object); }
};

using GText = std::unique_ptr<gchar, GFreeDeleter>;
using Caps = std::unique_ptr<GstCaps, CapsDeleter>;
using DateTime = std::unique_ptr<GstDateTime, DateTimeDeleter>;
using GDateTimeHandle = std::unique_ptr<GDateTime, GDateTimeDeleter>;
using Pad = std::unique_ptr<GstPad, ObjectDeleter>;
using Bus = std::unique_ptr<GstBus, ObjectDeleter>;

#endif
