// Reading and showing times with GLib's zones (tzdata): a local time is
// tried against every offset the zone has near it, so that one that does
// not exist and one that happens twice are told apart from one that is
// plain, instead of being shifted silently.
#include "AirTime.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "Escape.h"

namespace {

struct TimeZoneUnref {
  void operator()(GTimeZone* zone) const { g_time_zone_unref(zone); }
};
using TimeZonePtr = std::unique_ptr<GTimeZone, TimeZoneUnref>;

struct DateTimeUnref {
  void operator()(GDateTime* time) const { g_date_time_unref(time); }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeUnref>;

struct CharsFree {
  void operator()(gchar* text) const { g_free(text); }
};
using CharsPtr = std::unique_ptr<gchar, CharsFree>;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The zone asked for, and the name to show for it.
struct Zone {
  TimeZonePtr zone;
  std::string name;
  std::string error;
};

Zone openZone(const std::string& name) {
  Zone zone;
  if (!name.empty()) {
    zone.zone.reset(g_time_zone_new_identifier(name.c_str()));
    zone.name = name;
    if (!zone.zone) zone.error = "unknown time zone \"" + escapeText(name) + "\"";
    return zone;
  }
  const char* tz = std::getenv("TZ");
  if (tz && *tz) {
    zone.zone.reset(g_time_zone_new_identifier(tz));
    zone.name = tz;
    if (!zone.zone) zone.error = "TZ names an unknown time zone \"" + escapeText(tz) + "\"";
    return zone;
  }
  zone.zone.reset(g_time_zone_new_local());
  zone.name = g_time_zone_get_identifier(zone.zone.get());
  return zone;
}

int32_t offsetAt(GTimeZone* zone, int64_t utcSecond) {
  int interval = g_time_zone_find_interval(zone, G_TIME_TYPE_UNIVERSAL, utcSecond);
  return g_time_zone_get_offset(zone, interval);
}

std::string formatOffset(int32_t seconds) {
  char text[16];
  int32_t magnitude = seconds < 0 ? -seconds : seconds;
  g_snprintf(text, sizeof text, "%c%02d:%02d", seconds < 0 ? '-' : '+', magnitude / 3600,
             magnitude / 60 % 60);
  return text;
}

// A cursor over the text being read.
struct Reader {
  std::string_view text;
  size_t at = 0;

  bool done() const { return at == text.size(); }
  bool peek(char c) const { return at < text.size() && text[at] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++at;
    return true;
  }
  bool digit() const { return at < text.size() && text[at] >= '0' && text[at] <= '9'; }
  // Exactly `count` digits.
  std::optional<int> number(size_t count) {
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!digit()) return std::nullopt;
      value = value * 10 + (text[at++] - '0');
    }
    return value;
  }
  // A fraction's digits as milliseconds, rounded to the nearest.
  std::optional<int> fractionMillis() {
    if (!digit()) return std::nullopt;
    int millis = 0;
    size_t count = 0;
    bool roundUp = false;
    for (; digit(); ++at, ++count) {
      int d = text[at] - '0';
      if (count < 3) millis = millis * 10 + d;
      if (count == 3) roundUp = d >= 5;
    }
    for (; count < 3; ++count) millis *= 10;
    return millis + (roundUp ? 1 : 0);
  }
  // Digits of any length (at most 15), as a number.
  std::optional<int64_t> digits() {
    if (!digit()) return std::nullopt;
    int64_t value = 0;
    for (size_t count = 0; digit(); ++at, ++count) {
      if (count == 15) return std::nullopt;
      value = value * 10 + (text[at] - '0');
    }
    return value;
  }
};

// Seconds with an optional fraction, as milliseconds: "120", "0.5", "1767189900.25".
std::optional<int64_t> readSeconds(Reader& reader) {
  auto whole = reader.digits();
  if (!whole) return std::nullopt;
  int64_t millis = *whole * 1000;
  if (reader.take('.')) {
    auto fraction = reader.fractionMillis();
    if (!fraction) return std::nullopt;
    millis += *fraction;
  }
  return millis;
}

// The wall-clock fields of a date and time.
struct WallClock {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int millis = 0;
};

std::optional<WallClock> readWallClock(Reader& r) {
  WallClock w;
  auto year = r.number(4);
  if (!year || !r.take('-')) return std::nullopt;
  auto month = r.number(2);
  if (!month || !r.take('-')) return std::nullopt;
  auto day = r.number(2);
  if (!day || !(r.take('T') || r.take('t') || r.take(' '))) return std::nullopt;
  auto hour = r.number(2);
  if (!hour || !r.take(':')) return std::nullopt;
  auto minute = r.number(2);
  if (!minute) return std::nullopt;
  w = WallClock{*year, *month, *day, *hour, *minute, 0, 0};
  if (r.take(':')) {
    auto second = r.number(2);
    if (!second) return std::nullopt;
    w.second = *second;
    if (r.take('.') || r.take(',')) {
      auto millis = r.fractionMillis();
      if (!millis) return std::nullopt;
      w.millis = *millis;
    }
  }
  return w;
}

