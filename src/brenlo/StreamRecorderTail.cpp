// StreamRecorder's tail: when the recording of a source ends (a stop, the
// source's own end, a rate change or a link that fails), the audio the
// segment buffer holds is written as one more segment, shorter than the rest,
// in the same format and under the same name rule.
//
// The segment buffer belongs to the handoff, on queue0's streaming thread,
// which holds the write gate for each block it puts in. A tail's writer takes
// the buffer through the same gate:
// - at the source's end (the main thread) by entering it: the handoff has
//   passed the end already, and it waits for the gate if it runs after all;
// - at a stop or a fatal failure (the stop signals' thread, or the
//   streaming thread that failed) by closing it and waiting until the
//   handoff has left: no handoff enters again, so the buffer is the
//   writer's for good, and the process ends after the write. Before that
//   the audio already received is let through to the buffer, as a reconnect
//   lets it: a live connection is ended at its source, so that the parser
//   and the decoder push out what they hold, and the queue before the
//   handoff is left to empty; a long encode under way is waited for.
// `stopping` keeps the main loop from reconnecting, or from writing the
// end's tail, while a stop drains the connection.
#include <cstdio>
#include <cstring>
#include <string>

#include "Console.h"
#include "PcmFormat.h"
#include "SourceQueries.h"
#include "StallWatch.h"
#include "StopSignals.h"
#include "StreamRecorder.h"

namespace {

// How long a stop waits for the end it sent to pass the handoff, and then for
// the queue before the handoff to empty; time spent in an encode is not
// counted.
constexpr gint64 kStopEndMicros = 1000 * 1000;
constexpr gint64 kStopQueueMicros = kStallMicros;
constexpr gulong kStopPollMicros = 5 * 1000;

template <typename Done>
void waitUnlessEncoding(const ConnectionProgress& progress, gint64 limit, Done done) {
  gint64 waited = 0;
  while (!done() && waited < limit) {
    g_usleep(kStopPollMicros);
    if (!progress.handoffRunning) waited += kStopPollMicros;
  }
}

bool playing(GstElement* pipeline) {
  GstState state = GST_STATE_NULL;
  gst_element_get_state(pipeline, &state, nullptr, 0);
  return state == GST_STATE_PLAYING;
}

std::string secondsText(uint32_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(bytes / 2) / kSampleRate);
  return text;
}

}  // namespace

// The caller holds the buffer. A tail of less than one sample is nothing.
void StreamRecorder::writeTail(SegmentCut cut) {
  if (nBytes < 2) return;
  console::out("writing the last " + secondsText(nBytes) + " s as a shorter segment (" +
               segmentCutName(cut) + ")");
  writeSegment(cut);
  std::memset(audioBuffer, 0, nBytes);
  setFill(0);
}

// Main thread: the source ended for good and its audio has all been handed
// off. A stop under way writes the tail itself.
void StreamRecorder::sourceFinished() {
  if (stopping || !writeGate.enter()) return;
  writeTail(SegmentCut::end);
  airTimeline.writeAllLines();
  writeGate.leave();
}

// Any thread but the handoff's; the process ends after it. A second stop
// signal during it ends the process at once, and the tail is lost.
void StreamRecorder::stopWithTail(SegmentCut cut) {
  stopping = true;
  // Said at once: the drain waits for that segment first.
  bool said = writeGate.busy();
  if (said) sayFinishingTheSegment();
  drainBeforeStop(cut == SegmentCut::stop);
  finishSegmentBeingWritten(writeGate, said);
  hold.retry();
  writeTail(cut);
  airTimeline.writeAllLines();
  hold.abandon();
}

// A failure on a streaming thread upstream of the handoff holds that thread,
// so only the queue is left to empty; a stop ends the connection as well.
void StreamRecorder::drainBeforeStop(bool endTheConnection) {
  if (mainPipeline == nullptr) return;
  if (endTheConnection && progress.broughtAudio() && !progress.endPassedHandoff &&
      playing(mainPipeline)) {
    endTheSource(streamSrc);
    waitUnlessEncoding(progress, kStopEndMicros,
                       [this] { return progress.endPassedHandoff.load(); });
  }
  waitUnlessEncoding(progress, kStopQueueMicros, [this] {
    return progress.endPassedHandoff || (!progress.handoffRunning && queuedBuffers(queue0) == 0);
  });
}
