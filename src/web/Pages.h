// The HTML pages: the station list and a station's day.
#ifndef BRENLO_WEB_PAGES_H
#define BRENLO_WEB_PAGES_H

#include <string>

#include "StationRoot.h"

struct PageResult {
  unsigned status = 200;
  std::string body;  // the page, or the message of an error
};

// Every station with its state, its newest audio and today's coverage.
PageResult stationListPage(const StationRoot& root, const char* zone);

// "/STATION/2026-12-31" for today in `zone` (the server's own when null),
// keeping the zone in the query.
std::string todayPath(const std::string& station, const char* zone);

// "/STATION/DAY" with the zone kept in the query.
std::string dayPath(const std::string& station, const std::string& day, const char* zone);

// The day page of `station` (open as `folderFd`) for `day` ("2026-12-31"),
// or with `hour` (an index of the day's real hours, from 0) that hour's.
PageResult dayPage(int folderFd, const std::string& station, const std::string& day,
                   const char* zone, const char* hour);

// Seconds the player asks for from the instant chosen.
constexpr double kPlaySeconds = 3600;

#endif
