/*
 * Turns seconds and byte counts into short text by picking the largest unit that still reads well.
 */
#include "Readable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

std::string readableDuration(double seconds) {
  // A negative duration counts as 0. Later divisions drop the rest: 119.9 gives "119 s" and 179
  // gives "2 min".
  long long s = static_cast<long long>(std::floor(std::max(seconds, 0.0)));
  if (s < 120) return std::to_string(s) + " s";
  if (s < 120 * 60) return std::to_string(s / 60) + " min";
  if (s < 48 * 3600) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " days";
}

std::string readableBytes(uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = double(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so larger sizes stay in TiB; 1536 bytes give "1.5 KiB".
  while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}
