/*
 * Builds the short strings of text and markup that the HTML pages are put together from. The text
 * helpers stand alone, while coverageRects() draws on them: it walks a DayView's gaps and recorded
 * spans, lets Strip turn instants into x positions, and titles each rectangle with clock times and
 * lengthText(). No state is kept between calls.
 */
#include "PageParts.h"

#include <algorithm>
#include <cstdio>

#include "GlibHandles.h"
#include "Html.h"
#include "LocalDay.h"

std::string uriPart(const std::string& text) {
  // With no reserved characters allowed, "/", "?" and "&" are encoded too, and FALSE encodes
  // non-ASCII bytes as well.
  GText escaped(g_uri_escape_string(text.c_str(), nullptr, FALSE));
  return escaped.get();
}

std::string zoneQuery(const char* zone, char first) {
  if (zone == nullptr || zone[0] == '\0') return "";
  return std::string(1, first) + "zone=" + uriPart(zone);
}

std::string number(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string lengthText(int64_t millis) {
  // Rounds to the nearest second before a form is chosen, so 59,600 ms becomes 60 s and reads "1
  // min 00 s", not "60 s".
  int64_t seconds = (millis + 500) / 1000;
  char text[48];
  // Days start at two and drop the rest: 47 hours still read "47 h 00 min", 60 hours read "2
  // days".
  if (seconds >= 2 * 86400) {
    std::snprintf(text, sizeof text, "%lld days", static_cast<long long>(seconds / 86400));
  } else if (seconds < 60) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld h %02lld min", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  }
  return text;
}

std::string header(const std::string& station) {
  std::string nav = "<header><nav><a href=\"/\">brenlo archive</a>";
  if (!station.empty()) {
    nav += "<span class=\"where\">" + html(station) + "</span>";
  }
  return nav + "</nav></header>\n";
}

int64_t recordedMillis(const std::vector<AirSpan>& spans) {
  int64_t total = 0;
  for (const AirSpan& span : spans) total += span.endMillis - span.startMillis;
  return total;
}

std::string coverageRects(const Strip& strip, const DayView& view, int64_t now, GTimeZone* zone,
                          double y, double h) {
  // Clamped to the strip: with now before its begin the whole strip is future, with now past its
  // end no future part is drawn.
  int64_t aired = std::min(strip.end, std::max(strip.begin, now));
  std::string out;
  for (const AirSpan& gap : view.gaps) {
    out += strip.rect(gap.startMillis, gap.endMillis, "gap", y, h,
                      "Gap " + clockText(gap.startMillis, zone) + " to " +
                          clockText(gap.endMillis, zone) + ": " +
                          lengthText(gap.endMillis - gap.startMillis) + " not recorded");
  }
  for (const AirSpan& span : view.recorded) {
    out += strip.rect(span.startMillis, span.endMillis, "audio", y, h,
                      "Recorded " + clockText(span.startMillis, zone) + " to " +
                          clockText(span.endMillis, zone) + " (" +
                          lengthText(span.endMillis - span.startMillis) + ")");
  }
  if (aired < strip.end) out += strip.rect(aired, strip.end, "future", y, h, "Not yet on air");
  return out;
}
