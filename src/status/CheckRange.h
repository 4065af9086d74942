// Thresholds as the monitoring plugins' guidelines write them: "10" (alert
// outside 0..10), "10:" (below 10), "~:10" (above 10), "10:20" (outside
// 10..20) and "@10:20" (inside 10..20, ends included).
#ifndef BRENLO_STATUS_CHECK_RANGE_H
#define BRENLO_STATUS_CHECK_RANGE_H

#include <limits>
#include <optional>
#include <string>
#include <string_view>

struct CheckRange {
  double start = 0;
  double end = std::numeric_limits<double>::infinity();
  bool inside = false;  // '@': alert inside the range instead of outside
  std::string text;     // as given, for the perfdata

  bool alerts(double value) const;
};

// None when `text` is not a range of that form (or its start exceeds its end).
std::optional<CheckRange> parseCheckRange(std::string_view text);

// "~:N" form for a value above which to alert, as the default thresholds read.
CheckRange rangeUpTo(double end, std::string text);

#endif
