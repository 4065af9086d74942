#include "StreamRecorder.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "BusFilter.h"
#include "Console.h"
#include "DecoderPreference.h"
#include "Escape.h"
#include "FailureReport.h"
#include "FlacSegmentEncoder.h"
#include "GstHandles.h"
#include "NetworkSourceGuard.h"
#include "PcmFormat.h"
#include "SourceQueries.h"
#include "StallWatch.h"
#include "StopSignals.h"
#include "WavFile.h"

namespace {

constexpr int kMinSeconds = 1;
// The largest duration whose segment stays below 2^31 bytes.
constexpr int kMaxSeconds = 24347;
// After an error, audio already received may still be on its way to the
// segment buffer. It has all arrived once the stream's end has passed the
// handoff; where no end comes (an error inside the decoder, a stall), once
// no handoff runs, queue0 is empty and none has run for this long.
constexpr gint64 kQuietMicros = 500 * 1000;
// A queue that hands nothing on for this long with no handoff running is
// stopped (flushing, or its thread ended): what it holds never arrives.
constexpr gint64 kStuckMicros = 3 * 1000 * 1000;
constexpr guint kDrainPollMillis = 50;
constexpr guint kStallPollSeconds = 1;

// Ends the process before it records anything: _exit runs no destructors
// that a streaming thread could still be using.
[[noreturn]] void exitWithFailure(const std::string& message) {
  console::err(message);
  _exit(1);
}

// A missing plug-in is reported by name instead of failing later as a link.
GstElement* makeElement(const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  if (element == nullptr) exitWithFailure(std::string("missing GStreamer element: ") + factory);
  return element;
}

}  // namespace

// ---- recorder core ------------------------------------------------------

StreamRecorder::StreamRecorder(const char* source, int time) : StreamRecorder(time) {
  sourceUri = source;
  reconnects = isNetworkUri(source);
  handleStopSignals(writeGate);
  preferLeanerMp3Decoder();
  createMainPipeline();
  guardNetworkSources(mainPipeline, sourceUri);
  connect(source);
  if (reconnects) stallTimer = g_timeout_add_seconds(kStallPollSeconds, stall_callback, this);
}

StreamRecorder::StreamRecorder(int time)
    : nBytes(0),
      bufferSize(0),
      audioBuffer(nullptr),
      audioBufferPosition(nullptr),
      recordTime(0),
      streamSrc(nullptr),
      audioConvert(nullptr),
      filterCaps(nullptr),
      queue0(nullptr),
      queue1(nullptr),
      filter(nullptr),
      fakeSink(nullptr),
      mainPipeline(nullptr),
      sourceUri(nullptr),
      reconnects(false),
      ending(End::none),
      announcedMicros(-1),
      drainTimer(0),
      reconnectTimer(0),
      stallTimer(0),
      repeatedSource(false) {
  if (time < kMinSeconds || time > kMaxSeconds) {
    exitWithFailure("invalid duration: " + std::to_string(time) + " (expected " +
                    std::to_string(kMinSeconds) + " to " + std::to_string(kMaxSeconds) +
                    " seconds)");
  }
  int32_t nFrames = (time * kSampleRate + kFrameSamples - 1) / kFrameSamples;
  recordTime = nFrames * kFrameSamples / kSampleRate;
  console::out("record time: " + std::to_string(recordTime));
  bufferSize = static_cast<uint32_t>(nFrames) * kFrameBytes;
  audioBuffer = static_cast<unsigned char*>(std::calloc(bufferSize, 1));
  if (audioBuffer == nullptr) {
    exitWithFailure("cannot allocate segment buffer of " + std::to_string(bufferSize) + " bytes");
  }
  setFill(0);
}

void StreamRecorder::setFill(uint32_t fill) {
  nBytes = fill;
  audioBufferPosition = audioBuffer + fill;
}

int StreamRecorder::filter_handoff_callback(GstElement* /*filter*/, GstBuffer* buffer,
                                            void* user_data) {
  GstMapInfo info;
  if (!gst_buffer_map(buffer, &info, GST_MAP_READ)) {
    console::out("ERROR: MAPPING IS NOT VALID", console::Priority::error);
    return 0;
  }
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  recorder->progress.handoffStarts(g_get_monotonic_time());
  recorder->addToBuffer(info.data, static_cast<int>(info.size));
  recorder->progress.handoffEnds(info.size, g_get_monotonic_time());
  gst_buffer_unmap(buffer, &info);
  return 0;
}

