#include "AirTimelineProbes.h"

#include <optional>
#include <string>

#include "GstHandles.h"

namespace {

GstPadProbeReturn arrival_probe(GstPad* /*pad*/, GstPadProbeInfo* info, void* user_data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  static_cast<AirTimeline*>(user_data)->envelope().block(gst_buffer_get_size(buffer) / 2,
                                                         g_get_monotonic_time());
  return GST_PAD_PROBE_OK;
}

// UTC µs of a date-time tag that names a time to the second; none else.
std::optional<int64_t> utcMicrosOf(const GstTagList* tags) {
  GstDateTime* raw = nullptr;
  if (!gst_tag_list_get_date_time(tags, GST_TAG_DATE_TIME, &raw)) return std::nullopt;
  DateTime when(raw);
  if (!gst_date_time_has_second(when.get())) return std::nullopt;
  GDateTimeHandle utc(gst_date_time_to_g_date_time(when.get()));
  if (!utc) return std::nullopt;
  return g_date_time_to_unix(utc.get()) * 1000000 + g_date_time_get_microsecond(utc.get());
}

// The handoff's side of the timeline, which it shares with the writer of a
// stop's tail through the write gate.
struct HandedOff {
  AirTimeline* air;
  WriteGate* gate;
};

void noteTags(AirTimeline* air, GstTagList* tags) {
  gchar* title = nullptr;
  if (gst_tag_list_get_string(tags, GST_TAG_TITLE, &title)) {
    GText owned(title);
    air->title(owned.get());
  }
  if (!air->hlsSource()) return;
  if (std::optional<int64_t> utc = utcMicrosOf(tags)) air->programTime(*utc);
}

// Titles, and an HLS playlist's EXT-X-PROGRAM-DATE-TIME, which hlsdemux
// passes on as a date-time tag before its fragment's first sample. Only an
// HLS source's: an MP3's ID3 recording date is the same tag, and no air time.
// Once a stop has closed the gate, the segment being filled is the stop's to
// write, and a tag that arrives meanwhile is left out, as its audio is.
GstPadProbeReturn tag_probe(GstPad* /*pad*/, GstPadProbeInfo* info, void* user_data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_TAG) return GST_PAD_PROBE_OK;
  auto* handedOff = static_cast<HandedOff*>(user_data);
  GstTagList* tags = nullptr;
  gst_event_parse_tag(event, &tags);
  if (!handedOff->gate->enter()) return GST_PAD_PROBE_OK;
  noteTags(handedOff->air, tags);
  handedOff->gate->leave();
  return GST_PAD_PROBE_OK;
}

// Runs on the source's thread: the audio bytes of the connection, less any
// repeat of the last one's tail.
GstPadProbeReturn continueFromTail(AirTimeline* air, GstPadProbeInfo* info) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  BurstOverlap::Outcome outcome = air->overlap().take(map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  switch (outcome.action) {
    case BurstOverlap::Action::pass:
      return GST_PAD_PROBE_OK;
    case BurstOverlap::Action::drop:
      return GST_PAD_PROBE_DROP;
    case BurstOverlap::Action::replace:
      GST_PAD_PROBE_INFO_DATA(info) =
          gst_buffer_new_memdup(outcome.bytes.data(), outcome.bytes.size());
      gst_buffer_unref(buffer);
      return GST_PAD_PROBE_OK;
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn continued_probe(GstPad* /*pad*/, GstPadProbeInfo* info, void* user_data) {
  return continueFromTail(static_cast<AirTimeline*>(user_data), info);
}

bool carriesIcyMetadata(GstPad* pad) {
  Caps caps(gst_pad_get_current_caps(pad));
  return caps && gst_caps_get_size(caps.get()) > 0 &&
         gst_structure_has_name(gst_caps_get_structure(caps.get(), 0), "application/x-icy");
}

// One connection's source pad. Its first block tells whether its bytes are
// the audio's own: with ICY metadata in them they are compared behind
// icydemux instead.
struct SourceBytes {
  AirTimeline* air;
  bool decided = false;
};

GstPadProbeReturn sourceBytes_probe(GstPad* pad, GstPadProbeInfo* info, void* user_data) {
  auto* watch = static_cast<SourceBytes*>(user_data);
  if (!watch->decided) {
    watch->decided = true;
    if (carriesIcyMetadata(pad)) return GST_PAD_PROBE_REMOVE;
  }
  return continueFromTail(watch->air, info);
}

void icyPadAdded(GstElement* /*demuxer*/, GstPad* pad, void* user_data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, continued_probe, user_data, nullptr);
}

bool factoryNameStarts(GstElement* element, const char* prefix) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr &&
         g_str_has_prefix(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), prefix);
}

void elementAdded(GstBin* /*bin*/, GstBin* /*sub*/, GstElement* element, void* user_data) {
  if (factoryNameStarts(element, "hlsdemux")) static_cast<AirTimeline*>(user_data)->sourceIsHls();
  if (!factoryNameStarts(element, "icydemux")) return;
  g_signal_connect_data(element, "pad-added", G_CALLBACK(icyPadAdded), user_data,
                        /*destroy_data=*/nullptr, static_cast<GConnectFlags>(0));
}

}  // namespace

void watchAirTime(GstElement* decodebin, GstElement* formatFilter, GstElement* handoff,
                  AirTimeline* air, WriteGate* gate) {
  Pad decoded(gst_element_get_static_pad(formatFilter, "src"));
  gst_pad_add_probe(decoded.get(), GST_PAD_PROBE_TYPE_BUFFER, arrival_probe, air, nullptr);
  Pad handedOff(gst_element_get_static_pad(handoff, "sink"));
  gst_pad_add_probe(handedOff.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, tag_probe,
                    new HandedOff{air, gate},
                    [](gpointer watch) { delete static_cast<HandedOff*>(watch); });
  g_signal_connect_data(decodebin, "deep-element-added", G_CALLBACK(elementAdded), air,
                        /*destroy_data=*/nullptr, static_cast<GConnectFlags>(0));
}

void watchSourceBytes(GstElement* source, AirTimeline* air) {
  Pad out(gst_element_get_static_pad(source, "src"));
  if (!out) return;
  gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, sourceBytes_probe, new SourceBytes{air},
                    [](gpointer watch) { delete static_cast<SourceBytes*>(watch); });
}
