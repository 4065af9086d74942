/*
 * Builds the station list page and the links to a station's day. stationListPage() settles the
 * zone and the current time, then has stationRow() open each station's folder, read its status and
 * newest segment, and draw today's strip through miniStrip(). A station whose folder cannot be
 * opened still gets a row, so one bad folder does not cost the page.
 */
#include "Pages.h"

#include <libsoup/soup.h>

#include "DayView.h"
#include "Html.h"
#include "LocalDay.h"
#include "PageParts.h"
#include "StationStatus.h"

namespace {

std::string miniStrip(Archive& archive, const LocalDay& day, int64_t now, GTimeZone* zone) {
  DayView view = readDayView(archive, day.startMillis, day.endMillis, now);
  Strip strip{day.startMillis, day.endMillis};
  // The background marks the full width as future, and what coverageRects() leaves uncovered keeps
  // that look. Its 22 and 956 repeat kStripLeft and kStripWidth and must change with them.
  return "<svg class=\"mini\" viewBox=\"0 0 1000 18\" preserveAspectRatio=\"none\" role=\"img\" "
         "aria-label=\"today's coverage\"><rect class=\"future\" x=\"22\" y=\"2\" width=\"956\" "
         "height=\"14\"/>" +
         coverageRects(strip, view, now, zone, 2, 14) + "</svg>";
}

std::string stateBadges(const StationStatus& status) {
  std::string state = stateName(status.state);
  std::string out = "<span class=\"state state-" + state + "\">" + state + "</span>";
  if (!status.broken.empty()) {
    out += " <span class=\"state state-bad\" title=\"" +
           html(std::to_string(status.broken.size()) + " segment(s) do not read") + "\">bad</span>";
  }
  return out;
}

std::string stationRow(const StationRoot& root, const std::string& name, int64_t now,
                       GTimeZone* zone, const char* zoneName) {
  // Held to the end of the row: descriptorPath() names the descriptor's number, so closing it
  // earlier would leave archive and readStation() with a path to nothing or to another file.
  Fd folder = root.openStation(name);
  std::string link = "/" + uriPart(name) + "/" + localDayOf(now, zone).name() + zoneQuery(zoneName);
  std::string row = "<tr><td><a href=\"" + html(link) + "\">" + html(name) + "</a></td>";
  // A folder removed since the listing ends up here; the empty cells keep the row at four columns.
  if (!folder.valid())
    return row +
           "<td><span class=\"state state-missing\">missing</span></td><td></td><td></td></tr>\n";
  StationStatus status =
      readStation(descriptorPath(folder.get()), StatusOptions{now / 1000, nullptr});
  // When the newest sample was on air, by the timeline where it says so.
  Archive archive(descriptorPath(folder.get()));
  std::optional<ArchiveSegment> last = archive.newest();
  std::string newest = "<span class=\"muted\">none</span>";
  if (last) {
    int64_t end = last->endMillis();
    // Cuts "2026-12-31T14:05:00+01:00" to its first 19 characters, without the offset, and puts a
    // space in place of the "T" at index 10. An end later than now counts as 0 s ago.
    newest = html(localTimeText(end, zone).substr(0, 19).replace(10, 1, " ")) +
             " <span class=\"muted\">(" + html(lengthText(std::max<int64_t>(0, now - end))) +
             " ago)</span>";
  }
  return row + "<td class=\"state-cell\" data-state=\"" + stateName(status.state) + "\">" +
         stateBadges(status) + "</td><td class=\"num\">" + newest + "</td><td>" +
         miniStrip(archive, localDayOf(now, zone), now, zone) + "</td></tr>\n";
}

}  // namespace

std::string todayPath(const std::string& station, const char* zone) {
  std::optional<TimeZone> tz = requestZone(zone);
  // An unknown zone is left out of the link, so it is not carried on to the next page.
  if (!tz) return "/" + uriPart(station) + "/" + localDayOf(nowMillis(), nullptr).name();
  return "/" + uriPart(station) + "/" + localDayOf(nowMillis(), tz->get()).name() + zoneQuery(zone);
}

std::string dayPath(const std::string& station, const std::string& day, const char* zone) {
  return "/" + uriPart(station) + "/" + uriPart(day) + zoneQuery(zone);
}

PageResult stationListPage(const StationRoot& root, const char* zoneName) {
  std::optional<TimeZone> zone = requestZone(zoneName);
  if (!zone) return {SOUP_STATUS_BAD_REQUEST, "Unknown time zone."};
  // Read once so that the heading and the rows share one day and one reference for "ago".
  int64_t now = nowMillis();
  std::string page = pageStart("brenlo: stations") + header("") +
                     "<main><h1>Stations</h1>\n<p class=\"summary\">In " +
                     html(g_time_zone_get_identifier(zone->get())) + ", " +
                     html(localTimeText(now, zone->get()).substr(0, 16).replace(10, 1, " ")) +
                     ". The strip is today's coverage.</p>\n<table class=\"stations\"><thead><tr>"
                     "<th>Station</th><th>State</th><th>Newest audio on air</th>"
                     "<th>Today</th></tr></thead><tbody>\n";
  std::vector<std::string> names = root.stations();
  for (const std::string& name : names) page += stationRow(root, name, now, zone->get(), zoneName);
  if (names.empty())
    page += "<tr><td colspan=\"4\" class=\"muted\">No station folders in this archive.</td></tr>\n";
  page += "</tbody></table></main>" + pageEnd();
  return {SOUP_STATUS_OK, page};
}
