// What the recorder writes down about each segment it publishes: when its
// first sample was on air, every join inside it (where a new connection's
// audio begins, when that was on air, why, how much air time is missing
// there and how much repeated audio was dropped), and the titles the stream
// announced, each at the sample where it arrived. One line per published
// segment goes into the station's timeline, after the segment (a line never
// names audio that is not on disk). A line waits while the air time it
// needs has not settled (the few seconds after a connect burst), and is
// written once it has, or once that connection has ended, with the larger
// uncertainty it then has. An HLS playlist's EXT-X-PROGRAM-DATE-TIME,
// where it has one, gives the air time directly: the demuxer passes it on
// as a date-time tag before its fragment's first sample, and a connection
// that brings such marks is timed by them instead of by arrival.
//
// Threads: nextConnection() runs on the main loop while the pipeline is
// stopped; the source's streaming thread feeds envelope() and overlap();
// everything else runs on the handoff thread.
#ifndef BRENLO_AIR_TIMELINE_H
#define BRENLO_AIR_TIMELINE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "AirEnvelope.h"
#include "BurstOverlap.h"
#include "Timeline.h"

class AirTimeline {
 public:
  // A step of the system clock larger than this is noted, not followed
  // inside a segment.
  static constexpr int64_t kClockStepMicros = 500 * 1000;
  // A line waits at most this long for its connection's estimate to settle.
  static constexpr int64_t kLongestWaitMicros = 30 * 1000000;
  // How far a program time may be off, besides one decoded block (the
  // demuxer's date-time tag was seen to come one AAC frame before its
  // fragment's first sample after a mid-stream join): the playlist's
  // milliseconds.
  static constexpr int64_t kProgramUncertaintyMicros = 2000;
  // Program marks kept per connection, oldest dropped first.
  static constexpr size_t kMarksKept = 64;
  // A program mark that puts the connection's audio this much earlier or
  // later than the mark before it is a jump of the playlist's date-time (at
  // an EXT-X-DISCONTINUITY): a join there. Marks of one stretch agree to a
  // decoded block.
  static constexpr int64_t kProgramJumpMicros = 500 * 1000;

  AirEnvelope& envelope() { return envelope_; }
  BurstOverlap& overlap() { return overlap_; }

  // A new connection; `cause` is what its join says if it brings audio, and
  // `compareBytes` whether its first bytes may repeat the last one's.
  void nextConnection(JoinCause cause, bool compareBytes);

  // The clock the air times are on; set before the first connection.
  void useClock(AirClock clock) { clock_ = clock; }

  // Handoff thread: a block of the connection is about to go in.
  void blockArrives() {
    if (joinDue_) recordJoin();
  }
  // The segment's first sample goes in next.
  void segmentStarts();
  void handed(uint64_t samples) {
    connectionHanded_ += samples;
    processHanded_ += samples;
  }
  // A title announced in the stream, before the next sample.
  void title(const std::string& text);
  // Any streaming thread: this connection's source is an HLS playlist.
  void sourceIsHls() { hls_ = true; }
  bool hlsSource() const { return hls_; }
  // The program date-time (UTC µs) of the next sample.
  void programTime(int64_t utcMicros);
  // The segment being filled was published as `name` (empty when it could
  // not be); `cut` says why it is short, or is empty.
  void segmentPublished(const std::string& name, uint64_t samples, const std::string& cut = "");
  // The segment being filled could not be published yet (the folder refused
  // it, and it is held in memory): its line waits, in order, until
  // heldPublished() names it or heldDropped() gives it up, oldest first.
  void segmentHeld(uint64_t samples, const std::string& cut = "");
  void heldPublished(const std::string& name);
  void heldDropped();
  // Whether a published segment's line is still to be written.
  bool linesWaiting() const { return !waiting_.empty(); }
  // Whether the first of them can be written now.
  bool lineReady();
  // Appends the lines whose air times are known, in order, to the timeline
  // in the working directory; says on the console what failed.
  void writeReadyLines();
  // The recording ends (a stop, the source's end): the lines still waiting
  // for this connection's estimate to settle are written with the
  // uncertainty it has now, then all that are ready.
  void writeAllLines();

