#ifndef BRENLO_STREAM_RECORDER_H
#define BRENLO_STREAM_RECORDER_H

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "FailureReport.h"
#include "RetryDelay.h"
#include "WriteGate.h"

// Records the audio of one URI into consecutive FLAC segments of equal length.
// Constructing it starts the recording; it runs for the rest of the process.
class StreamRecorder {
  friend class StreamRecorderTestPeer;

  // The segment buffer. audioBufferPosition is always audioBuffer + nBytes;
  // setFill() is the one place that moves the two.
  uint32_t nBytes;                     // bytes of PCM held in the segment buffer
  uint32_t bufferSize;                 // capacity of the segment buffer, whole frames
  unsigned char* audioBuffer;          // the segment buffer, allocated once
  unsigned char* audioBufferPosition;  // where the next byte goes
  int32_t recordTime;                  // effective segment duration in seconds

  // The pipeline: stream_source ! audio_convert ! filter_cap ! queue0 !
  // audio_filter ! queue1 ! fake_sink. Mind the two filters: filterCaps is
  // the capsfilter that fixes the PCM format, filter the identity element
  // whose "handoff" hands each block to the recorder.
  GstElement* streamSrc;     // uridecodebin "stream_source"
  GstElement* audioConvert;  // audioconvert "audio_convert"
  GstElement* filterCaps;    // capsfilter "filter_cap"
  GstElement* queue0;        // its output thread runs the handoff and the encodes
  GstElement* queue1;
  GstElement* filter;  // identity "audio_filter"
  GstElement* fakeSink;
  GstElement* mainPipeline;  // pipeline "stream-recorder"

  // A live network source is connected again whenever it ends or fails; all
  // but lastAudio belong to the main thread.
  const char* sourceUri;  // the command line's text, alive for the process
  bool reconnects;        // false for files and sources of known length
  RetryDelay retryDelay;
  guint reconnectTimer;           // the pending reconnect's source id, or 0
  gint64 connectedAt;             // monotonic time of the last connect, in µs
  std::atomic<gint64> lastAudio;  // monotonic time of the last block handed off
  WriteGate writeGate;            // held while a segment is written
  FailureReport failureReport;    // says what went wrong; main thread but recovered()

  // Sizes and zeroes the segment buffer; the public constructor's first step.
  explicit StreamRecorder(int time);

  int createMainPipeline();
  int connect(const char* uri);
  int disconnect();
  static void srcNewPad_callback(GstElement* element, GstPad* pad, void* data);
  static int bus_callback(GstBus* bus, GstMessage* message, void* user_data);
  static int filter_handoff_callback(GstElement* filter, GstBuffer* buffer, void* user_data);
  void setFill(uint32_t fill);
  int addToBuffer(unsigned char* data, int length);
  int compressBuffer();
  int saveWav(unsigned char* data, int length) const;
  void printCaps(GstPad* pad);

  void sourceEnded();
  bool streamIsQuiet() const;
  static int reconnect_callback(void* user_data);
  [[noreturn]] void exitAfterSegment(const std::string& message);

 public:
  StreamRecorder(const char* source, int time);
};

#endif