// Appends PCM; a block longer than the room left completes the segment and
// carries its remainder into the next one, so no byte is lost or repeated.
int StreamRecorder::addToBuffer(unsigned char* data, int length) {
  if (length <= 0) return static_cast<int>(nBytes);
  uint32_t remaining = static_cast<uint32_t>(length);
  while (remaining > 0) {
    uint32_t take = bufferSize - nBytes;
    if (take > remaining) take = remaining;
    std::memcpy(audioBufferPosition, data, take);
    data += take;
    remaining -= take;
    setFill(nBytes + take);
    if (nBytes >= bufferSize) {
      compressBuffer();
      std::memset(audioBuffer, 0, bufferSize);
      setFill(0);
    }
  }
  return static_cast<int>(nBytes);
}

// Holds the write gate for the whole segment, so that a stop waits for it.
int StreamRecorder::compressBuffer() {
  if (!writeGate.enter()) return 0;  // the process is ending: nothing more is written
  int result = encodeFlacSegment(audioBuffer, nBytes, std::time(nullptr));
  if (segmentWritten) segmentWritten();
  writeGate.leave();
  return result;
}

int StreamRecorder::saveWav(unsigned char* data, int length) const {
  console::out("saveWav:" + std::to_string(length));
  writeWavFile(data, length, std::time(nullptr));
  return 0;
}

// ---- capture pipeline ---------------------------------------------------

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
    recorder->exitAfterSegment(causeLine(rateCause(rate)));
  }
  recorder->exitAfterSegment(rateChangeLine(rate));
}

void StreamRecorder::sourceSetup_callback(GstElement* /*bin*/, GstElement* source,
                                          void* user_data) {
  Pad out(gst_element_get_static_pad(source, "src"));
  if (!out) return;
  gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, served_probe, user_data, nullptr);
}

namespace {

GstBuffer* joinedBuffer(const std::string& first, GstBuffer* then) {
  GstBuffer* held = gst_buffer_new_memdup(first.data(), first.size());
  return gst_buffer_append(held, gst_buffer_ref(then));
}

}  // namespace

