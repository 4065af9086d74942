#ifndef BRENLO_STREAM_RECORDER_H
#define BRENLO_STREAM_RECORDER_H

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "AirTimeline.h"
#include "ConnectionProgress.h"
#include "FailureReport.h"
#include "RepeatedBytes.h"
#include "RetryDelay.h"
#include "SegmentCut.h"
#include "SegmentHold.h"
#include "SourceBatching.h"
#include "StallWatch.h"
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

  // A live network source is connected again whenever it ends, fails or
  // stalls, once what it delivered has reached the segment buffer. All but
  // progress, repeats and repeatedSource belong to the main thread.
  const char* sourceUri;  // the command line's text, alive for the process
  bool reconnects;        // false for files and sources that ended where they said
  // Why the current connection ended; `none` while it runs.
  enum class End { none, byServer, byError, byStall };
  End ending;
  gint64 announcedMicros;  // the duration the source gave at its end, or -1
  RetryDelay retryDelay;
  guint drainTimer;      // polls for the end of the drain, or 0
  guint reconnectTimer;  // the pending reconnect's source id, or 0
  guint stallTimer;      // the stall watch, running for network sources
  AwakeClock awake;      // the stall watch's: when this process last ran without a freeze
  ConnectionProgress progress;
  RepeatedBytes repeats;
  std::atomic<bool> repeatedSource;  // this connection began as the last did: dropped
  WriteGate writeGate;               // held while the segment buffer is filled or written
  std::atomic<bool> stopping;        // the process is ending: no reconnect, no end's tail
  SegmentHold hold;                  // segments the folder refused, until it takes them
  guint holdTimer;                   // tries the held segments again, or 0
  FailureReport failureReport;       // says what went wrong; main thread but recovered()
  AirTimeline airTimeline;           // when each segment's audio was on air, and its joins
  SourceBatching batching;           // a live HTTP stream read in batches
  // Runs inside the handoff once a segment is written, the write gate still
  // held. Empty but in tests, which hold the streaming thread there as the
  // encode of a long segment does.
  std::function<void()> segmentWritten;

  // Sizes and zeroes the segment buffer; the public constructor's first step.
  explicit StreamRecorder(int time);

  int createMainPipeline();
  void watchTheStream();
  int connect(const char* uri);
  int disconnect();
  static void srcNewPad_callback(GstElement* element, GstPad* pad, void* data);
  static int bus_callback(GstBus* bus, GstMessage* message, void* user_data);
  static int filter_handoff_callback(GstElement* filter, GstBuffer* buffer, void* user_data);
  void setFill(uint32_t fill);
  int addToBuffer(unsigned char* data, int length);
  void fillBuffer(unsigned char* data, uint32_t length);
  int compressBuffer();
  int writeSegment(SegmentCut cut);

  // The tail (StreamRecorderTail.cpp): what the segment buffer holds when the
  // recording ends is written as a shorter segment.
  void writeTail(SegmentCut cut);
  void sourceFinished();
  void stopWithTail(SegmentCut cut);
  void drainBeforeStop(bool endTheConnection);
  static int holdRetry_callback(void* user_data);
  void saveStreamTail();
  void loadStreamTail();
  void writeSettledLines();
  int saveWav(unsigned char* data, int length) const;
  void printCaps(GstPad* pad);

  static GstPadProbeReturn endPassed_probe(GstPad* pad, GstPadProbeInfo* info, void* user_data);
  static GstPadProbeReturn format_probe(GstPad* pad, GstPadProbeInfo* info, void* user_data);
  static GstPadProbeReturn served_probe(GstPad* pad, GstPadProbeInfo* info, void* user_data);
  static void sourceSetup_callback(GstElement* bin, GstElement* source, void* user_data);
  static int repeatedSource_callback(void* user_data);
  void sourceEnded(End why);
  JoinCause joinCause() const;
  bool connectionDrained() const;
  static int drain_callback(void* user_data);
  void scheduleReconnect();
  static int reconnect_callback(void* user_data);
  static int stall_callback(void* user_data);
  [[noreturn]] void exitAfterSegment(const std::string& message, SegmentCut cut);

 public:
  StreamRecorder(const char* source, int time);
};

#endif
