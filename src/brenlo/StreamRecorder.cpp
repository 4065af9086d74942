// StreamRecorder's core: the constructors, the segment buffer and the
// handoff that fills it, and the writers that turn a full buffer into a
// file. The capture pipeline is in StreamRecorderPipeline.cpp, the
// connection's life (drains, reconnects, stalls, repeats) in
// StreamRecorderConnection.cpp.
#include "StreamRecorder.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Console.h"
#include "DecoderPreference.h"
#include "FlacSegmentEncoder.h"
#include "NetworkSourceGuard.h"
#include "PcmFormat.h"
#include "SourceQueries.h"
#include "StartupFailure.h"
#include "StopSignals.h"
#include "WavFile.h"

namespace {

constexpr int kMinSeconds = 1;
// The largest duration whose segment stays below 2^31 bytes.
constexpr int kMaxSeconds = 24347;
constexpr guint kStallPollSeconds = 1;

}  // namespace

StreamRecorder::StreamRecorder(const char* source, int time) : StreamRecorder(time) {
  sourceUri = source;
  reconnects = isNetworkUri(source);
  handleStopSignals(writeGate);
  preferLeanerMp3Decoder();
  createMainPipeline();
  guardNetworkSources(mainPipeline, sourceUri);
  batching.attach(streamSrc, sourceUri);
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
