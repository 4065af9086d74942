#ifndef BRENLO_STREAM_RECORDER_TEST_PEER_H
#define BRENLO_STREAM_RECORDER_TEST_PEER_H

#include <gst/gst.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "SourceQueries.h"
#include "StreamRecorder.h"

// The tests' one door into the recorder's private members.
class StreamRecorderTestPeer {
 public:
  struct Deleter {
    void operator()(StreamRecorder* recorder) const { destroy(recorder); }
  };
  using Recorder = std::unique_ptr<StreamRecorder, Deleter>;

  // A recorder whose segment buffer is sized, without a pipeline.
  static Recorder sized(int seconds) { return Recorder(new StreamRecorder(seconds)); }

  // A sized recorder with its pipeline assembled but not connected.
  static Recorder assembled(int seconds) {
    Recorder recorder = sized(seconds);
    recorder->createMainPipeline();
    return recorder;
  }

  // A recorder connected to `uri` as the program's is, without its stop
  // signals or stall watch; the test runs the default main loop.
  static Recorder recording(const char* uri, int seconds) {
    Recorder recorder = assembled(seconds);
    recorder->sourceUri = uri;
    recorder->reconnects = isNetworkUri(uri);
    recorder->connect(uri);
    return recorder;
  }

  // Adds the stall watch that the program's recorder runs for network
  // sources.
  static void watchStalls(StreamRecorder& r) {
    r.stallTimer = g_timeout_add_seconds(1, StreamRecorder::stall_callback, &r);
  }

  static uint32_t nBytes(const StreamRecorder& r) { return r.nBytes; }
  static uint32_t bufferSize(const StreamRecorder& r) { return r.bufferSize; }
  static int32_t recordTime(const StreamRecorder& r) { return r.recordTime; }
  static const unsigned char* audioBuffer(const StreamRecorder& r) { return r.audioBuffer; }
  static const unsigned char* position(const StreamRecorder& r) { return r.audioBufferPosition; }

  static WriteGate& writeGate(StreamRecorder& r) { return r.writeGate; }
  static AirTimeline& airTimeline(StreamRecorder& r) { return r.airTimeline; }
  static SegmentHold& hold(StreamRecorder& r) { return r.hold; }
  static void onSegmentWritten(StreamRecorder& r, std::function<void()> hook) {
    r.segmentWritten = std::move(hook);
  }

  static GstElement* pipeline(const StreamRecorder& r) { return r.mainPipeline; }
  static GstElement* source(const StreamRecorder& r) { return r.streamSrc; }
  static GstElement* converter(const StreamRecorder& r) { return r.audioConvert; }
  static GstElement* identity(const StreamRecorder& r) { return r.filter; }

  static int addToBuffer(StreamRecorder& r, const std::vector<unsigned char>& block) {
    return r.addToBuffer(const_cast<unsigned char*>(block.data()), static_cast<int>(block.size()));
  }
  static int addToBuffer(StreamRecorder& r, unsigned char* data, int length) {
    return r.addToBuffer(data, length);
  }

  // Puts `bytes` in the segment buffer as if they had been handed over, then
  // encodes them, as addToBuffer does with a full segment.
  static int compress(StreamRecorder& r, const std::vector<unsigned char>& bytes) {
    if (!bytes.empty()) std::memcpy(r.audioBuffer, bytes.data(), bytes.size());
    r.setFill(static_cast<uint32_t>(bytes.size()));
    int result = r.compressBuffer();
    r.setFill(0);
    return result;
  }

  static int saveWav(const StreamRecorder& r, unsigned char* data, int length) {
    return r.saveWav(data, length);
  }
  static int handoff(StreamRecorder& r, GstBuffer* buffer) {
    return StreamRecorder::filter_handoff_callback(r.filter, buffer, &r);
  }
  static int busCallback(StreamRecorder& r, GstMessage* message) {
    return StreamRecorder::bus_callback(nullptr, message, &r);
  }
  static void newPad(StreamRecorder& r, GstElement* element, GstPad* pad) {
    StreamRecorder::srcNewPad_callback(element, pad, &r);
  }
  static void printCaps(StreamRecorder& r, GstPad* pad) { r.printCaps(pad); }
  static int connect(StreamRecorder& r, const char* uri) { return r.connect(uri); }

 private:
  static void destroy(StreamRecorder* r) {
    for (guint timer : {r->drainTimer, r->reconnectTimer, r->stallTimer, r->holdTimer}) {
      if (timer != 0) g_source_remove(timer);
    }
    if (r->mainPipeline != nullptr) {
      gst_element_set_state(r->mainPipeline, GST_STATE_NULL);
      GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(r->mainPipeline));
      gst_bus_remove_watch(bus);
      gst_object_unref(bus);
      gst_object_unref(r->mainPipeline);
    }
    std::free(r->audioBuffer);
    delete r;
  }
};

#endif
