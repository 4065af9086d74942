#include <charconv>
#include <functional>
#include <optional>

#include "Reports.h"

namespace {

// A label value as the text format wants it: backslash, quote and line end
// escaped.
std::string labelValue(const std::string& text) {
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

// The shortest text that reads back as the same double.
std::string number(double value) {
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

using Value = std::function<std::optional<double>(const StationStatus&)>;

std::string metric(const std::vector<StationStatus>& stations, const char* name, const char* help,
                   const Value& value) {
  std::string text = std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
  for (const StationStatus& s : stations) {
    if (std::optional<double> v = value(s)) {
      text += std::string(name) + "{station=\"" + labelValue(s.name) + "\"} " + number(*v) + "\n";
    }
  }
  return text;
}

bool folderRead(const StationStatus& s) {
  return s.state != State::missing;
}
bool anySegment(const StationStatus& s) {
  return s.segments > 0;
}

}  // namespace

std::string prometheusReport(const std::vector<StationStatus>& stations, bool verified) {
  std::string text =
      metric(stations, "brenlo_up",
             "1 while the station records: its newest segment is at most one segment length "
             "plus 60 s old; else 0.",
             [](const StationStatus& s) { return s.state == State::recording ? 1.0 : 0.0; });
  text += metric(stations, "brenlo_last_segment_timestamp_seconds",
                 "Unix time in the newest segment's name.",
                 [](const StationStatus& s) -> std::optional<double> {
                   if (!anySegment(s)) return std::nullopt;
                   return double(s.newestSecond);
                 });
  text += metric(stations, "brenlo_segment_length_seconds",
                 "Length of the newest segment that could be read, from its STREAMINFO.",
                 [](const StationStatus& s) -> std::optional<double> {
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
                   if (!folderRead(s)) return std::nullopt;
                   return s.missedSeconds;
                 });
  text += metric(stations, "brenlo_free_bytes",
                 "Free space for unprivileged users on the folder's file system.",
                 [](const StationStatus& s) -> std::optional<double> {
                   if (!s.freeBytes) return std::nullopt;
                   return double(*s.freeBytes);
                 });
  text += metric(stations, "brenlo_errors",
                 "Files named like segments that are not whole segments or whose name is not a "
                 "Unix time (without --verify only the newest segment is read).",
                 [](const StationStatus& s) -> std::optional<double> {
                   if (!folderRead(s)) return std::nullopt;
                   return double(s.broken.size() + s.strange.size());
                 });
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
                     if (!anySegment(s)) return std::nullopt;
                     return s.silent ? 1.0 : 0.0;
                   });
  }
  return text;
}
