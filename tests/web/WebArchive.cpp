/*
 * Gives the web tests a copy of the fixture's archive to serve and reference answers to hold the
 * server's against. Everything starts from BRENLO_WEB_ARCHIVE, where the fixture must already have
 * written root/ and live-outage.txt. One reference excerpt is cut in process by the parser,
 * planner and reader, the other by running the excerpt program, both with Europe/Berlin as the
 * zone.
 */
#include "WebArchive.h"

#include <glib.h>

#include <fstream>

#include "AirTime.h"
#include "Excerpt.h"

namespace testsupport {

void copyArchive(const fs::path& root) {
  for (const char* station : {"live", "dst", "fall"}) {
    fs::copy(fs::path(BRENLO_WEB_ARCHIVE) / "root" / station, root / station,
             fs::copy_options::recursive);
  }
}

Outage liveOutage() {
  Outage outage;
  // Without a readable file both instants stay 0.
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
  // Counts the hours elapsed since local midnight, not the clock's hour: on 2026-03-29, 03:00 CEST
  // is two hours after 00:00 CET, so its hour is 2.
  LocalPlace place{day, int((millis / 1000 - g_date_time_to_unix(midnight)) / 3600)};
  g_free(day);
  g_date_time_unref(midnight);
  g_date_time_unref(local);
  g_date_time_unref(utc);
  g_time_zone_unref(zone);
  return place;
}

std::vector<int16_t> engineExcerpt(const fs::path& folder, const std::string& from,
                                   const std::string& to) {
  ParsedAirTime begin = parseAirTime(from, "Europe/Berlin");
  if (!begin.millis) return {};
  // The end is parsed against the start, so the start has to be valid first; a failure of either
  // gives an empty vector.
  ParsedAirTime end = parseAirTimeEnd(to, *begin.millis, "Europe/Berlin");
  if (!end.millis) return {};
  Archive archive(folder.string());
  ExcerptReader reader(folder.string(), planExcerpt(archive, *begin.millis, *end.millis, true));
  std::vector<int16_t> samples(reader.totalSamples());
  size_t at = 0;
  while (size_t got = reader.read(samples.data() + at, samples.size() - at)) at += got;
  // Drops the tail that was allocated from the plan but not filled.
  samples.resize(at);
  return samples;
}

std::string programExcerpt(const fs::path& folder, const std::string& from, const std::string& to,
                           const fs::path& out) {
  RunResult result = run(
      {BRENLO_EXCERPT_BINARY, "--zone", "Europe/Berlin", folder.string(), from, to, out.string()},
      folder, std::chrono::seconds(60));
  // 2: written, with a gap or a damaged segment filled.
  if (!result.exited || (result.status != 0 && result.status != 2)) return "";
  return readText(out);
}

}  // namespace testsupport
