// When a connection's first sample was on air, from when its decoded blocks
// arrive: a live stream plays at its rate, so the arrival of sample k minus
// k / 44100 s never falls below the air time of sample 0 (plus the path's
// small delay), and comes closest to it whenever a block arrives without
// delay. The connect burst, which brings seconds of audio at once, shows as
// values above that floor: the floor is only trusted once it has stopped
// falling ("settled"). The sender's clock and ours drift apart by some
// parts per million, so the floor may creep up by kCreepPpm of the time
// that passes: it follows a slow sender instead of holding an old value for
// days. One streaming thread writes (block()); any thread may read.
#ifndef BRENLO_AIR_ENVELOPE_H
#define BRENLO_AIR_ENVELOPE_H

#include <atomic>
#include <cstdint>

#include "PcmConstants.h"

class AirEnvelope {
 public:
  static constexpr int64_t kCreepPpm = 300;
  // The floor counts as settled once it has not fallen by more than
  // kSettleDropMicros for kSettleMicros of arrivals.
  static constexpr int64_t kSettleDropMicros = 2000;
  static constexpr int64_t kSettleMicros = 2 * 1000000;
  // What an arrival cannot tell apart: the network's jitter.
  static constexpr int64_t kJitterMicros = 10000;

  // Only while no streaming thread runs.
  void reset() {
    samples_ = 0;
    floor_ = 0;
    settled_ = false;
    firstValue_ = 0;
    longestBlock_ = 0;
    lowest_ = 0;
    lowestAt_ = 0;
    lastDropAt_ = 0;
    firstAt_ = 0;
  }

  // A decoded block of `samples` arrived at monotonic `now` (µs).
  void block(uint64_t samples, int64_t now) {
    uint64_t total = samples_.load(std::memory_order_relaxed) + samples;
    samples_.store(total, std::memory_order_relaxed);
    int64_t value = now - static_cast<int64_t>(total * 1000000 / kSampleRate);
    if (samples > longestBlock_.load(std::memory_order_relaxed)) longestBlock_ = samples;
    if (firstAt_ == 0) {
      firstAt_ = lastDropAt_ = lowestAt_ = now;
      lowest_ = firstValue_ = value;
    }
    int64_t crept = lowest_ + (now - lowestAt_) * kCreepPpm / 1000000;
    if (value < crept) {
      if (crept - value > kSettleDropMicros) lastDropAt_ = now;
      lowest_ = value;
      lowestAt_ = now;
      crept = value;
    }
    floor_.store(crept, std::memory_order_release);
    if (!settled_.load(std::memory_order_relaxed) && now - lastDropAt_ >= kSettleMicros &&
        now - firstAt_ >= kSettleMicros) {
      settled_.store(true, std::memory_order_release);
    }
  }

  bool broughtAudio() const { return samples_.load(std::memory_order_relaxed) > 0; }
  uint64_t samples() const { return samples_.load(std::memory_order_relaxed); }
  bool settled() const { return settled_.load(std::memory_order_acquire); }
  // Monotonic µs: the air time of sample 0 plus the path's delay.
  int64_t floor() const { return floor_.load(std::memory_order_acquire); }
  int64_t longestBlockMicros() const {
    return static_cast<int64_t>(longestBlock_.load() * 1000000 / kSampleRate);
  }
  // How far the estimate may be off: a block's length (it is timed when it
  // is whole) and the jitter; while unsettled, also all the floor fell.
  int64_t uncertaintyMicros() const {
    int64_t error = longestBlockMicros() + kJitterMicros;
    if (!settled()) error += firstValue_.load() - floor();
    return error;
  }

 private:
  std::atomic<uint64_t> samples_{0};
  std::atomic<int64_t> floor_{0};
  std::atomic<bool> settled_{false};
  std::atomic<int64_t> firstValue_{0};
  std::atomic<uint64_t> longestBlock_{0};
  // The streaming thread's own.
  int64_t lowest_ = 0;
  int64_t lowestAt_ = 0;
  int64_t lastDropAt_ = 0;
  int64_t firstAt_ = 0;
};

#endif
