// StreamRecorder's capture pipeline: the fixed chain from the converter to
// the sink, the probes that watch it, the bus watch, and the link of the
// source's decoded audio pad.
#include <string>

#include "AirTimelineProbes.h"
#include "BusFilter.h"
#include "Console.h"
#include "Escape.h"
#include "FailureReport.h"
#include "GstHandles.h"
#include "PcmFormat.h"
#include "SourceQueries.h"
#include "StartupFailure.h"
#include "StreamRecorder.h"

namespace {

// A missing plug-in is reported by name instead of failing later as a link.
GstElement* makeElement(const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  if (element == nullptr) exitWithFailure(std::string("missing GStreamer element: ") + factory);
  return element;
}

}  // namespace

int StreamRecorder::createMainPipeline() {
  mainPipeline = gst_pipeline_new("stream-recorder");
  Bus bus(gst_pipeline_get_bus(GST_PIPELINE(mainPipeline)));
  filterBusForWatch(bus.get());
  gst_bus_add_watch(bus.get(), bus_callback, this);
  bus.reset();

  streamSrc = makeElement("uridecodebin", "stream_source");
  audioConvert = makeElement("audioconvert", "audio_convert");
  filterCaps = makeElement("capsfilter", "filter_cap");
  GstCaps* fc = newFormatCaps();
  g_object_set(filterCaps, "caps", fc, nullptr);
  gst_caps_unref(fc);
  queue0 = makeElement("queue", "queue0");
  filter = makeElement("identity", "audio_filter");
  g_signal_connect_data(filter, "handoff", G_CALLBACK(filter_handoff_callback), this,
                        /*destroy_data=*/nullptr, static_cast<GConnectFlags>(0));
  queue1 = makeElement("queue", "queue1");
  fakeSink = makeElement("fakesink", "fake_sink");

  gst_bin_add_many(GST_BIN(mainPipeline), streamSrc, audioConvert, filterCaps, queue0, filter,
                   queue1, fakeSink, nullptr);
  if (!gst_element_link_many(audioConvert, filterCaps, queue0, filter, queue1, fakeSink, nullptr)) {
    exitWithFailure("mainPipeline: Failed to link elements in the pipeline");
  }
  g_signal_connect_data(streamSrc, "pad-added", G_CALLBACK(srcNewPad_callback), this,
                        /*destroy_data=*/nullptr, static_cast<GConnectFlags>(0));
  watchTheStream();
  gst_element_set_state(mainPipeline, GST_STATE_NULL);
  return 0;
}

// Probes that only look: the stream's end after the handoff, every format
// the converter is given, and the first block of each connection's source.
void StreamRecorder::watchTheStream() {
  Pad handedOff(gst_element_get_static_pad(filter, "src"));
  gst_pad_add_probe(handedOff.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, endPassed_probe, this,
                    nullptr);
  Pad converterSink(gst_element_get_static_pad(audioConvert, "sink"));
  gst_pad_add_probe(converterSink.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, format_probe, this,
                    nullptr);
  g_signal_connect_data(streamSrc, "source-setup", G_CALLBACK(sourceSetup_callback), this,
                        /*destroy_data=*/nullptr, static_cast<GConnectFlags>(0));
  watchAirTime(streamSrc, filterCaps, filter, &airTimeline, &writeGate);
}

GstPadProbeReturn StreamRecorder::endPassed_probe(GstPad* /*pad*/, GstPadProbeInfo* info,
                                                  void* user_data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
    static_cast<StreamRecorder*>(user_data)->progress.endPassedHandoff = true;
  }
  return GST_PAD_PROBE_OK;
}

// A stream may change its format without a new pad; a rate the recorder
// cannot take would otherwise fail to negotiate and drop the rest unseen.
GstPadProbeReturn StreamRecorder::format_probe(GstPad* pad, GstPadProbeInfo* info,
                                               void* user_data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  int rate = streamRate(caps);
  if (rate == kSampleRate) return GST_PAD_PROBE_OK;
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  Caps before(gst_pad_get_current_caps(pad));
  if (!before) {
    console::err("\tType is " + mediaType(caps) + " but link failed.");
    recorder->exitAfterSegment(causeLine(rateCause(rate)), SegmentCut::link);
  }
  recorder->exitAfterSegment(rateChangeLine(rate), SegmentCut::rate);
}

void StreamRecorder::sourceSetup_callback(GstElement* /*bin*/, GstElement* source,
                                          void* user_data) {
  Pad out(gst_element_get_static_pad(source, "src"));
  if (!out) return;
  gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, served_probe, user_data, nullptr);
  watchSourceBytes(source, &static_cast<StreamRecorder*>(user_data)->airTimeline);
}

int StreamRecorder::bus_callback(GstBus* /*bus*/, GstMessage* message, void* user_data) {
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      if (recorder->stopping) break;  // the end the stop sent to drain the connection
      console::out("End of stream");
      recorder->sourceEnded(End::byServer);
      break;
    case GST_MESSAGE_ERROR:
      recorder->failureReport.handle(message);
      recorder->sourceEnded(End::byError);
      break;
    case GST_MESSAGE_ELEMENT:
      recorder->failureReport.handle(message);
      break;
    default:
      break;
  }
  return TRUE;
}

// Links the first raw-audio pad of the source to the converter; anything
// that is not raw audio stays unlinked.
void StreamRecorder::srcNewPad_callback(GstElement* element, GstPad* pad, void* data) {
  std::string padName = objectName(pad);
  console::out(escapeText(objectName(element)) + " adding pad.." + escapeText(padName));
  console::out("Pad Name: " + escapeText(padName));

  Caps new_pad_caps(gst_pad_query_caps(pad, /*filter=*/nullptr));
  std::string new_pad_type = mediaType(new_pad_caps.get());
  if (!g_str_has_prefix(new_pad_type.c_str(), "audio/x-raw")) return;
  console::out("linking " + new_pad_type);

  auto* recorder = static_cast<StreamRecorder*>(data);
  GstElement* nextElement = recorder->audioConvert;
  Pad sinkpad(gst_element_get_static_pad(nextElement, "sink"));
  if (!formatFits(pad, sinkpad.get()) || gst_pad_link(pad, sinkpad.get()) < GST_PAD_LINK_OK) {
    console::err("\tType is " + new_pad_type + " but link failed.");
    recorder->exitAfterSegment(causeLine(linkFailureCause(pad, sinkpad.get())), SegmentCut::link);
  }
  console::out("\tLink succeeded " + new_pad_type);
  recorder->failureReport.recovered();
}

void StreamRecorder::printCaps(GstPad* pad) {
  Caps padCaps(gst_pad_query_caps(pad, /*filter=*/nullptr));
  guint nCaps = gst_caps_get_size(padCaps.get());
  console::out(std::to_string(nCaps) + " capabilities detected");
  // Caps may carry a stream's own strings (codec data, tags).
  GText text(gst_caps_to_string(padCaps.get()));
  console::out(escapeText(text.get()));
  for (guint i = 0; i < nCaps; ++i) {
    GstStructure* structure = gst_caps_get_structure(padCaps.get(), i);
    console::out(" Capability: " + std::to_string(i));
    console::out(escapeText(gst_structure_get_name(structure)) +
                 ": fields = " + std::to_string(gst_structure_n_fields(structure)));
  }
}