// Runs on the source's thread: what a connection repeats of the last one
// never reaches the decoder. Once that is settled the probe goes, so that the
// rest of the connection's blocks are not looked at.
GstPadProbeReturn StreamRecorder::served_probe(GstPad* /*pad*/, GstPadProbeInfo* info,
                                               void* user_data) {
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  if (recorder->repeats.settled()) return GST_PAD_PROBE_REMOVE;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  RepeatedBytes::Outcome outcome = recorder->repeats.take(map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  switch (outcome.action) {
    case RepeatedBytes::Action::pass:
      return GST_PAD_PROBE_OK;
    case RepeatedBytes::Action::passHeldFirst:
      GST_PAD_PROBE_INFO_DATA(info) = joinedBuffer(outcome.held, buffer);
      gst_buffer_unref(buffer);
      return GST_PAD_PROBE_OK;
    case RepeatedBytes::Action::repeatedWhole:
      if (!recorder->repeatedSource.exchange(true)) g_idle_add(repeatedSource_callback, recorder);
      return GST_PAD_PROBE_DROP;
    case RepeatedBytes::Action::drop:
      return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

// On the main loop: the resource was recorded whole by the connection before,
// so this one ends the recording of it, as the end of a file does.
int StreamRecorder::repeatedSource_callback(void* user_data) {
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  console::out("the source sent the same stream again from its start: it was recorded once");
  recorder->reconnects = false;
  recorder->disconnect();
  return G_SOURCE_REMOVE;
}

int StreamRecorder::bus_callback(GstBus* /*bus*/, GstMessage* message, void* user_data) {
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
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

// A live network source that ended, failed or stalled is connected again
// once what it delivered is in the segment buffer; a file, or a source that
// ended where it said it would, is done, so that the same audio is not
// recorded twice. One failure often brings several messages: they make one
// reconnect.
void StreamRecorder::sourceEnded(End why) {
  if (!reconnects || ending != End::none) return;
  ending = why;
  announcedMicros = announcedDuration(mainPipeline);
  // An error during the start can leave the pipeline short of PLAYING, with
  // the sink holding its first block and the queues full behind it: playing,
  // the sink takes what arrives, so that the queues drain.
  gst_element_set_state(fakeSink, GST_STATE_PLAYING);
  drainTimer = g_timeout_add(kDrainPollMillis, drain_callback, this);
}

bool StreamRecorder::connectionDrained() const {
  if (progress.endPassedHandoff || !progress.broughtAudio()) return true;
  if (progress.handoffRunning) return false;
  gint64 idle = g_get_monotonic_time() - progress.lastAudioAt;
  return idle >= (queuedBuffers(queue0) > 0 ? kStuckMicros : kQuietMicros);
}

int StreamRecorder::drain_callback(void* user_data) {
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  if (!recorder->connectionDrained()) return G_SOURCE_CONTINUE;
  recorder->drainTimer = 0;
  recorder->scheduleReconnect();
  return G_SOURCE_REMOVE;
}

// Decided once the connection's audio is all in: whether it brought any, and
// whether it reached the length it announced.
void StreamRecorder::scheduleReconnect() {
  gint64 received = static_cast<gint64>(progress.bytesHanded / 2) * G_USEC_PER_SEC / kSampleRate;
  if (announcedMicros > 0 && receivedAllAnnounced(received, announcedMicros)) {
    reconnects = false;
    return;
  }
  unsigned seconds = retryDelay.next(progress.broughtAudio());
  console::out("reconnecting in " + std::to_string(seconds) + " s");
  reconnectTimer = g_timeout_add(seconds * 1000, reconnect_callback, this);
}

// Runs on the main loop; stopping the pipeline there waits for the streaming
// threads, which never change its state themselves.
// The wait may end before a long encode lets the last of the audio through:
// the stop that a connect begins with would flush it.
int StreamRecorder::reconnect_callback(void* user_data) {
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  recorder->reconnectTimer = 0;
  if (!recorder->connectionDrained()) {
    recorder->reconnectTimer = g_timeout_add(kDrainPollMillis, reconnect_callback, recorder);
  } else if (recorder->reconnects) {
    recorder->connect(recorder->sourceUri);
  }
  return G_SOURCE_REMOVE;
}

// A connection that stays open without delivering is given up as an error
// would be, before the HTTP source's own time-out, or where it has none.
int StreamRecorder::stall_callback(void* user_data) {
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  if (!recorder->reconnects) {
    recorder->stallTimer = 0;
    return G_SOURCE_REMOVE;
  }
  if (recorder->ending != End::none || recorder->repeatedSource) return G_SOURCE_CONTINUE;
  gint64 stalled = stalledFor(recorder->progress, hasAdaptiveDemuxer(recorder->streamSrc),
                              g_get_monotonic_time());
  if (stalled > 0) {
    console::err("no audio for " + std::to_string(stalled / G_USEC_PER_SEC) +
                 " s: the connection has stalled");
    recorder->sourceEnded(End::byStall);
    // The source's end wakes it from the read it waits in, and drives what
    // the parser and decoder still hold through to the segment buffer.
    endTheSource(recorder->streamSrc);
  }
  return G_SOURCE_CONTINUE;
}

// The pipeline is stopped, so no streaming thread runs while the connection's
// state starts over.
int StreamRecorder::connect(const char* uri) {
  disconnect();
  failureReport.connecting(uri);
  repeats.nextConnection(ending == End::byServer && progress.broughtAudio());
  ending = End::none;
  progress.reset(g_get_monotonic_time());
  repeatedSource = false;
  g_object_set(streamSrc, "uri", uri, nullptr);
  gst_element_set_state(mainPipeline, GST_STATE_PLAYING);
  return 0;
}

// The source's pads, and their links, go with the stop.
int StreamRecorder::disconnect() {
  gst_element_set_state(mainPipeline, GST_STATE_NULL);
  return 0;
}

// A fatal failure on a streaming thread: the segment being written, if any,
// is published first.
void StreamRecorder::exitAfterSegment(const std::string& message) {
  console::err(message);
  finishSegmentBeingWritten(writeGate);
  _exit(1);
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
    recorder->exitAfterSegment(causeLine(linkFailureCause(pad, sinkpad.get())));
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