 private:
  // A sample whose air time is wanted: the connection it came by and its
  // place there.
  struct Anchor {
    unsigned connection = 0;
    uint64_t sample = 0;         // in the connection
    uint64_t processSample = 0;  // since the process began (file clock)
    int64_t madeAt = 0;          // monotonic µs
    bool resolved = false;
    bool program = false;   // timed by program marks
    int64_t monotonic = 0;  // its air time on the monotonic clock
    int64_t uncertainty = 0;
  };
  // Where a program date-time arrived: the connection's sample it marks, and
  // the air time it gives the connection's sample 0, on the monotonic clock.
  struct ProgramMark {
    uint64_t sample = 0;
    int64_t floor = 0;
    int64_t utcFloor = 0;  // the same on the playlist's clock, which no step of ours moves
  };
  struct JoinDraft {
    uint64_t offset = 0;
    Anchor at;
    JoinCause cause = JoinCause::start;
    bool hasPrevious = false;
    int64_t previousEnd = 0;  // monotonic air time just past the last connection's audio
    double droppedSeconds = 0;
  };
  struct Draft {
    bool started = false;
    Anchor start;
    int64_t realOffset = 0;  // real-time minus monotonic clock when it started
    std::vector<JoinDraft> joins;
    std::vector<TimelineTitle> titles;
    TimelineRecord record;
    int64_t nameSecond = 0;
  };

  static std::vector<Anchor*> anchorsOf(Draft& draft);
  Anchor anchorHere(uint64_t connectionSample) const;
  bool resolve(Anchor& anchor, int64_t now);
  void resolveEnded(Anchor& anchor, const AirEnvelope& ended);
  void resolveFromMarks(Anchor& anchor) const;
  // The ending connection's: by its marks where it brought any.
  void resolveAtEnd(Anchor& anchor);
  bool resolveByEnvelope(Anchor& anchor, int64_t now);
  void resolveNow(Anchor& anchor);
  bool ready(Draft& draft, int64_t now);
  TimelineRecord finished(const Draft& draft) const;
  static TimelineJoin finishedJoin(const JoinDraft& draft, const Draft& segment);
  void recordJoin();
  // The program time jumps at the connection's next sample, from `before`'s
  // stretch to `after`'s.
  void recordProgramJump(const ProgramMark& before, const ProgramMark& after);
  // Notes on the segment that ends now how far the system clock stepped.
  void noteClockStep(Draft& draft);
  // Where the next sample goes in the segment being filled.
  uint64_t segmentOffset() const;

  AirClock clock_ = AirClock::air;
  AirEnvelope envelope_;
  BurstOverlap overlap_;
  unsigned connection_ = 0;
  std::atomic<bool> joinDue_{false};
  JoinCause cause_ = JoinCause::start;
  bool hadAudio_ = false;       // some connection brought audio before this one
  int64_t previousEnd_ = 0;     // monotonic air time past the last audio of the last one
  uint64_t bytesBefore_ = 0;    // audio bytes passed before this connection
  uint64_t samplesBefore_ = 0;  // and the samples they gave
  uint64_t connectionHanded_ = 0;
  uint64_t processHanded_ = 0;
  std::string lastTitle_;
  std::atomic<bool> hls_{false};
  std::deque<ProgramMark> marks_;  // this connection's, in order
  std::optional<int64_t> lastProgramUtc_;
  Draft filling_;
  std::deque<Draft> waiting_;
  std::deque<Draft> held_;                // segments held in memory, oldest first
  std::optional<int64_t> lastEndOffset_;  // real-time minus monotonic when the last segment ended
  bool reportedFailure_ = false;
};

#endif
