#include "AirTimeline.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "Console.h"
#include "SegmentName.h"

namespace {

// What turns the monotonic clock, on which every anchor is kept, into UTC.
int64_t realMinusMonotonic() {
  return g_get_real_time() - g_get_monotonic_time();
}

int64_t samplesToMicros(uint64_t samples) {
  return static_cast<int64_t>(samples * 1000000 / kSampleRate);
}

int64_t microsToMillis(int64_t micros) {
  return micros >= 0 ? (micros + 500) / 1000 : -((-micros + 500) / 1000);
}

// What a join reports as missing: estimates a few ms apart are one seamless
// join, not a repeat.
constexpr double kSeamlessSeconds = 0.05;

}  // namespace

// The ending connection's estimate is final: anchors that waited for it to
// settle, or for its next program mark, take it as it is.
void AirTimeline::nextConnection(JoinCause cause, bool compareBytes) {
  if (envelope_.broughtAudio()) {
    auto ended = [this](Draft& draft) {
      for (Anchor* anchor : anchorsOf(draft)) {
        if (!anchor->resolved && anchor->connection == connection_) resolveAtEnd(*anchor);
      }
    };
    // Held segments too: else their lines, and all after them, would wait
    // for ever.
    ended(filling_);
    for (Draft& draft : waiting_) ended(draft);
    for (Draft& draft : held_) ended(draft);
    int64_t floor = marks_.empty() ? envelope_.floor() : marks_.back().floor;
    previousEnd_ = floor + samplesToMicros(envelope_.samples());
    samplesBefore_ += envelope_.samples();
    hadAudio_ = true;
  }
  bytesBefore_ = overlap_.passedBytes();
  cause_ = hadAudio_ ? cause : JoinCause::start;
  envelope_.reset();
  overlap_.nextConnection(compareBytes);
  ++connection_;
  connectionHanded_ = 0;
  lastTitle_.clear();
  hls_ = false;
  marks_.clear();
  lastProgramUtc_.reset();
  joinDue_ = true;
}

std::vector<AirTimeline::Anchor*> AirTimeline::anchorsOf(Draft& draft) {
  std::vector<Anchor*> anchors{&draft.start};
  for (JoinDraft& join : draft.joins) anchors.push_back(&join.at);
  return anchors;
}

AirTimeline::Anchor AirTimeline::anchorHere(uint64_t connectionSample) const {
  Anchor anchor;
  anchor.connection = connection_;
  anchor.sample = connectionSample;
  anchor.processSample = processHanded_;
  anchor.madeAt = g_get_monotonic_time();
  if (clock_ == AirClock::file) {
    anchor.resolved = true;
    anchor.monotonic = samplesToMicros(anchor.processSample);
  }
  return anchor;
}

// A connection with program marks is timed by them, once one has come at or
// after the anchor (or it waited for long enough); one without, by its
// arrival estimate once that has settled.
bool AirTimeline::resolve(Anchor& anchor, int64_t now) {
  if (anchor.resolved) return true;
  if (anchor.connection != connection_) return false;
  if (marks_.empty()) return resolveByEnvelope(anchor, now);
  bool waited = now - anchor.madeAt >= kLongestWaitMicros;
  if (marks_.back().sample < anchor.sample && !waited) return false;
  resolveFromMarks(anchor);
  return true;
}

// An HLS playlist's first mark comes a fragment in: until the longest wait
// is over, arrival is not taken for air time there.
bool AirTimeline::resolveByEnvelope(Anchor& anchor, int64_t now) {
  if (!envelope_.broughtAudio()) return false;
  bool waited = now - anchor.madeAt >= kLongestWaitMicros;
  if ((hls_ || !envelope_.settled()) && !waited) return false;
  resolveEnded(anchor, envelope_);
  return true;
}

// The mark at or just before the anchor (a discontinuity after it is not
// the anchor's), or else the first one after it.
void AirTimeline::resolveFromMarks(Anchor& anchor) const {
  const ProgramMark* mark = &marks_.front();
  for (const ProgramMark& later : marks_) {
    if (later.sample <= anchor.sample) mark = &later;
  }
  anchor.monotonic = mark->floor + samplesToMicros(anchor.sample);
  anchor.uncertainty = envelope_.longestBlockMicros() + kProgramUncertaintyMicros;
  anchor.program = true;
  anchor.resolved = true;
}

