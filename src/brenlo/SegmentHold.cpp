/*
 * Publishes segments to the folder and keeps those it refuses in memory, as finished FLAC, in a
 * queue with the oldest at the front. publish() first calls retry() to empty that queue, then
 * encodes the new segment straight into the folder, and falls back to keep() when the folder
 * fails. refused() and worksAgain() open and close a period of failure, and report the totals
 * gathered in between. abandon() gives up whatever is still queued.
 */
#include "SegmentHold.h"

#include <cstdio>

#include "Console.h"
#include "FailureReport.h"
#include "PcmFormat.h"

namespace {

std::string seconds(uint64_t samples) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", double(samples) / kSampleRate);
  return text;
}

std::string mebibytes(size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
  return text;
}

std::string segments(size_t count) {
  return std::to_string(count) + (count == 1 ? " segment" : " segments");
}

}  // namespace

std::string SegmentHold::publish(const unsigned char* audio, uint32_t nBytes, std::time_t second) {
  lastHeld_ = false;
  // Held segments go first, so that files appear in the order they were recorded. While one is
  // still refused, the new segment joins the queue without being tried.
  if (!retry()) {
    // Counted after retry(), since refused() may just have set the count back to 0 for a new
    // reason; this segment is then its first.
    ++causeCount_;
    keep(audio, nBytes, second);
    return "";
  }
  std::string name;
  FolderFailure failure;
  encodeFlacSegment(audio, nBytes, second, &name, &failure);
  // An empty name without a folder error means the encoding itself failed, so the segment is not
  // held.
  if (name.empty() && failure.error != 0) {
    refused(failure);
    ++causeCount_;
    keep(audio, nBytes, second);
  }
  return name;
}

bool SegmentHold::retry() {
  while (!queue_.empty()) {
    FolderFailure failure;
    std::string name = publishEncodedSegment(queue_.front().flac, queue_.front().second, failure);
    if (name.empty()) {
      refused(failure);
      // The refused segment stays at the front, so the next call starts with it again.
      return false;
    }
    if (onPublished) onPublished(name);
    ++written_;
    // The totals and the size are read from the front entry, so they must be updated before it is
    // popped.
    writtenSamples_ += queue_.front().samples;
    bytes_ -= queue_.front().flac.size();
    queue_.pop_front();
    count_ = queue_.size();
  }
  if (failing_) worksAgain();
  return true;
}

void SegmentHold::abandon() {
  // Makes no last attempt of its own; a caller that wants one calls retry() first.
  if (queue_.empty()) return;
  uint64_t samples = 0;
  for (const Held& held : queue_) samples += held.samples;
  console::err(segments(queue_.size()) + " held in memory (" + seconds(samples) +
                   ") are lost: the folder still refuses them",
               console::Priority::error);
  queue_.clear();
  count_ = 0;
  bytes_ = 0;
}

// Encoded again, into memory: the folder's file is gone with its failure.
void SegmentHold::keep(const unsigned char* audio, uint32_t nBytes, std::time_t second) {
  Held held;
  held.flac = encodeFlacToMemory(audio, nBytes);
  held.second = second;
  // Whole samples only: 88200 bytes of 16-bit mono are 44100 samples, reported as "1.000 s".
  held.samples = nBytes / kBytesPerSample;
  if (held.flac.empty()) {
    console::err("a segment the folder refused (" + seconds(held.samples) +
                     ") could not be encoded into memory either: it is lost",
                 console::Priority::error);
    ++dropped_;
    droppedSamples_ += held.samples;
    return;
  }
  bytes_ += held.flac.size();
  queue_.push_back(std::move(held));
  count_ = queue_.size();
  // Set only once the segment is really queued. It stays true through dropBeyondBound(), which
  // never removes the newest.
  lastHeld_ = true;
  dropBeyondBound();
}

// The newest is kept whatever its size: it is the one most recently heard.
void SegmentHold::dropBeyondBound() {
  while (bytes_ > bound_ && queue_.size() > 1) {
    const Held& oldest = queue_.front();
    console::err("the held segments passed " + mebibytes(bound_) + ": the oldest, " +
                     seconds(oldest.samples) + " (" + mebibytes(oldest.flac.size()) +
                     "), is dropped",
                 console::Priority::error);
    ++dropped_;
    droppedSamples_ += oldest.samples;
    bytes_ -= oldest.flac.size();
    queue_.pop_front();
    count_ = queue_.size();
    // Called after the entry is gone, so bytes_ and count_ already leave it out.
    if (onDropped) onDropped();
  }
}

// The reason is said when writing starts to fail and when it changes; the
// segments that meet the same reason are counted.
void SegmentHold::refused(const FolderFailure& failure) {
  std::string cause = folderFailureCause(failure.creating, failure.error);
  if (!failing_) {
    console::err("writing segments fails: " + cause + "; they are held in memory (up to " +
                     mebibytes(bound_) + ") and written once the folder takes them",
                 console::Priority::error);
  } else if (cause != cause_) {
    console::err("writing segments still fails, now: " + cause + " (the last reason held for " +
                     segments(causeCount_) + ")",
                 console::Priority::error);
    causeCount_ = 0;
  }
  // Starts the count for a new reason at 0; publish() adds the segment at hand afterwards.
  if (!failing_ || cause != cause_) causeCount_ = 0;
  failing_ = true;
  cause_ = cause;
}

void SegmentHold::worksAgain() {
  std::string line = "writing segments works again: " + segments(written_) + " held (" +
                     seconds(writtenSamples_) + ") written";
  if (dropped_ > 0) line += ", " + segments(dropped_) + " (" + seconds(droppedSamples_) + ") lost";
  console::err(line + "; the last reason held for " + segments(causeCount_),
               console::Priority::warning);
  // Everything counted for this period is cleared, so that the next failure is announced anew and
  // reports only its own segments.
  failing_ = false;
  cause_.clear();
  causeCount_ = 0;
  written_ = 0;
  writtenSamples_ = 0;
  dropped_ = 0;
  droppedSamples_ = 0;
}
