#ifndef BRENLO_STREAM_RECORDER_H
#define BRENLO_STREAM_RECORDER_H

#include <gst/gst.h>

#include <cstdint>

// Records the audio of one URI into consecutive FLAC segments of equal length.
// Constructing it starts the recording; it runs for the rest of the process.
class StreamRecorder {
  friend class StreamRecorderTestPeer;

  uint32_t nBytes;                     // bytes of PCM held in the segment buffer
  uint32_t bufferSize;                 // capacity of the segment buffer, whole frames
  unsigned char* audioBuffer;          // the segment buffer, allocated once
  unsigned char* audioBufferPosition;  // audioBuffer + nBytes
  int32_t recordTime;                  // effective segment duration in seconds

  GstElement* streamSrc;
  GstElement* audioConvert;
  GstElement* filterCaps;
  GstElement* queue0;
  GstElement* queue1;
  GstElement* filter;
  GstElement* fakeSink;
  GstElement* mainPipeline;

  // Sizes and zeroes the segment buffer; the public constructor's first step.
  explicit StreamRecorder(int time);

  int createMainPipeline();
  int connect(const char* uri);
  int disconnect();
  static void srcNewPad_callback(GstElement* element, GstPad* pad, void* data);
  static int bus_callback(GstBus* bus, GstMessage* message, void* user_data);
  static int filter_handoff_callback(GstElement* filter, GstBuffer* buffer, void* user_data);
  int addToBuffer(unsigned char* data, int length);
  int compressBuffer();
  int saveWav(unsigned char* data, int length) const;
  void printCaps(GstPad* pad);

 public:
  StreamRecorder(const char* source, int time);
};

#endif