void AirTimeline::resolveAtEnd(Anchor& anchor) {
  if (marks_.empty()) {
    resolveEnded(anchor, envelope_);
  } else {
    resolveFromMarks(anchor);
  }
}

void AirTimeline::resolveEnded(Anchor& anchor, const AirEnvelope& ended) {
  anchor.monotonic = ended.floor() + samplesToMicros(anchor.sample);
  anchor.uncertainty = ended.uncertaintyMicros();
  anchor.resolved = true;
}

void AirTimeline::segmentStarts() {
  filling_.started = true;
  filling_.start = anchorHere(connectionHanded_);
  filling_.realOffset = clock_ == AirClock::file ? 0 : realMinusMonotonic();
}

// Since the last segment ended, so that a step between two segments is noted
// as well, on the later one, whose times then follow the new clock.
void AirTimeline::noteClockStep(Draft& draft) {
  if (clock_ == AirClock::file) return;
  int64_t now = realMinusMonotonic();
  int64_t since = lastEndOffset_.value_or(draft.realOffset);
  lastEndOffset_ = now;
  int64_t step = now - since;
  if (std::llabs(step) > kClockStepMicros) draft.record.clockStepMillis = microsToMillis(step);
}

uint64_t AirTimeline::segmentOffset() const {
  return filling_.started ? processHanded_ - filling_.start.processSample : 0;
}

void AirTimeline::recordJoin() {
  joinDue_ = false;
  JoinDraft join;
  join.offset = segmentOffset();
  join.at = anchorHere(0);
  join.cause = cause_;
  join.hasPrevious = hadAudio_ && clock_ != AirClock::file;
  join.previousEnd = previousEnd_;
  uint64_t dropped = overlap_.droppedBytes();
  if (dropped > 0 && bytesBefore_ > 0) {
    join.droppedSeconds = static_cast<double>(dropped) * static_cast<double>(samplesBefore_) /
                          static_cast<double>(bytesBefore_) / kSampleRate;
  }
  filling_.joins.push_back(join);
}

void AirTimeline::title(const std::string& text) {
  if (text == lastTitle_) return;
  lastTitle_ = text;
  filling_.titles.push_back({segmentOffset(), text});
}

// Kept on the monotonic clock, as every anchor is; the segment's own
// real-time offset turns it back into UTC. The decoder sends its tags again
// merged with others: a date-time already taken is no new mark.
void AirTimeline::programTime(int64_t utcMicros) {
  if (clock_ == AirClock::file || lastProgramUtc_ == utcMicros) return;
  lastProgramUtc_ = utcMicros;
  int64_t utcFloor = utcMicros - samplesToMicros(connectionHanded_);
  ProgramMark mark{connectionHanded_, utcFloor - realMinusMonotonic(), utcFloor};
  if (!marks_.empty() && std::llabs(utcFloor - marks_.back().utcFloor) > kProgramJumpMicros) {
    recordProgramJump(marks_.back(), mark);
  }
  marks_.push_back(mark);
  if (marks_.size() > kMarksKept) marks_.pop_front();
}

// The audio goes on, so nothing is dropped; `missing` is the jump, negative
// where the date-times went back.
void AirTimeline::recordProgramJump(const ProgramMark& before, const ProgramMark& after) {
  JoinDraft join;
  join.offset = segmentOffset();
  join.at = anchorHere(connectionHanded_);
  join.at.monotonic = after.floor + samplesToMicros(connectionHanded_);
  join.at.uncertainty = envelope_.longestBlockMicros() + kProgramUncertaintyMicros;
  join.at.program = true;
  join.at.resolved = true;
  join.cause = JoinCause::discontinuity;
  join.hasPrevious = true;
  join.previousEnd = join.at.monotonic - (after.utcFloor - before.utcFloor);
  filling_.joins.push_back(join);
}

