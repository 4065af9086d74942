// The day page: the day's real hours as an SVG strip with the audio, the
// gaps, the joins and the titles; a form to play from an instant and one to
// download a span, both plain GET forms that work before the script runs.
#include <libsoup/soup.h>

#include <cstdlib>

#include "DayView.h"
#include "Html.h"
#include "LocalDay.h"
#include "PageParts.h"
#include "Pages.h"

namespace {

// Heights in the units of the strip's 76-high viewBox: the bar runs from 20 to 56, the hour labels
// stand above it and the title dots lie below it, from 62.5 to 69.5 with their radius of 3.5.
constexpr double kBarY = 20;
constexpr double kBarHeight = 36;
constexpr double kTitleY = 66;

// The strip's ticks: each real hour of a day (a link to that hour's own
// strip), or every five minutes of an hour.
std::vector<HourMark> fiveMinuteMarks(int64_t begin, int64_t end, GTimeZone* zone) {
  // The steps are counted from begin and end is left out, so a full hour gives 12 marks; ticks
  // draws the line at the end itself. The label keeps the first five characters, HH:MM, of the
  // clock time.
  std::vector<HourMark> marks;
  for (int64_t t = begin; t < end; t += 300 * 1000)
    marks.push_back({t, clockText(t, zone).substr(0, 5)});
  return marks;
}

// Draws one line and label for each mark. With a non-empty hourLink the label becomes a link that
// ends in the mark's index, which hourWindow later uses as an index into the same day's hours. The
// index is used rather than the label because, when the clocks go back, two hours carry the same
// label.
std::string ticks(const Strip& strip, const std::vector<HourMark>& marks,
                  const std::string& hourLink) {
  std::string out;
  for (size_t i = 0; i < marks.size(); ++i) {
    std::string x = number(strip.x(marks[i].millis), 2);
    out += "<line class=\"tick\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"15\" y2=\"" +
           number(kBarY + kBarHeight + 3) + "\"/>";
    std::string label =
        "<text class=\"hour\" x=\"" + x + "\" y=\"11\">" + html(marks[i].label) + "</text>";
    if (!hourLink.empty()) {
      label = "<a href=\"" + html(hourLink + std::to_string(i)) + "\">" + label + "</a>";
    }
    out += label;
  }
  // The marks stop before the strip's end, so the closing line is drawn on its own, without a
  // label.
  std::string end = number(strip.x(strip.end), 2);
  out += "<line class=\"tick\" x1=\"" + end + "\" x2=\"" + end + "\" y1=\"15\" y2=\"" +
         number(kBarY + kBarHeight + 3) + "\"/>";
  return out;
}

// Joins are lines that reach 3 units beyond the bar on both sides, from 17 to 59, and titles are
// dots below it. The SVG title element inside each shape is what a browser shows on hover. The
// texts go through html() because they are data, not markup.
std::string markLines(const Strip& strip, const DayView& view, GTimeZone* zone) {
  std::string out;
  for (const DayMark& join : view.joins) {
    std::string x = number(strip.x(join.at), 2);
    out += "<line class=\"join\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + number(kBarY - 3) +
           "\" y2=\"" + number(kBarY + kBarHeight + 3) + "\"><title>" +
           html(clockText(join.at, zone) + " join: " + join.text) + "</title></line>";
  }
  for (const DayMark& title : view.titles) {
    out += "<circle class=\"title\" cx=\"" + number(strip.x(title.at), 2) + "\" cy=\"" +
           number(kTitleY) + "\" r=\"3.5\"><title>" +
           html(clockText(title.at, zone) + " " + title.text) + "</title></circle>";
  }
  return out;
}

// Writes the pairs as the script splits them, commas between changes and a colon inside each:
// changes {0, 60} and {3600000, 120} give "0:60,3600000:120". The script takes the last entry
// whose time is not after the instant, so the entries have to be in rising order, and it reads the
// first one without a check, so there has to be one.
std::string offsetsData(const LocalDay& day) {
  std::string out;
  for (const OffsetChange& change : day.offsets) {
    if (!out.empty()) out += ",";
    out += std::to_string(change.millis) + ":" + std::to_string(change.minutes);
  }
  return out;
}

// What a page draws: the whole day, or one real hour of it.
struct Window {
  // The span drawn, in milliseconds; the recording is read for this span only, so the tables and
  // the summary cover it too.
  int64_t begin = 0, end = 0;
  // On the day's strip these are the day's hours in order, so that a mark's position is its hour
  // number.
  std::vector<HourMark> marks;
  std::string hourLink;  // on the day's strip: the address of an hour, less its number
  std::string name;      // "the day" or "14:00 to 15:00"
};

// The data- attributes are the script's whole input: the strip's time span, the audio address, the
// zone, the offsets, the bar's place in viewBox units and the longest play in milliseconds. The
// offsets are the whole day's even when one hour is drawn. SVG paints in document order, so the
// coverage hides the background, and the pick and the cursor, hidden until the script shows them,
// come last to lie on top.
std::string stripSvg(const std::string& station, const LocalDay& day, const Window& window,
                     const DayView& view, int64_t now, GTimeZone* zone, const char* zoneName) {
  Strip strip{window.begin, window.end};
  std::string attrs = " data-start=\"" + std::to_string(window.begin) + "\" data-end=\"" +
                      std::to_string(window.end) + "\" data-audio=\"/" + html(uriPart(station)) +
                      "/audio\" data-zone=\"" + html(zoneName ? zoneName : "") +
                      "\" data-offsets=\"" + offsetsData(day) + "\" data-left=\"" +
                      number(kStripLeft) + "\" data-width=\"" + number(kStripWidth) +
                      "\" data-play=\"" + std::to_string(int64_t(kPlaySeconds * 1000)) + "\"";
  return "<svg class=\"strip\" viewBox=\"0 0 1000 76\" role=\"img\" aria-label=\"coverage of " +
         html(window.name) + "\"" + attrs + "><rect class=\"bg\" x=\"" + number(kStripLeft) +
         "\" y=\"" + number(kBarY) + "\" width=\"" + number(kStripWidth) + "\" height=\"" +
         number(kBarHeight) + "\"/>" + coverageRects(strip, view, now, zone, kBarY, kBarHeight) +
         ticks(strip, window.marks, window.hourLink) + markLines(strip, view, zone) +
         "<rect id=\"pick\" class=\"pick\" x=\"0\" y=\"" + number(kBarY) +
         "\" width=\"0\" height=\"" + number(kBarHeight) +
         "\" display=\"none\"/><line id=\"cursor\" class=\"cursor\" x1=\"0\" x2=\"0\" y1=\"" +
         number(kBarY - 4) + "\" y2=\"" + number(kBarY + kBarHeight + 4) +
         "\" display=\"none\"/></svg>\n";
}

std::string legend() {
  return "<div class=\"legend\"><span><i class=\"l-audio\"></i>recorded</span>"
         "<span><i class=\"l-gap\"></i>gap (hover for its length)</span>"
         "<span><i class=\"l-join\"></i>join (a new connection)</span>"
         "<span><i class=\"l-title\"></i>title</span>"
         "<span><i class=\"l-future\"></i>not yet on air</span></div>\n";
}

// A GET form replaces its action's query with its own fields, so the zone has to travel as a
// field. Without a zone no field is written, and the address stays free of an empty parameter.
std::string hiddenZone(const char* zoneName) {
  if (zoneName == nullptr || zoneName[0] == '\0') return "";
  return "<input type=\"hidden\" name=\"zone\" value=\"" + html(zoneName) + "\">";
}

// One link serves both ways of playing: the href asks for the excerpt from at to end, while the
// script stops that and gives the start in data-play to its own player. Each value is encoded for
// the query first, and html() then escapes the finished address for the attribute.
std::string playLink(const std::string& station, int64_t at, int64_t end, GTimeZone* zone,
                     const char* zoneName, const std::string& text) {
  std::string href = "/" + uriPart(station) + "/audio?from=" + uriPart(localTimeText(at, zone)) +
                     "&to=" + uriPart(localTimeText(end, zone)) + "&format=wav" +
                     zoneQuery(zoneName, '&');
  return "<a href=\"" + html(href) + "\" data-play=\"" + std::to_string(at) + "\">" + html(text) +
         "</a>";
}

// Builds the play form with its player and the download form, both sent to the same audio address.
// The script finds the ids play-form, at, from, to, player and now-playing, so they have to stay
// as they are. The field with id "at" is named "from", because that is the parameter a plain
// submit sends.
std::string controls(const std::string& station, const Window& window, int64_t now, GTimeZone* zone,
                     const char* zoneName) {
  std::string action = "/" + html(uriPart(station)) + "/audio";
  int64_t first = window.begin;
  // Holds now inside the window: a past day gives its end, the current day gives now and a future
  // day gives its begin.
  int64_t last = std::min(window.end, std::max(window.begin, now));
  std::string from = html(localTimeText(first, zone));
  // The suggested span is the first hour, or less when less has been on air: twenty minutes into
  // the day, To is 00:20, not 01:00. For a future day, From and To are equal.
  std::string to = html(localTimeText(std::min(last, first + 3600 * 1000), zone));
  return "<div class=\"panel controls\">\n"
         "<div><form id=\"play-form\" method=\"get\" action=\"" +
         action +
         "\">"
         "<label>Play from<input type=\"text\" id=\"at\" name=\"from\" value=\"" +
         from +
         "\" spellcheck=\"false\"></label><input type=\"hidden\" name=\"format\" value=\"wav\">" +
         hiddenZone(zoneName) +
         "<button type=\"submit\">Play</button></form>"
         "<audio id=\"player\" controls preload=\"none\"></audio>"
         "<p id=\"now-playing\">Click the strip to play from that instant.</p></div>\n"
         "<div><form id=\"download-form\" method=\"get\" action=\"" +
         action +
         "\">"
         "<label>From<input type=\"text\" id=\"from\" name=\"from\" value=\"" +
         from +
         "\" spellcheck=\"false\"></label><label>To<input type=\"text\" id=\"to\" name=\"to\" "
         "value=\"" +
         to +
         "\" spellcheck=\"false\"></label><label>Format<select name=\"format\">"
         "<option value=\"flac\">FLAC</option><option value=\"wav\">WAV</option></select></label>" +
         hiddenZone(zoneName) +
         "<button type=\"submit\">Download</button></form>"
         "<p class=\"muted\">Drag across the strip to choose a span. Gaps are filled with "
         "silence, as brenlo-excerpt fills them.</p></div>\n</div>\n";
}

// Its heading is written by dayPage, so an empty list still gets a sentence below it. Each row's
// link starts at the gap's end, where the gap is over, and runs for kPlaySeconds.
std::string gapTable(const std::string& station, const std::vector<AirSpan>& gaps, GTimeZone* zone,
                     const char* zoneName) {
  if (gaps.empty()) return "<p class=\"muted\">No gap in the recording on this day.</p>\n";
  std::string out =
      "<table class=\"gaps\"><thead><tr><th>Gap from</th><th>to</th><th>length</th>"
      "<th></th></tr></thead><tbody>\n";
  for (const AirSpan& gap : gaps) {
    out += "<tr><td class=\"num\">" + html(clockText(gap.startMillis, zone)) +
           "</td><td class=\"num\">" + html(clockText(gap.endMillis, zone)) +
           "</td><td class=\"num\">" + html(lengthText(gap.endMillis - gap.startMillis)) +
           "</td><td>" +
           playLink(station, gap.endMillis, gap.endMillis + int64_t(kPlaySeconds * 1000), zone,
                    zoneName, "play from its end") +
           "</td></tr>\n";
  }
  return out + "</tbody></table>\n";
}

// Used for both joins and titles. An empty list gives nothing at all, so its heading is left out
// with it. The heading and the column name are inserted without escaping and have to be plain
// literals, as dayPage passes them; the mark's own text is escaped.
std::string markTable(const std::string& station, const std::vector<DayMark>& marks,
                      const char* what, const char* column, GTimeZone* zone, const char* zoneName) {
  if (marks.empty()) return "";
  std::string out = "<h2>" + std::string(what) +
                    "</h2><table class=\"marks\"><thead><tr><th>Time</th><th>" +
                    std::string(column) + "</th></tr></thead><tbody>\n";
  for (const DayMark& mark : marks) {
    out += "<tr><td class=\"num\">" +
           playLink(station, mark.at, mark.at + int64_t(kPlaySeconds * 1000), zone, zoneName,
                    clockText(mark.at, zone)) +
           "</td><td>" + html(mark.text) + "</td></tr>\n";
  }
  return out + "</tbody></table>\n";
}

std::string dayNav(const std::string& station, const LocalDay& day, GTimeZone* zone,
                   const char* zoneName) {
  // One millisecond before the start lies in the day before, and endMillis is the first instant of
  // the day after. Steps of 24 hours would go wrong when the clocks change: on a 25-hour day, the
  // start plus 24 hours is still the same day.
  LocalDay before = localDayOf(day.startMillis - 1, zone);
  LocalDay after = localDayOf(day.endMillis, zone);
  std::string base = "/" + uriPart(station) + "/";
  return "<div class=\"daynav\"><a href=\"" + html(base + before.name() + zoneQuery(zoneName)) +
         "\">&larr; " + before.name() + "</a><a href=\"" +
         html(base + after.name() + zoneQuery(zoneName)) + "\">" + after.name() +
         " &rarr;</a><form method=\"get\" action=\"" + html(base) +
         "\"><label>Day <input type=\"text\" name=\"day\" value=\"" + day.name() +
         "\" size=\"10\"></label> <label>Zone <input type=\"text\" name=\"zone\" value=\"" +
         html(zoneName ? zoneName : "") +
         "\" placeholder=\"server's\" size=\"14\"></label> "
         "<button type=\"submit\">Show</button></form></div>\n";
}

// The hours and the note on the clocks describe the whole day, while the recorded time and the
// gaps are those of the window, which may be a single hour.
std::string summary(const LocalDay& day, const Window& window, const DayView& view,
                    const std::vector<AirSpan>& gaps, GTimeZone* zone) {
  // The same helper adds up any list of spans, so here it gives the total length of the gaps.
  int64_t gapMillis = recordedMillis(gaps);
  std::string hours = number(day.hoursLong(), 0) + " hours";
  if (day.hours.size() != 24) hours += " (the clocks changed)";
  if (window.begin != day.startMillis || window.end != day.endMillis)
    hours = "One hour of " + hours;
  return "<p class=\"summary\">" + html(hours) + " in " + html(g_time_zone_get_identifier(zone)) +
         ". Recorded " + html(lengthText(recordedMillis(view.recorded))) + "; " +
         std::to_string(gaps.size()) + (gaps.size() == 1 ? " gap" : " gaps") +
         (gaps.empty() ? "" : ", " + html(lengthText(gapMillis)) + " in all") + ".</p>\n";
}

// The link is left open at "hour=" for ticks to add the number. zoneQuery puts a separator first,
// which substr(1) drops because the "?" is already written: zone UTC gives "?zone=UTC&hour=", and
// no zone gives "?hour=".
Window dayWindow(const std::string& station, const LocalDay& day, const char* zoneName) {
  std::string link = "/" + uriPart(station) + "/" + day.name() + "?" +
                     (zoneName && zoneName[0] ? zoneQuery(zoneName, ' ').substr(1) + "&" : "") +
                     "hour=";
  return {day.startMillis, day.endMillis, day.hours, link, "the day"};
}

// The number counts the day's real hours from 0 and is not a reading of the clock. When the clocks
// jump from 02:00 to 03:00, hour 2 begins at 03:00 and the last hour is 22; a 25-hour day goes up
// to 24.
std::optional<Window> hourWindow(const LocalDay& day, const char* hourText, GTimeZone* zone) {
  char* end = nullptr;
  long hour = std::strtol(hourText, &end, 10);
  // Refuses text without a number, text after the number such as "7x", negative numbers and hours
  // past the day's end. A number too large for long comes back as the largest long and fails the
  // last test.
  if (end == hourText || *end != '\0' || hour < 0 || size_t(hour) >= day.hours.size()) {
    return std::nullopt;
  }
  int64_t begin = day.hours[size_t(hour)].millis;
  // Keeps the last hour inside the day when the day does not end on a full hour from its begin.
  int64_t last = std::min(day.endMillis, begin + 3600 * 1000);
  // The empty hourLink makes ticks write plain labels, since the five-minute marks have no strip
  // of their own.
  return Window{begin, last, fiveMinuteMarks(begin, last, zone), "",
                clockText(begin, zone).substr(0, 5) + " to " + clockText(last, zone).substr(0, 5)};
}

std::string windowNav(const std::string& station, const LocalDay& day, const char* hourText,
                      const char* zoneName) {
  if (!hourText) return "";
  // Read without checks here, because dayPage has already returned an error for text that
  // hourWindow refuses.
  long hour = std::strtol(hourText, nullptr, 10);
  std::string base = "/" + uriPart(station) + "/" + day.name() + zoneQuery(zoneName);
  // The base address already has a "?" when it carries a zone, so the hour then follows an "&".
  std::string sep = zoneName && zoneName[0] ? "&" : "?";
  std::string out = "<p class=\"daynav\"><a href=\"" + html(base) + "\">whole day</a>";
  if (hour > 0)
    out += "<a href=\"" + html(base + sep + "hour=" + std::to_string(hour - 1)) +
           "\">&larr; hour before</a>";
  // The number of real hours sets the limit: hour 23 has no next one on a 24-hour day but has one
  // on a 25-hour day.
  if (size_t(hour + 1) < day.hours.size()) {
    out += "<a href=\"" + html(base + sep + "hour=" + std::to_string(hour + 1)) +
           "\">hour after &rarr;</a>";
  }
  return out + "</p>\n";
}

}  // namespace

