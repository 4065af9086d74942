/*
 * Splits the shared air-time parser's result into a value and an error text; `error` is written
 * only on failure, so success leaves its old contents.
 */
#include "HoldTime.h"

#include "AirTime.h"

std::optional<int64_t> parseHoldTime(const std::string& text, std::string& error) {
  ParsedAirTime parsed = parseAirTime(text);
  if (!parsed.millis) error = parsed.error;
  return parsed.millis;
}

std::optional<int64_t> parseHoldEnd(const std::string& text, int64_t fromMillis,
                                    std::string& error) {
  ParsedAirTime parsed = parseAirTimeEnd(text, fromMillis);
  if (!parsed.millis) error = parsed.error;
  return parsed.millis;
}
