#include "WebArchive.h"

#include <glib.h>

#include <fstream>

namespace testsupport {

void copyArchive(const fs::path& root) {
  for (const char* station : {"live", "dst", "fall"}) {
    fs::copy(fs::path(BRENLO_WEB_ARCHIVE) / "root" / station, root / station,
             fs::copy_options::recursive);
  }
}

Outage liveOutage() {
  Outage outage;
  std::ifstream in(fs::path(BRENLO_WEB_ARCHIVE) / "live-outage.txt");
  in >> outage.stoppedMillis >> outage.restartedMillis;
  return outage;
}

LocalPlace placeInBerlin(int64_t millis) {
  GTimeZone* zone = g_time_zone_new_identifier("Europe/Berlin");
  GDateTime* utc = g_date_time_new_from_unix_utc(millis / 1000);
  GDateTime* local = g_date_time_to_timezone(utc, zone);
  GDateTime* midnight =
      g_date_time_new(zone, g_date_time_get_year(local), g_date_time_get_month(local),
                      g_date_time_get_day_of_month(local), 0, 0, 0);
  gchar* day = g_date_time_format(local, "%Y-%m-%d");
  LocalPlace place{day, int((millis / 1000 - g_date_time_to_unix(midnight)) / 3600)};
  g_free(day);
  g_date_time_unref(midnight);
  g_date_time_unref(local);
  g_date_time_unref(utc);
  g_time_zone_unref(zone);
  return place;
}

}  // namespace testsupport
