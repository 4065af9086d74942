#include "HoldTime.h"

#include "Timeline.h"

std::optional<int64_t> parseHoldTime(const std::string& text, std::string& error) {
  std::optional<int64_t> millis = parseUtcMillis(text);
  if (!millis) error = "'" + text + "' is not a UTC time like 2026-12-31T14:05:00.000Z";
  return millis;
}
