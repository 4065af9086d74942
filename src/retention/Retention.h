// One retention run over one station folder: which segments have been kept
// long enough, and their deletion with their timeline lines.
//
// A segment goes when the air time of its last sample is more than the keep
// time ago, no hold in force touches its air span, it is not the station's
// newest segment, and its air span is known. Only regular files named as
// brenlo names segments are ever deleted, by their name in the folder
// (never through a link).
//
// Order, so that a run killed at any point leaves what the readers handle:
// first the timeline day files lose the lines of the segments to go
// (each rewritten atomically), then the segments are unlinked, then the
// folder is synced. A crash in between leaves segments without lines, which
// is what a crash of brenlo between publishing a segment and appending its
// line leaves too, and never a line that names a missing segment. A day file
// is rewritten only once brenlo no longer appends to it (an hour after its
// UTC day ended); a segment whose line is in a newer file waits for a later
// run.
#ifndef BRENLO_RETENTION_RETENTION_H
#define BRENLO_RETENTION_RETENTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "Holds.h"
#include "SegmentSpans.h"

constexpr const char* kStateFile = "retention-state.txt";
constexpr int64_t kDayMillis = 24LL * 60 * 60 * 1000;
// How long after its UTC day ends a timeline day file may still get lines:
// a segment named just before midnight is published and its line appended
// once its encode ends (about half a minute for the longest segment).
constexpr int64_t kDayFileSettleMillis = 60LL * 60 * 1000;

enum class Verdict {
  expired,   // to be deleted
  young,     // its last sample is within the keep time
  held,      // a hold in force touches it
  newest,    // the station's newest segment is never deleted
  unknown,   // no timeline line and no readable STREAMINFO: its span is unknown
  lineOpen,  // its line is in a day file brenlo may still append to
};

struct Judged {
  const SegmentSpan* span;
  Verdict verdict;
};

// Each segment of `spans` (oldest first), judged at `nowMillis`.
std::vector<Judged> judgeSegments(const std::vector<SegmentSpan>& spans,
                                  const std::vector<Hold>& holds, long keepDays, int64_t nowMillis);

struct RunOptions {
  long keepDays = 0;
  int64_t nowMillis = 0;
  bool dryRun = false;
};

struct StationRun {
  size_t deleted = 0;  // or, dry, that would be
  size_t held = 0;
  size_t kept = 0;  // every other segment
  bool failed = false;
};

// Runs over `folder` (as given, for the messages), printing a line per
// deletion and a summary; errors on standard error.
StationRun runRetention(const std::string& folder, const RunOptions& options);

#endif