// "Z", "+01:00", "+0100" or "+01" as seconds east of UTC; none when the
// text has no offset. `bad` is set when what follows is not one.
std::optional<int32_t> readOffset(Reader& r, bool& bad) {
  if (r.take('Z') || r.take('z')) return 0;
  int sign = r.take('+') ? 1 : r.take('-') ? -1 : 0;
  if (sign == 0) return std::nullopt;
  auto hours = r.number(2);
  bool colon = r.take(':');
  std::optional<int> minutes = 0;
  if (colon || r.digit()) minutes = r.number(2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) {
    bad = true;
    return std::nullopt;
  }
  return sign * (*hours * 3600 + *minutes * 60);
}

// The wall clock's seconds counted as if it were UTC; none for a date or
// time that no calendar has (Feb 30, 24:00, a leap second).
std::optional<int64_t> wallSeconds(const WallClock& w) {
  if (w.hour > 23 || w.minute > 59 || w.second > 59) return std::nullopt;
  TimeZonePtr utc(g_time_zone_new_utc());
  DateTimePtr time(g_date_time_new(utc.get(), w.year, w.month, w.day, w.hour, w.minute, w.second));
  if (!time) return std::nullopt;
  return g_date_time_to_unix(time.get());
}

std::string shown(std::string_view text) {
  return "\"" + escapeText(std::string(text)) + "\"";
}

ParsedAirTime failed(std::string error) {
  return ParsedAirTime{std::nullopt, std::move(error)};
}

// The instants at which the zone's clocks show `wall` (as wallSeconds
// counts it): none in a gap, two in a repeated hour.
std::vector<std::pair<int64_t, int32_t>> instantsShowing(GTimeZone* zone, int64_t wall) {
  // Offsets lie between -12 and +14 hours: every offset the zone uses in
  // that reach of `wall` is a candidate.
  std::set<int32_t> offsets;
  for (int64_t hour = -15; hour <= 15; ++hour) offsets.insert(offsetAt(zone, wall + hour * 3600));
  std::vector<std::pair<int64_t, int32_t>> instants;
  for (int32_t offset : offsets) {
    if (offsetAt(zone, wall - offset) == offset) instants.emplace_back(wall - offset, offset);
  }
  std::sort(instants.begin(), instants.end());
  return instants;
}

ParsedAirTime localTime(std::string_view text, const WallClock& w, int64_t wall,
                        const std::string& zoneName) {
  Zone zone = openZone(zoneName);
  if (!zone.zone) return failed(zone.error);
  auto instants = instantsShowing(zone.zone.get(), wall);
  std::string local = shown(text) + " in " + zone.name;
  if (instants.empty()) {
    return failed(local + " does not exist: the clocks went forward past it; give an offset");
  }
  if (instants.size() > 1) {
    std::string plain(text);
    return failed(local + " happens twice, at " + formatOffset(instants[0].second) + " and at " +
                  formatOffset(instants[1].second) + "; say which with an offset, as " +
                  escapeText(plain) + formatOffset(instants[0].second));
  }
  return ParsedAirTime{instants[0].first * 1000 + w.millis, ""};
}

ParsedAirTime unixTime(std::string_view text) {
  Reader r{text, 1};
  bool negative = r.take('-');
  auto millis = readSeconds(r);
  if (!millis || !r.done()) return failed("not a time: " + shown(text) + " (@ takes Unix seconds)");
  return ParsedAirTime{negative ? -*millis : *millis, ""};
}

}  // namespace

ParsedAirTime parseAirTime(std::string_view text, const std::string& zone) {
  if (!text.empty() && text[0] == '@') return unixTime(text);
  Reader r{text};
  auto wall = readWallClock(r);
  bool badOffset = false;
  auto offset = wall ? readOffset(r, badOffset) : std::nullopt;
  if (!wall || badOffset || !r.done()) {
    return failed("not a time: " + shown(text) +
                  " (give 2026-12-31T14:05:00.123Z, an offset such as +01:00, a local "
                  "time, or @UNIX)");
  }
  auto seconds = wallSeconds(*wall);
  if (!seconds) return failed("no such date or time: " + shown(text));
  if (offset) return ParsedAirTime{(*seconds - *offset) * 1000 + wall->millis, ""};
  return localTime(text, *wall, *seconds, zone);
}

ParsedAirTime parseAirTimeEnd(std::string_view text, int64_t fromMillis, const std::string& zone) {
  if (text.empty() || text[0] != '+') return parseAirTime(text, zone);
  Reader r{text, 1};
  auto millis = readSeconds(r);
  if (!millis || !r.done()) return failed("not a length: " + shown(text) + " (give +SECONDS)");
  return ParsedAirTime{fromMillis + *millis, ""};
}

std::string zoneError(const std::string& zone) {
  return openZone(zone).error;
}

std::string formatAirTime(int64_t millis, const std::string& zoneName) {
  Zone zone = openZone(zoneName);
  if (!zone.zone) zone.zone.reset(g_time_zone_new_utc());
  int64_t second = floorDiv(millis, 1000);
  DateTimePtr utc(g_date_time_new_from_unix_utc(second));
  if (!utc) return "";
  DateTimePtr local(g_date_time_to_timezone(utc.get(), zone.zone.get()));
  if (!local) return "";
  CharsPtr clock(g_date_time_format(local.get(), "%Y-%m-%dT%H:%M:%S"));
  char rest[8];
  g_snprintf(rest, sizeof rest, ".%03d", static_cast<int>(millis - second * 1000));
  return std::string(clock.get()) + rest +
         formatOffset(g_date_time_get_utc_offset(local.get()) / G_TIME_SPAN_SECOND);
}
