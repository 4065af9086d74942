/*
 * Turns the station statuses into a plain text table followed by a one-line summary. Each station
 * becomes a row of ready-made cells, with "-" where a value is not known, and the column widths
 * are measured over all rows before any is written. The cells follow the order of the header in
 * tableReport, so a new column must be added in both places. The last cell joins the station's
 * notes, which stationNotes puts together.
 */
#include <cstdio>

#include "Escape.h"
#include "Readable.h"
#include "Reports.h"
#include "Timeline.h"

// "2026-12-31T14:05Z": air times to the minute, in UTC.
std::string minuteText(int64_t millis) {
  std::string text = formatUtcMillis(millis);
  // The first 16 characters end after the minutes, so seconds are cut off, not rounded.
  return text.substr(0, 16) + "Z";
}

// The notes are gathered in order of weight, since the limit cuts from the end: an unreadable
// folder first, then broken files, silence, strange names and holds. Five notes with a limit of 3
// give the first three and "; 2 more".
std::string stationNotes(const StationStatus& station, size_t limit) {
  std::vector<std::string> notes;
  if (station.state == State::missing) notes.push_back("cannot read: " + station.folderError);
  for (const Finding& finding : station.broken) {
    notes.push_back("bad " + escapeText(finding.file) + ": " + finding.what);
  }
  if (station.silent) {
    notes.push_back("silent: the newest segments peak at " + std::to_string(station.silentPeak));
  }
  for (const Finding& finding : station.strange) {
    notes.push_back(escapeText(finding.file) + ": " + finding.what);
  }
  if (!station.holdsError.empty()) notes.push_back(escapeText(station.holdsError));
  for (const Hold& hold : station.holds) {
    notes.push_back("held #" + std::to_string(hold.id) + " " + minuteText(hold.fromMillis) +
                    " to " + minuteText(hold.toMillis));
  }
  std::string text;
  for (size_t i = 0; i < notes.size() && i < limit; ++i) text += (i ? "; " : "") + notes[i];
  // The test also protects the unsigned subtraction, which would wrap if there were fewer notes
  // than the limit.
  if (notes.size() > limit) text += "; " + std::to_string(notes.size() - limit) + " more";
  return text;
}

namespace {

using Row = std::vector<std::string>;

// Below ten days one decimal is shown, above that none: 3.26 gives "3.3" and 12.4 gives "12".
std::string daysText(double days) {
  char text[32];
  std::snprintf(text, sizeof text, days < 10 ? "%.1f" : "%.0f", days);
  return text;
}

// A waiting station was read but has no segments, so its count is "0" while newest, age and missed
// are "-". A missing one shows "-" for the count as well.
Row tableRow(const StationStatus& s) {
  bool any = s.segments > 0;
  bool read = s.state != State::missing;
  return {escapeText(s.name),
          stateName(s.state),
          s.segmentSeconds > 0 ? readableDuration(s.segmentSeconds + 0.5) : "-",
          read ? std::to_string(s.segments) : "-",
          any ? escapeText(s.newest) : "-",
          any ? readableDuration(double(s.ageSeconds)) + " ago" : "-",
          any ? readableDuration(s.missedSeconds) : "-",
          s.freeBytes ? readableBytes(*s.freeBytes) : "-",
          s.daysLeft ? daysText(*s.daysLeft) : "-",
          s.oldestAirMillis ? minuteText(*s.oldestAirMillis) : "-",
          s.keptDays ? daysText(*s.keptDays) : "-",
          read && s.holdsError.empty() ? std::to_string(s.holds.size()) : "-",
          stationNotes(s)};
}

std::string summary(const std::vector<StationStatus>& stations) {
  // Indexed by the value of State, so a new state needs a larger array here and a place in the
  // loop below.
  size_t counts[4] = {0, 0, 0, 0};
  size_t broken = 0, segments = 0;
  bool verified = false;  // --verify, and a folder could be read
  for (const StationStatus& s : stations) {
    ++counts[static_cast<int>(s.state)];
    broken += s.broken.size();
    segments += s.segments;
    verified = verified || s.verified;
  }
  std::string text =
      std::to_string(stations.size()) + (stations.size() == 1 ? " station" : " stations");
  // The first state printed follows a colon and later ones a comma, as in "3 stations: 2
  // recording, 1 late".
  const char* separator = ": ";
  for (State state : {State::recording, State::late, State::waiting, State::missing}) {
    if (counts[static_cast<int>(state)] == 0) continue;
    text += separator + std::to_string(counts[static_cast<int>(state)]) + " " + stateName(state);
    separator = ", ";
  }
  if (verified) {
    // The segment total includes the bad ones.
    text +=
        "; " + std::to_string(segments) + " segments verified, " + std::to_string(broken) + " bad";
  } else if (broken) {
    text += "; " + std::to_string(broken) + (broken == 1 ? " bad segment" : " bad segments");
  }
  return text + "\n";
}

}  // namespace

std::string tableReport(const std::vector<StationStatus>& stations) {
  std::vector<Row> rows = {{"STATION", "STATE", "SEGMENT", "SEGMENTS", "NEWEST", "AGE",
                            "MISSED 24H", "FREE", "DAYS LEFT", "OLDEST", "KEPT DAYS", "HOLDS",
                            "NOTES"}};
  for (const StationStatus& station : stations) rows.push_back(tableRow(station));
  // Sized from the header, so no row may have more cells than it.
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const Row& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string text;
  for (const Row& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Pads to the column width plus a gap of two; the last column needs no padding.
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text + summary(stations);
}
