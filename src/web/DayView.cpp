#include "DayView.h"

#include <algorithm>

std::vector<AirSpan> gapsBetween(const std::vector<AirSpan>& recorded, int64_t begin, int64_t end) {
  std::vector<AirSpan> gaps;
  int64_t at = begin;
  for (const AirSpan& span : recorded) {
    if (span.end <= at) continue;
    if (span.begin >= end) break;
    if (span.begin > at) gaps.push_back({at, std::min(span.begin, end)});
    at = std::max(at, span.end);
  }
  if (at < end) gaps.push_back({at, end});
  return gaps;
}
