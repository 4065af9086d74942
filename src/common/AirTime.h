// Times that people type for a span of air time, read exactly or refused
// with a one-line reason, never guessed: ISO 8601 with an offset or Z;
// local wall-clock time in a named zone (or TZ's), refused when that time
// does not exist (the clocks went forward) or happens twice (they went
// back) unless an offset says which; "@UNIX" seconds with a fraction; and,
// for the end of a span, a length "+SECONDS". Results are milliseconds
// since the Unix epoch; finer fractions are rounded to the nearest.
#ifndef BRENLO_AIR_TIME_H
#define BRENLO_AIR_TIME_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ParsedAirTime {
  std::optional<int64_t> millis;  // ms since the Unix epoch
  std::string error;              // one line saying why, when millis is none
};

// `zone` is a tzdata name ("Europe/Berlin", "UTC") or an offset
// ("+01:00"); empty means the zone of TZ, else the system's.
//
// Accepted forms (the T may be a blank; seconds and their fraction may be
// left out):
//   2026-12-31T14:05:00.123Z   2026-12-31T14:05:00+01:00   2026-12-31T14:05+0100
//   2026-12-31T14:05:00        local time in `zone`
//   @1767189900.5              Unix seconds
ParsedAirTime parseAirTime(std::string_view text, const std::string& zone = "");

// The end of a span: a time as parseAirTime takes, or "+SECONDS" (a
// fraction allowed) after `fromMillis`.
ParsedAirTime parseAirTimeEnd(std::string_view text, int64_t fromMillis,
                              const std::string& zone = "");

// "" when `zone` names a zone this machine knows, else a one-line reason.
std::string zoneError(const std::string& zone);

// `millis` as local time in `zone`, for people: "2026-12-31T15:05:00.123+01:00".
std::string formatAirTime(int64_t millis, const std::string& zone = "");

#endif
