// StreamRecorder's connection life: what a connection repeats of the last
// one is dropped before the decoder; a live network source that ends, fails
// or stalls is drained into the segment buffer and connected again; a fatal
// failure on a streaming thread publishes the segment being written first.
#include <string>

#include "Console.h"
#include "NetworkSourceGuard.h"
#include "PcmFormat.h"
#include "SourceQueries.h"
#include "StallWatch.h"
#include "StopSignals.h"
#include "StreamRecorder.h"

namespace {

// After an error, audio already received may still be on its way to the
// segment buffer. It has all arrived once the stream's end has passed the
// handoff; where no end comes (an error inside the decoder, a stall), once
// no handoff runs, queue0 is empty and none has run for this long.
constexpr gint64 kQuietMicros = 500 * 1000;
// A queue that hands nothing on for as long as a connection takes to count
// as stalled, with no handoff running, is stopped (flushing, or its thread
// ended): what it holds never arrives.
constexpr gint64 kStuckMicros = kStallMicros;
constexpr guint kDrainPollMillis = 50;

}  // namespace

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
  recorder->sourceFinished();
  return G_SOURCE_REMOVE;
}

// A live network source that ended, failed or stalled is connected again
// once what it delivered is in the segment buffer; a file, or a source that
// ended where it said it would, is done, so that the same audio is not
// recorded twice. One failure often brings several messages: they make one
// reconnect.
void StreamRecorder::sourceEnded(End why) {
  batching.release();
  if (stopping) return;  // the stop drains the connection itself
  if (!reconnects) {
    // Everything before the end has passed the handoff once the sink has it.
    if (why == End::byServer) sourceFinished();
    return;
  }
  if (ending != End::none) return;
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
  gint64 received = pcmBytesToMicros(progress.bytesHanded);
  if (announcedMicros > 0 && receivedAllAnnounced(received, announcedMicros)) {
    reconnects = false;
    sourceFinished();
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
  } else if (recorder->reconnects && !recorder->stopping) {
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
  gint64 now = g_get_monotonic_time();
  gint64 awakeSince = recorder->awake.since(now);
  if (recorder->ending != End::none || recorder->repeatedSource || recorder->stopping) {
    return G_SOURCE_CONTINUE;
  }
  gint64 stalled =
      stalledFor(recorder->progress, hasAdaptiveDemuxer(recorder->streamSrc), now, awakeSince);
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
  airTimeline.useClock(isNetworkUri(uri) ? AirClock::air : AirClock::file);
  airTimeline.nextConnection(joinCause(), /*compareBytes=*/reconnects);
  ending = End::none;
  progress.reset(g_get_monotonic_time());
  repeatedSource = false;
  g_object_set(streamSrc, "uri", uri, nullptr);
  gst_element_set_state(mainPipeline, GST_STATE_PLAYING);
  return 0;
}

// What the next connection's join will say, from how the last one ended:
// given up as stalled, brought no audio (the source was away), or dropped
// after audio.
JoinCause StreamRecorder::joinCause() const {
  if (ending == End::byStall) return JoinCause::stall;
  return progress.broughtAudio() ? JoinCause::reconnect : JoinCause::outage;
}

// The source's pads, and their links, go with the stop.
int StreamRecorder::disconnect() {
  batching.release();
  gst_element_set_state(mainPipeline, GST_STATE_NULL);
  return 0;
}

// A fatal failure on a streaming thread upstream of the handoff: the segment
// being written, if any, is published first, then what the buffer holds.
void StreamRecorder::exitAfterSegment(const std::string& message, SegmentCut cut) {
  console::err(message);
  stopWithTail(cut);
  _exit(1);
}
