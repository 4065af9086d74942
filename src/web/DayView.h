// What a station's archive holds over a span of air time, in the terms the
// pages draw: the spans recorded and the gaps (both from the archive index's
// coverage, up to the present), the joins where a new connection's audio
// begins, and the titles the station announced (from the timeline).
#ifndef BRENLO_WEB_DAY_VIEW_H
#define BRENLO_WEB_DAY_VIEW_H

#include <cstdint>
#include <string>
#include <vector>

#include "Archive.h"

struct DayMark {
  int64_t at = 0;    // Unix milliseconds
  std::string text;  // a title, or what a join was
};

struct DayView {
  std::vector<AirSpan> recorded;  // merged, in order
  std::vector<AirSpan> gaps;      // of the part of the span already on air
  std::vector<DayMark> joins;
  std::vector<DayMark> titles;
  std::string error;  // why the folder could not be read
};

// The archive in the folder open as `folderFd` between `begin` and `end`;
// what lies after `now` is neither audio nor gap.
DayView readDayView(int folderFd, int64_t begin, int64_t end, int64_t now);
// The same from an index already made.
DayView readDayView(Archive& archive, int64_t begin, int64_t end, int64_t now);

// "outage, 6.2 s missing": what a join was, for people.
std::string joinText(const TimelineJoin& join);

#endif