void AirTimeline::segmentPublished(const std::string& name, uint64_t samples,
                                   const std::string& cut) {
  Draft draft = std::move(filling_);
  filling_ = Draft();
  std::optional<SegmentName> parsed = parseSegmentName(name, ".flac");
  if (!parsed || !draft.started) return;  // nothing on disk to describe
  draft.record.segment = name;
  draft.record.samples = samples;
  draft.record.clock = clock_;
  draft.record.cut = cut;
  draft.record.titles = std::move(draft.titles);
  draft.nameSecond = parsed->second;
  noteClockStep(draft);
  waiting_.push_back(std::move(draft));
}

void AirTimeline::segmentHeld(uint64_t samples, const std::string& cut) {
  Draft draft = std::move(filling_);
  filling_ = Draft();
  draft.record.samples = samples;
  draft.record.clock = clock_;
  draft.record.cut = cut;
  draft.record.titles = std::move(draft.titles);
  noteClockStep(draft);
  held_.push_back(std::move(draft));
}

void AirTimeline::heldPublished(const std::string& name) {
  if (held_.empty()) return;
  Draft draft = std::move(held_.front());
  held_.pop_front();
  std::optional<SegmentName> parsed = parseSegmentName(name, ".flac");
  if (!parsed || !draft.started) return;
  draft.record.segment = name;
  draft.nameSecond = parsed->second;
  waiting_.push_back(std::move(draft));
}

void AirTimeline::heldDropped() {
  if (!held_.empty()) held_.pop_front();
}

bool AirTimeline::ready(Draft& draft, int64_t now) {
  bool known = true;
  for (Anchor* anchor : anchorsOf(draft)) known &= resolve(*anchor, now);
  return known;
}

bool AirTimeline::lineReady() {
  return !waiting_.empty() && ready(waiting_.front(), g_get_monotonic_time());
}

TimelineRecord AirTimeline::finished(const Draft& draft) const {
  TimelineRecord record = draft.record;
  if (draft.start.program) record.clock = AirClock::program;
  record.airMillis = microsToMillis(draft.start.monotonic + draft.realOffset);
  record.uncertaintyMillis = static_cast<int>((draft.start.uncertainty + 999) / 1000);
  for (const JoinDraft& join : draft.joins) record.joins.push_back(finishedJoin(join, draft));
  return record;
}

TimelineJoin AirTimeline::finishedJoin(const JoinDraft& draft, const Draft& segment) {
  TimelineJoin join;
  join.offset = draft.offset;
  join.airMillis = microsToMillis(draft.at.monotonic + segment.realOffset);
  join.cause = draft.cause;
  if (draft.hasPrevious) {
    double missing =
        static_cast<double>(microsToMillis(draft.at.monotonic - draft.previousEnd)) / 1000;
    if (missing < 0 && missing > -kSeamlessSeconds) missing = 0;
    join.missingSeconds = missing;
  }
  join.droppedSeconds = static_cast<double>(std::llround(draft.droppedSeconds * 1000)) / 1000;
  return join;
}

void AirTimeline::resolveNow(Anchor& anchor) {
  if (!anchor.resolved && anchor.connection == connection_ && envelope_.broughtAudio()) {
    resolveAtEnd(anchor);
  }
}

void AirTimeline::writeAllLines() {
  for (Draft& draft : waiting_) {
    for (Anchor* anchor : anchorsOf(draft)) resolveNow(*anchor);
  }
  writeReadyLines();
}

void AirTimeline::writeReadyLines() {
  int folder = -1;
  int64_t now = g_get_monotonic_time();
  while (!waiting_.empty() && ready(waiting_.front(), now)) {
    if (folder < 0) folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const Draft& draft = waiting_.front();
    std::string failed = folder < 0 ? "the working directory cannot be opened"
                                    : appendTimelineLine(folder, finished(draft), draft.nameSecond);
    if (!failed.empty() && !reportedFailure_) {
      console::err("timeline line for " + draft.record.segment + " not written: " + failed);
    }
    reportedFailure_ = !failed.empty();
    waiting_.pop_front();
  }
  if (folder >= 0) close(folder);
}
