/*
 * Builds what a day page draws from an archive. Both forms of readDayView end in the one that
 * takes an Archive, which stops at the archive's error, asks for coverage only up to the present,
 * then gathers joins and titles segment by segment and sorts them by time.
 */
#include "DayView.h"

#include <algorithm>
#include <cstdio>

#include "PageParts.h"
#include "StationRoot.h"

namespace {

// The air time of sample `offset` of `segment`; none when no piece holds it.
std::optional<int64_t> airTimeOf(const ArchiveSegment& segment, uint64_t offset) {
  // Each piece covers a half-open range: with firstSample 1000 and samples 500 it holds offsets
  // 1000 to 1499, so offset 1500 belongs to a piece that starts there.
  for (const AirPiece& piece : segment.pieces) {
    if (offset >= piece.firstSample && offset < piece.firstSample + piece.samples) {
      return piece.airMillis + samplesToMillis(offset - piece.firstSample);
    }
  }
  return std::nullopt;
}

void addMarks(const ArchiveSegment& segment, int64_t begin, int64_t end, DayView& view) {
  if (!segment.record) return;
  for (const TimelineJoin& join : segment.record->joins) {
    // A segment can reach past the span asked for, so each mark is tested itself. A mark at end is
    // left to the next span, and two adjoining spans never both show it.
    if (join.airMillis >= begin && join.airMillis < end) {
      view.joins.push_back({join.airMillis, joinText(join)});
    }
  }
  for (const TimelineTitle& title : segment.record->titles) {
    std::optional<int64_t> at = airTimeOf(segment, title.offset);
    if (at && *at >= begin && *at < end) view.titles.push_back({*at, title.text});
  }
}

// "6.2 s" below a minute, else "1 h 00 min" as the pages show lengths.
std::string seconds(double value) {
  // Adding 0.5 before the cast rounds to the nearest millisecond instead of cutting down.
  if (value >= 60) return lengthText(int64_t(value * 1000 + 0.5));
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", value);
  return text;
}

}  // namespace

// A playlist's date-time that jumps leaves nothing out and repeats nothing:
// the audio goes on, and says how its air time moved.
std::string joinText(const TimelineJoin& join) {
  std::string text = joinCauseName(join.cause);
  // For a discontinuity the sign gives the direction: -2.5 reads "2.5 s back". Without a measured
  // jump it falls through to the wording below.
  if (join.cause == JoinCause::discontinuity && join.missingSeconds) {
    double jump = *join.missingSeconds;
    return text + ": the playlist's time jumps " + seconds(jump >= 0 ? jump : -jump) +
           (jump >= 0 ? " ahead" : " back");
  }
  // For other causes the sign separates a hole from an overlap: 6.2 gives ", 6.2 s missing" and -3
  // gives ", 3.0 s heard twice".
  if (join.missingSeconds && *join.missingSeconds >= 0) {
    text += ", " + seconds(*join.missingSeconds) + " missing";
  } else if (join.missingSeconds) {
    text += ", " + seconds(-*join.missingSeconds) + " heard twice";
  }
  if (join.droppedSeconds > 0) text += ", " + seconds(join.droppedSeconds) + " repeat dropped";
  return text;
}

DayView readDayView(int folderFd, int64_t begin, int64_t end, int64_t now) {
  Archive archive(descriptorPath(folderFd));
  return readDayView(archive, begin, end, now);
}

DayView readDayView(Archive& archive, int64_t begin, int64_t end, int64_t now) {
  DayView view;
  if (!archive.error().empty()) {
    view.error = archive.error();
    return view;
  }
  // Holds now within the span: for 1000 to 5000, a now of 3000 gives 3000, 9000 gives 5000 and 500
  // gives 1000. In the last case nothing has aired and coverage is not asked for.
  int64_t aired = std::min(end, std::max(begin, now));
  if (aired > begin) {
    Coverage coverage = archive.coverage(begin, aired);
    view.recorded = coverage.audio;
    view.gaps = coverage.gaps;
  }
  for (const ArchiveSegment& segment : archive.segmentsBetween(begin, end)) {
    addMarks(segment, begin, end, view);
  }
  auto byTime = [](const DayMark& a, const DayMark& b) { return a.at < b.at; };
  std::sort(view.joins.begin(), view.joins.end(), byTime);
  std::sort(view.titles.begin(), view.titles.end(), byTime);
  return view;
}
