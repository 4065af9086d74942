// A calendar day in a time zone as the instants it spans: from its local
// midnight to the next, 23, 24 or 25 hours long, with the start of each of
// its real hours labelled as a clock on the wall shows it, and the offsets
// from UTC in force through the day.
#ifndef BRENLO_WEB_LOCAL_DAY_H
#define BRENLO_WEB_LOCAL_DAY_H

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "GlibHandles.h"

struct HourMark {
  int64_t millis = 0;  // Unix milliseconds of the hour's first instant
  std::string label;   // "02", the wall clock's hour (twice on a day that falls back)
};

struct OffsetChange {
  int64_t millis = 0;  // from this instant on
  int minutes = 0;     // local time = UTC + minutes
};

struct LocalDay {
  int year = 0, month = 0, day = 0;
  int64_t startMillis = 0;
  int64_t endMillis = 0;
  std::vector<HourMark> hours;
  std::vector<OffsetChange> offsets;
  std::string name() const;  // "2026-12-31"
  double hoursLong() const { return double(endMillis - startMillis) / 3.6e6; }
};

// The zone a request names (?zone=Europe/Berlin, UTC, +01:00), or the
// server's own when it names none; none for a name GLib does not know.
std::optional<TimeZone> requestZone(const char* name);

// "2026-12-31" in `zone`; none when `text` is not such a date.
std::optional<LocalDay> localDay(const std::string& text, GTimeZone* zone);
// The day in `zone` that holds `millis`.
LocalDay localDayOf(int64_t millis, GTimeZone* zone);

// "2026-12-31T14:05:00+01:00", the form the fields hold and the server reads.
std::string localTimeText(int64_t millis, GTimeZone* zone);
// "14:05:00".
std::string clockText(int64_t millis, GTimeZone* zone);

int64_t nowMillis();

#endif
