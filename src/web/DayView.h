// What a station's archive holds over a span of air time, in the terms the
// pages draw: the spans recorded, the joins where a new connection's audio
// begins, and the titles the station announced.
#ifndef BRENLO_WEB_DAY_VIEW_H
#define BRENLO_WEB_DAY_VIEW_H

#include <cstdint>
#include <string>
#include <vector>

struct AirSpan {
  int64_t begin = 0;  // Unix milliseconds
  int64_t end = 0;
};

struct DayMark {
  int64_t at = 0;
  std::string text;  // a title, or what a join was
};

struct DayView {
  std::vector<AirSpan> recorded;  // sorted, not overlapping
  std::vector<DayMark> joins;
  std::vector<DayMark> titles;
};

// The archive in the folder open as `folderFd` between `begin` and `end`.
DayView readDayView(int folderFd, int64_t begin, int64_t end);

// The parts of [begin, end) that `recorded` does not cover.
std::vector<AirSpan> gapsBetween(const std::vector<AirSpan>& recorded, int64_t begin, int64_t end);

#endif
