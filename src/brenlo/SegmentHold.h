// Segments that the folder refused (a full disk, a failing one, a folder
// made read-only) are not lost at once: each is encoded into memory and held,
// and the held ones are published, oldest first and under the names their
// time gave them, as soon as the folder takes them again. While any is held a
// new segment joins the queue behind them, so that they land in order.
//
// What is held is bounded: 512 MiB of FLAC, or the one newest segment where
// it alone is larger (a segment of several hours); beyond that the oldest is
// dropped, with a line that says how much audio went. That writing fails is
// said once, with the folder and the system's reason (errno); a new reason
// is said when it changes, with how many segments the last one held for;
// once writing works again one line says what was kept and what was lost.
// What is still held when the process ends is lost, and said so.
//
// Threads: publish(), retry() and abandon() run with the recorder's write
// gate held (the handoff, the main loop's retry, the stopping thread), so
// only one runs at a time; held() may be read from any thread.
#ifndef BRENLO_SEGMENT_HOLD_H
#define BRENLO_SEGMENT_HOLD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>

#include "FlacSegmentEncoder.h"

class SegmentHold {
 public:
  static constexpr size_t kBoundBytes = size_t(512) << 20;

  explicit SegmentHold(size_t boundBytes = kBoundBytes) : bound_(boundBytes) {}

  // Publishes one segment of PCM named for `second`, after the held ones;
  // holds it when the folder refuses it, or when others are still held.
  // Returns its name, or "" when it was not published now.
  std::string publish(const unsigned char* audio, uint32_t nBytes, std::time_t second);
  // Publishes the held segments while the folder takes them; true when none
  // is left.
  bool retry();
  // The process ends: what is still held is lost, and said so.
  void abandon();
  size_t held() const { return count_.load(); }
  // Whether the last publish() held its segment.
  bool lastHeld() const { return lastHeld_; }
  // Told, oldest first, when a held segment is published (with its name) and
  // when one is dropped beyond the bound.
  std::function<void(const std::string& name)> onPublished;
  std::function<void()> onDropped;

  void setBound(size_t boundBytes) { bound_ = boundBytes; }

 private:
  struct Held {
    std::string flac;
    std::time_t second = 0;
    uint64_t samples = 0;
  };

  void keep(const unsigned char* audio, uint32_t nBytes, std::time_t second);
  void dropBeyondBound();
  void refused(const FolderFailure& failure);
  void worksAgain();

  size_t bound_;
  bool lastHeld_ = false;
  std::deque<Held> queue_;
  std::atomic<size_t> count_{0};
  size_t bytes_ = 0;
  // The failure under way: its reason, said once, and how many segments met it.
  bool failing_ = false;
  std::string cause_;
  size_t causeCount_ = 0;
  size_t written_ = 0;  // held segments published since writing failed
  uint64_t writtenSamples_ = 0;
  size_t dropped_ = 0;
  uint64_t droppedSamples_ = 0;
};

#endif
