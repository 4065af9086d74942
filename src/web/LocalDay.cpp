/*
 * Converts between Unix milliseconds and calendar days in a time zone. Days from text and days
 * from a moment both end in dayFromDate, which finds the two midnights and lists the hours and
 * offset changes between them. The zone is passed in as a plain pointer and stays the caller's.
 */
#include "LocalDay.h"

#include <cstdio>
#include <cstring>

namespace {

DateTime atMillis(int64_t millis, GTimeZone* zone) {
  DateTime utc(g_date_time_new_from_unix_utc(millis / 1000));
  return DateTime(g_date_time_to_timezone(utc.get(), zone));
}

int64_t unixMillis(GDateTime* time) {
  return g_date_time_to_unix(time) * 1000;
}

std::optional<LocalDay> dayFromDate(int year, int month, int day, GTimeZone* zone) {
  DateTime start(g_date_time_new(zone, year, month, day, 0, 0, 0));
  // An impossible date such as 30 February gives null here, so localDay needs only a rough check
  // of the day.
  if (!start || g_date_time_get_day_of_month(start.get()) != day) return std::nullopt;
  DateTime next(g_date_time_add_days(start.get(), 1));
  // The end is the next date's own midnight, not 24 hours on, as days with a clock change are
  // shorter or longer. In Europe/Berlin 2026-03-29 has 23 hours: the labels run 00, 01, 03, and
  // offsets gets 60 at the start and 120 two hours later.
  DateTime end(g_date_time_new(zone, g_date_time_get_year(next.get()),
                               g_date_time_get_month(next.get()),
                               g_date_time_get_day_of_month(next.get()), 0, 0, 0));
  LocalDay result;
  result.year = year;
  result.month = month;
  result.day = day;
  result.startMillis = unixMillis(start.get());
  result.endMillis = unixMillis(end.get());
  // Larger than any real offset in minutes, so the first hour always adds an entry.
  int lastOffset = 1 << 30;
  // Hours of real time from the day's start; every zone in tzdata today
  // changes its offset on whole hours or half hours, which the offsets list
  // catches at the hour it falls in.
  for (int64_t t = result.startMillis; t < result.endMillis; t += 3600 * 1000) {
    DateTime local = atMillis(t, zone);
    char label[8];
    std::snprintf(label, sizeof label, "%02d", g_date_time_get_hour(local.get()));
    result.hours.push_back({t, label});
    int offset = int(g_date_time_get_utc_offset(local.get()) / G_TIME_SPAN_MINUTE);
    if (offset != lastOffset) result.offsets.push_back({t, offset});
    lastOffset = offset;
  }
  return result;
}

}  // namespace

std::string LocalDay::name() const {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

std::optional<TimeZone> requestZone(const char* name) {
  if (name == nullptr || name[0] == '\0') return TimeZone(g_time_zone_new_local());
  // Only names of tzdata's form ("Europe/Berlin", "UTC", "+01:00"): no
  // dot, so no path can be slipped in as a zone.
  if (name[0] == '/') return std::nullopt;
  for (const char* p = name; *p; ++p) {
    if (!g_ascii_isalnum(*p) && !std::strchr("/_-+:", *p)) return std::nullopt;
  }
  // The identifier call returns null for an unknown name, where g_time_zone_new would fall back to
  // UTC and hide the mistake.
  GTimeZone* zone = g_time_zone_new_identifier(name);
  if (zone == nullptr) return std::nullopt;
  return TimeZone(zone);
}

std::optional<LocalDay> localDay(const std::string& text, GTimeZone* zone) {
  int year = 0, month = 0, day = 0;
  char end = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &end) != 3) {
    return std::nullopt;
  }
  // sscanf alone would let signs and spaces through: "2026-+1-05" has the right length and dashes
  // and would read as month 1.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!g_ascii_isdigit(text[i])) return std::nullopt;
  }
  // Year 9999 is left out because the day after its last would pass the largest year GDateTime can
  // hold.
  if (year < 1970 || year > 9998 || month < 1 || month > 12 || day < 1 || day > 31) {
    return std::nullopt;
  }
  return dayFromDate(year, month, day, zone);
}

LocalDay localDayOf(int64_t millis, GTimeZone* zone) {
  DateTime local = atMillis(millis, zone);
  return *dayFromDate(g_date_time_get_year(local.get()), g_date_time_get_month(local.get()),
                      g_date_time_get_day_of_month(local.get()), zone);
}

std::string localTimeText(int64_t millis, GTimeZone* zone) {
  DateTime local = atMillis(millis, zone);
  int offset = int(g_date_time_get_utc_offset(local.get()) / G_TIME_SPAN_MINUTE);
  GText text(g_date_time_format(local.get(), "%Y-%m-%dT%H:%M:%S"));
  char suffix[16];
  // The sign is written apart from the digits, since -30 / 60 is 0 and would lose it. An offset of
  // -210 gives "-03:30" and -30 gives "-00:30".
  int magnitude = offset < 0 ? -offset : offset;
  std::snprintf(suffix, sizeof suffix, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return std::string(text.get()) + suffix;
}

std::string clockText(int64_t millis, GTimeZone* zone) {
  DateTime local = atMillis(millis, zone);
  GText text(g_date_time_format(local.get(), "%H:%M:%S"));
  return text.get();
}

int64_t nowMillis() {
  // GLib's clock counts microseconds.
  return g_get_real_time() / 1000;
}
