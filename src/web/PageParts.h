// Pieces the pages share: parts of links, lengths of time for people, and
// the coverage strip drawn as SVG (recorded audio, gaps with their length on
// hover, what is not yet on air).
#ifndef BRENLO_WEB_PAGE_PARTS_H
#define BRENLO_WEB_PAGE_PARTS_H

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "DayView.h"
#include "Html.h"

constexpr double kStripLeft = 22;
constexpr double kStripWidth = 956;

// `text` percent-encoded for a path segment or a query value.
std::string uriPart(const std::string& text);
// "?zone=..." (or "&zone=..." with `first` '&'), or "" without a zone.
std::string zoneQuery(const char* zone, char first = '?');
std::string number(double value, int decimals = 1);
// "45 s", "2 min 30 s", "1 h 05 min".
std::string lengthText(int64_t millis);
// The bar on top of every page.
std::string header(const std::string& station);
int64_t recordedMillis(const std::vector<AirSpan>& spans);

// Instants of [begin, end) mapped onto the strip's width.
struct Strip {
  int64_t begin = 0, end = 0;
  double x(int64_t t) const {
    double f = double(t - begin) / double(end - begin);
    return kStripLeft + std::min(1.0, std::max(0.0, f)) * kStripWidth;
  }
  std::string rect(int64_t a, int64_t b, const char* cls, double y, double h,
                   const std::string& title) const {
    double x0 = x(a), x1 = x(b);
    std::string out = "<rect class=\"" + std::string(cls) + "\" x=\"" + number(x0, 2) + "\" y=\"" +
                      number(y) + "\" width=\"" + number(std::max(0.6, x1 - x0), 2) +
                      "\" height=\"" + number(h) + "\">";
    if (!title.empty()) out += "<title>" + html(title) + "</title>";
    return out + "</rect>";
  }
};

// The coverage of the strip's span: recorded, gaps, and what is not yet on air.
std::string coverageRects(const Strip& strip, const DayView& view, int64_t now, GTimeZone* zone,
                          double y, double h);

#endif
