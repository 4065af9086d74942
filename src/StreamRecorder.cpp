#include "StreamRecorder.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Console.h"
#include "DecoderPreference.h"
#include "Escape.h"
#include "FailureReport.h"
#include "FlacSegmentEncoder.h"
#include "GstHandles.h"
#include "NetworkSourceGuard.h"
#include "PcmFormat.h"
#include "SourceQueries.h"
#include "StopSignals.h"
#include "WavFile.h"

namespace {

constexpr int kMinSeconds = 1;
// The largest duration whose segment stays below 2^31 bytes.
constexpr int kMaxSeconds = 24347;
// After an error, data already received may still be on its way to the
// segment buffer; the source is connected again only once none has arrived
// for this long and no segment is being written.
constexpr gint64 kQuietMicros = 500 * 1000;
constexpr guint kQuietPollMillis = 100;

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
      reconnectTimer(0),
      connectedAt(0),
      lastAudio(0) {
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
  recorder->lastAudio.store(g_get_monotonic_time(), std::memory_order_relaxed);
  recorder->addToBuffer(info.data, static_cast<int>(info.size));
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
  gst_element_set_state(mainPipeline, GST_STATE_NULL);
  return 0;
}

int StreamRecorder::bus_callback(GstBus* /*bus*/, GstMessage* message, void* user_data) {
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      console::out("End of stream");
      recorder->sourceEnded();
      break;
    case GST_MESSAGE_ERROR:
      recorder->failureReport.handle(message);
      recorder->sourceEnded();
      break;
    case GST_MESSAGE_ELEMENT:
      recorder->failureReport.handle(message);
      break;
    default:
      break;
  }
  return TRUE;
}

// A live network source that ended or failed is connected again after a
// growing delay; a file, or a source whose length GStreamer knows, is done,
// so that the same audio is not recorded twice. One failure often brings
// several messages: they schedule one reconnect.
void StreamRecorder::sourceEnded() {
  if (!reconnects || reconnectTimer != 0) return;
  if (hasKnownDuration(mainPipeline)) {
    reconnects = false;
    return;
  }
  bool audioFlowed = lastAudio.load(std::memory_order_relaxed) > connectedAt;
  unsigned seconds = retryDelay.next(audioFlowed);
  console::out("reconnecting in " + std::to_string(seconds) + " s");
  reconnectTimer = g_timeout_add(seconds * 1000, reconnect_callback, this);
}

bool StreamRecorder::streamIsQuiet() const {
  gint64 idle = g_get_monotonic_time() - lastAudio.load(std::memory_order_relaxed);
  return idle >= kQuietMicros && !writeGate.busy();
}

// Runs on the main loop; stopping the pipeline there waits for the streaming
// threads, which never change its state themselves.
int StreamRecorder::reconnect_callback(void* user_data) {
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  recorder->reconnectTimer = 0;
  if (recorder->streamIsQuiet()) {
    recorder->connect(recorder->sourceUri);
  } else {
    recorder->reconnectTimer = g_timeout_add(kQuietPollMillis, reconnect_callback, recorder);
  }
  return G_SOURCE_REMOVE;
}

int StreamRecorder::connect(const char* uri) {
  disconnect();
  failureReport.connecting(uri);
  gst_element_set_state(mainPipeline, GST_STATE_NULL);
  connectedAt = g_get_monotonic_time();
  g_object_set(streamSrc, "uri", uri, nullptr);
  gst_element_link(streamSrc, audioConvert);
  gst_element_set_state(mainPipeline, GST_STATE_PLAYING);
  return 0;
}

// Stops the pipeline before unlinking, so that no block in flight meets an
// unlinked pad.
int StreamRecorder::disconnect() {
  gst_element_set_state(mainPipeline, GST_STATE_NULL);
  gst_element_unlink(streamSrc, audioConvert);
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
  GText text(gst_caps_to_string(padCaps.get()));
  console::out(text.get());
  for (guint i = 0; i < nCaps; ++i) {
    GstStructure* structure = gst_caps_get_structure(padCaps.get(), i);
    console::out(" Capability: " + std::to_string(i));
    console::out(std::string(gst_structure_get_name(structure)) +
                 ": fields = " + std::to_string(gst_structure_n_fields(structure)));
  }
}