// Turns the request's texts into a page or an error status. The zone comes first, because a day's
// begin and end depend on it, and the window needs the day. Each of these steps returns on failure
// before the recording's folder is read.
PageResult dayPage(int folderFd, const std::string& station, const std::string& dayText,
                   const char* zoneName, const char* hourText) {
  std::optional<TimeZone> zone = requestZone(zoneName);
  if (!zone) return {SOUP_STATUS_BAD_REQUEST, "Unknown time zone."};
  std::optional<LocalDay> day = localDay(dayText, zone->get());
  if (!day) return {SOUP_STATUS_NOT_FOUND, "Not a day: expected YYYY-MM-DD."};
  std::optional<Window> window = dayWindow(station, *day, zoneName);
  // An hour replaces the day's window, also when it is refused: the empty result is what the next
  // line turns into a 404.
  if (hourText) window = hourWindow(*day, hourText, zone->get());
  if (!window) return {SOUP_STATUS_NOT_FOUND, "No such hour on this day."};
  // Taken once and passed on, so that the coverage read, the strip and the suggested times agree
  // on what is still in the future.
  int64_t now = nowMillis();
  DayView view = readDayView(folderFd, window->begin, window->end, now);
  // A reference into view, which therefore has to live until the page is built.
  const std::vector<AirSpan>& gaps = view.gaps;
  // Only the date is printed from this. Noon stays clear of the clock changes that some zones make
  // at midnight, where the day's first hour may not exist.
  DateTime noon(g_date_time_new(zone->get(), day->year, day->month, day->day, 12, 0, 0));
  GText longDate(g_date_time_format(noon.get(), "%A %-d %B %Y"));
  std::string heading = longDate.get();
  if (hourText) heading += ", " + window->name;
  std::string page = pageStart(station + " " + day->name()) + header(station) + "<main><h1>" +
                     html(station) + " <span class=\"muted\">" + html(heading) + "</span></h1>\n" +
                     dayNav(station, *day, zone->get(), zoneName) +
                     windowNav(station, *day, hourText, zoneName) +
                     summary(*day, *window, view, gaps, zone->get()) + "<div class=\"panel\">" +
                     stripSvg(station, *day, *window, view, now, zone->get(), zoneName) + legend() +
                     "</div>\n" + controls(station, *window, now, zone->get(), zoneName) +
                     "<h2>Gaps</h2>" + gapTable(station, gaps, zone->get(), zoneName) +
                     markTable(station, view.joins, "Joins", "What", zone->get(), zoneName) +
                     markTable(station, view.titles, "Titles", "Title", zone->get(), zoneName) +
                     "</main>" + pageEnd();
  return {SOUP_STATUS_OK, page};
}
