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
constexpr guint kHoldRetrySeconds = 2;

}  // namespace

StreamRecorder::StreamRecorder(const char* source, int time) : StreamRecorder(time) {
  sourceUri = source;
  reconnects = isNetworkUri(source);
  handleStopSignals([this] { stopWithTail(SegmentCut::stop); });
  preferLeanerMp3Decoder();
  createMainPipeline();
  guardNetworkSources(mainPipeline, sourceUri);
  if (reconnects) loadStreamTail();
  batching.attach(streamSrc, sourceUri);
  connect(source);
  if (reconnects) stallTimer = g_timeout_add_seconds(kStallPollSeconds, stall_callback, this);
  holdTimer = g_timeout_add_seconds(kHoldRetrySeconds, holdRetry_callback, this);
}

// A folder that refused segments is tried again every few seconds, not only
// when the next segment is full (an hour later, with hourly segments). The
// gate keeps the handoff out meanwhile; it waits for this write, as it waits
// for an encode.
int StreamRecorder::holdRetry_callback(void* user_data) {
  auto* recorder = static_cast<StreamRecorder*>(user_data);
  if (recorder->hold.held() == 0 || !recorder->writeGate.enter()) return G_SOURCE_CONTINUE;
  recorder->hold.retry();
  recorder->airTimeline.writeReadyLines();
  recorder->writeGate.leave();
  return G_SOURCE_CONTINUE;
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
      repeatedSource(false),
      stopping(false),
      holdTimer(0) {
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
  hold.onPublished = [this](const std::string& name) { airTimeline.heldPublished(name); };
  hold.onDropped = [this] { airTimeline.heldDropped(); };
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
  recorder->airTimeline.blockArrives();
  recorder->addToBuffer(info.data, static_cast<int>(info.size));
  if (recorder->airTimeline.linesWaiting()) recorder->writeSettledLines();
  recorder->progress.handoffEnds(info.size, g_get_monotonic_time());
  gst_buffer_unmap(buffer, &info);
  return 0;
}

// Holds the write gate for the whole block, so that a stop or a tail's
// writer waits for it; once a stop has closed the gate the buffer is the
// stopping thread's, and the block is dropped.
int StreamRecorder::addToBuffer(unsigned char* data, int length) {
  if (length <= 0) return static_cast<int>(nBytes);
  if (!writeGate.enter()) return static_cast<int>(nBytes);
  fillBuffer(data, static_cast<uint32_t>(length));
  writeGate.leave();
  return static_cast<int>(nBytes);
}

// Appends PCM; a block longer than the room left completes the segment and
// carries its remainder into the next one, so no byte is lost or repeated.
// A segment completed after a stop began is left for the stopping thread,
// which writes it as the tail; what the block holds beyond it came after
// the stop.
void StreamRecorder::fillBuffer(unsigned char* data, uint32_t remaining) {
  while (remaining > 0) {
    uint32_t take = bufferSize - nBytes;
    if (take > remaining) take = remaining;
    if (nBytes == 0) airTimeline.segmentStarts();
    std::memcpy(audioBufferPosition, data, take);
    airTimeline.handed(take / kBytesPerSample);
    data += take;
    remaining -= take;
    setFill(nBytes + take);
    if (nBytes < bufferSize) continue;
    if (writeGate.closed()) return;
    compressBuffer();
    std::memset(audioBuffer, 0, bufferSize);
    setFill(0);
  }
}

int StreamRecorder::compressBuffer() {
  return writeSegment(SegmentCut::none);
}

// The encode is marked on the write gate, so that a stop says it waits for a
// segment. The caller holds the gate: the handoff, or the writer of a tail,
// which is the only thread that touches the buffer and the timeline then.
int StreamRecorder::writeSegment(SegmentCut cut) {
  writeGate.beginWrite();
  std::string published = hold.publish(audioBuffer, nBytes, std::time(nullptr));
  writeGate.endWrite();
  int result = 0;
  // Segment first, line second: a line never names audio that is not on disk;
  // a held segment's line waits until it is.
  if (hold.lastHeld()) {
    airTimeline.segmentHeld(nBytes / kBytesPerSample, segmentCutName(cut));
  } else {
    airTimeline.segmentPublished(published, nBytes / kBytesPerSample, segmentCutName(cut));
  }
  airTimeline.writeReadyLines();
  if (segmentWritten) segmentWritten();
  return result;
}

// The lines of published segments that waited for their air time to settle.
void StreamRecorder::writeSettledLines() {
  if (!airTimeline.lineReady() || !writeGate.enter()) return;
  airTimeline.writeReadyLines();
  writeGate.leave();
}

int StreamRecorder::saveWav(unsigned char* data, int length) const {
  console::out("saveWav:" + std::to_string(length));
  writeWavFile(data, length, std::time(nullptr));
  return 0;
}
