/*
 * Writes the stations' figures in the Prometheus text format. prometheusReport calls metric once
 * per metric name with a small function that picks the value from a station, and metric loops over
 * the stations inside. That order matters, because the format wants the lines of one metric
 * together in one group. A picker that returns none leaves that station's series out, which keeps
 * an unknown figure apart from a true 0.
 */
#include <charconv>
#include <functional>
#include <optional>

#include "Escape.h"
#include "Reports.h"

namespace {

// A label value as the text format wants it: backslash, quote and line end
// escaped.
std::string labelValue(const std::string& text) {
  // Works byte by byte, which is sound for UTF-8: the three escaped characters are ASCII and never
  // occur inside a longer sequence. A name a"b becomes a\"b.
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The station's name as a label: UTF-8 as it is, else (the text format
// allows nothing else) with brenlo's escapes, as the table shows it.
std::string stationLabel(const StationStatus& s) {
  // labelValue comes last, so whatever escapeText puts in is itself escaped for the format.
  return labelValue(isUtf8(s.name) ? s.name : escapeText(s.name));
}

// The shortest text that reads back as the same double.
std::string number(double value) {
  // The shortest form of a double needs at most 24 characters, so the buffer cannot run out and
  // the result's error code is not looked at.
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

using Value = std::function<std::optional<double>(const StationStatus&)>;

std::string metric(const std::vector<StationStatus>& stations, const char* name, const char* help,
                   const Value& value) {
  // HELP and TYPE are written even when no station has a value, so the metric is still declared.
  std::string text = std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
  for (const StationStatus& s : stations) {
    // Tests whether there is a value, not whether it is zero: a 0 is written. A station north with
    // 1.5 gives name{station="north"} 1.5.
    if (std::optional<double> v = value(s)) {
      text += std::string(name) + "{station=\"" + stationLabel(s) + "\"} " + number(*v) + "\n";
    }
  }
  return text;
}

// A missing folder has counts of nothing; the pickers use this to leave the series out instead of
// reporting 0.
bool folderRead(const StationStatus& s) {
  return s.state != State::missing;
}
bool anySegment(const StationStatus& s) {
  return s.segments > 0;
}

std::optional<double> seconds(std::optional<int64_t> millis) {
  if (!millis) return std::nullopt;
  // Divided as a double to keep the fraction: 1500 ms gives 1.5.
  return double(*millis) / 1000;
}

const char kBadFilesHelp[] =
    "Files named like segments that are not whole segments or whose name is not a Unix time "
    "(without --verify only the newest segment is read).";

// Counts both lists, whereas brenlo_bad_segments counts the broken ones alone.
double badFiles(const StationStatus& s) {
  return double(s.broken.size() + s.strange.size());
}

// A series per hold in force, labelled with its id.
std::string holdMetric(const std::vector<StationStatus>& stations) {
  // Written by hand rather than through metric, which gives one value per station and a single
  // label; here a station has as many series as holds, told apart by the id.
  const char* name = "brenlo_hold_placed_timestamp_seconds";
  std::string text = std::string("# HELP ") + name +
                     " When each legal hold in force was placed (brenlo-retention hold).\n"
                     "# TYPE " +
                     name + " gauge\n";
  for (const StationStatus& s : stations) {
    for (const Hold& hold : s.holds) {
      // Labels in name order, as Prometheus itself writes them.
      text += std::string(name) + "{hold=\"" + std::to_string(hold.id) + "\",station=\"" +
              stationLabel(s) + "\"} " + number(double(hold.placedMillis) / 1000) + "\n";
    }
  }
  return text;
}

// The figures on how far back a station reaches, what is held and when retention ran. The times
// come in milliseconds and go through seconds, which passes none on, so a station without a
// recorded run has no series for it.
std::string retentionMetrics(const std::vector<StationStatus>& stations) {
  std::string text = metric(
      stations, "brenlo_oldest_segment_timestamp_seconds",
      "Air time of the oldest segment's first sample (its timeline line, else its name less its "
      "length).",
      [](const StationStatus& s) { return seconds(s.oldestAirMillis); });
  text += metric(stations, "brenlo_kept_days",
                 "Days from the oldest segment's first sample to the newest one's last.",
                 [](const StationStatus& s) { return s.keptDays; });
  text += metric(stations, "brenlo_holds", "Legal holds in force (brenlo-retention holds).",
                 [](const StationStatus& s) -> std::optional<double> {
                   // When the holds could not be read their number is unknown, and a 0 would claim
                   // that nothing is held.
                   if (!folderRead(s) || !s.holdsError.empty()) return std::nullopt;
                   return double(s.holds.size());
                 });
  text += holdMetric(stations);
  text += metric(stations, "brenlo_retention_last_run_timestamp_seconds",
                 "When brenlo-retention last ran on the station's folder.",
                 [](const StationStatus& s) { return seconds(s.retentionRunMillis); });
  text += metric(stations, "brenlo_retention_last_success_timestamp_seconds",
                 "When brenlo-retention last ran on the station's folder without a failure.",
                 [](const StationStatus& s) { return seconds(s.retentionSuccessMillis); });
  return text;
}

}  // namespace

// Puts the metrics one after another; `verified` adds the last two, whose figures come from
// decoding the segments.
std::string prometheusReport(const std::vector<StationStatus>& stations, bool verified) {
  // brenlo_up has a value for every station in the list, a missing folder included, so an alert on
  // 0 also catches a station whose other series are gone.
  std::string text =
      metric(stations, "brenlo_up",
             "1 while the station records: its newest segment is at most one segment length "
             "plus 60 s old; else 0.",
             [](const StationStatus& s) { return s.state == State::recording ? 1.0 : 0.0; });
  text += metric(stations, "brenlo_last_segment_timestamp_seconds",
                 "Unix time in the newest segment's name.",
                 [](const StationStatus& s) -> std::optional<double> {
                   // With no segment there is no newest name, and a timestamp of 0 would read as
                   // 1970.
                   if (!anySegment(s)) return std::nullopt;
                   return double(s.newestSecond);
                 });
  text += metric(stations, "brenlo_segment_length_seconds",
                 "Length of the newest segment that could be read, from its STREAMINFO.",
                 [](const StationStatus& s) -> std::optional<double> {
                   // A length of 0 or less means that none could be read.
                   if (s.segmentSeconds <= 0) return std::nullopt;
                   return s.segmentSeconds;
                 });
  text += metric(stations, "brenlo_segments", "Segment files in the station's folder.",
                 [](const StationStatus& s) -> std::optional<double> {
                   if (!folderRead(s)) return std::nullopt;
                   return double(s.segments);
                 });
  text += metric(stations, "brenlo_missed_audio_seconds",
                 "Audio not recorded over the last 24 hours, from the spacing of segment names.",
                 [](const StationStatus& s) -> std::optional<double> {
                   // Needs the folder but no segment, unlike the timestamp above.
                   if (!folderRead(s)) return std::nullopt;
                   return s.missedSeconds;
                 });
  text += metric(stations, "brenlo_free_bytes",
                 "Free space for unprivileged users on the folder's file system.",
                 [](const StationStatus& s) -> std::optional<double> {
                   // Depends on the figure itself rather than on the folder's state.
                   if (!s.freeBytes) return std::nullopt;
                   return double(*s.freeBytes);
                 });
  text += metric(stations, "brenlo_disk_days_left",
                 "Days until the free space is used up at the rate of the last 24 hours' segments.",
                 [](const StationStatus& s) { return s.daysLeft; });
  text += metric(stations, "brenlo_bad_files", kBadFilesHelp,
                 [](const StationStatus& s) -> std::optional<double> {
                   if (!folderRead(s)) return std::nullopt;
                   return badFiles(s);
                 });
  // Carries the same value as brenlo_bad_files, so both pickers have to change together. The
  // joined help text is a temporary that lives until the end of this statement, long enough for
  // metric to copy it.
  text += metric(stations, "brenlo_errors",
                 (std::string("Deprecated: brenlo_bad_files under its old name, dropped in the "
                              "next release. ") +
                  kBadFilesHelp)
                     .c_str(),
                 [](const StationStatus& s) -> std::optional<double> {
                   if (!folderRead(s)) return std::nullopt;
                   return badFiles(s);
                 });
  text += retentionMetrics(stations);
  // Without --verify these two are left out with their HELP and TYPE lines, since a 0 would say
  // that the segments had been checked.
  if (verified) {
    text +=
        metric(stations, "brenlo_bad_segments",
               "Segments that failed to decode or whose MD5 was unset or did not match (--verify).",
               [](const StationStatus& s) -> std::optional<double> {
                 if (!folderRead(s)) return std::nullopt;
                 return double(s.broken.size());
               });
    text += metric(stations, "brenlo_silent",
                   "1 when the newest segments, over at least 60 s, all peak below 16 of 32767 "
                   "(--verify).",
                   [](const StationStatus& s) -> std::optional<double> {
                     // Silence is judged from segments, so a station without one gets no series
                     // instead of a 0 that would mean sound was heard.
                     if (!anySegment(s)) return std::nullopt;
                     return s.silent ? 1.0 : 0.0;
                   });
  }
  return text;
}
