// What the streaming threads tell the main loop about the current connection:
// how much audio it has handed to the recorder and when, whether a handoff is
// running right now, and whether the stream's end has passed the handoff.
// The main loop resets it while the pipeline is stopped, so no streaming
// thread writes it then; otherwise every field is written by one streaming
// thread and read by the main loop.
#ifndef BRENLO_CONNECTION_PROGRESS_H
#define BRENLO_CONNECTION_PROGRESS_H

#include <atomic>
#include <cstdint>

struct ConnectionProgress {
  std::atomic<int64_t> connectedAt{0};        // monotonic µs of the connect
  std::atomic<int64_t> firstAudioAt{0};       // start of the first handoff, 0 before
  std::atomic<int64_t> lastAudioAt{0};        // end of the last handoff, 0 before
  std::atomic<uint64_t> bytesHanded{0};       // PCM bytes handed off
  std::atomic<bool> handoffRunning{false};    // from its first line to its last, encode included
  std::atomic<bool> endPassedHandoff{false};  // EOS went by: everything before it was handed off

  void reset(int64_t now) {
    connectedAt = now;
    firstAudioAt = 0;
    lastAudioAt = 0;
    bytesHanded = 0;
    handoffRunning = false;
    endPassedHandoff = false;
  }

  void handoffStarts(int64_t now) {
    handoffRunning = true;
    if (firstAudioAt.load() == 0) firstAudioAt = now;
  }

  // Stored after the block is in the segment buffer (and any segment it
  // completed is published), so a reader that sees the handoff idle sees
  // its bytes counted.
  void handoffEnds(uint64_t bytes, int64_t now) {
    bytesHanded += bytes;
    lastAudioAt = now;
    handoffRunning = false;
  }

  bool broughtAudio() const { return bytesHanded.load() > 0; }
};

#endif
