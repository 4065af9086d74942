/*
 * Builds the one-line result of the monitoring check. checkStation sorts each station's troubles
 * into the critical and warning lists of one shared Alerts, and checkReport takes the status from
 * whichever list is filled, then appends the perfdata. The same thresholds feed both the judgement
 * and the figures, so a default used in checkAge or checkMissed has to match the one perfdata
 * prints.
 */
#include <charconv>
#include <cmath>

#include "Escape.h"
#include "Readable.h"
#include "Reports.h"

namespace {

// A perfdata label without blanks, quotes or '=' (Icinga's graphers take a
// blank for the end of the label): "station_age".
std::string label(const std::string& station, const char* what) {
  std::string text = escapeText(station);
  for (char& c : text) {
    if (c == '\'' || c == '=' || c == ' ') c = '_';
  }
  return text + "_" + what;
}

// Tenths at most, and no trailing zeros.
std::string number(double value) {
  // to_chars gives the shortest form, at most 24 characters for a double: 12.34 becomes "12.3" and
  // 60.0 becomes "60".
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, std::round(value * 10) / 10);
  return std::string(text, result.ptr);
}

// An unset range gives `otherwise`, by default an empty field in the perfdata.
std::string rangeText(const std::optional<CheckRange>& range, const std::string& otherwise = "") {
  return range ? range->text : otherwise;
}

CheckRange defaultMissedWarning() {
  // The text is built from a constant, "60", which parses as 0 to 60, so the result can be
  // dereferenced unchecked.
  return *parseCheckRange(number(kMissedWarningSeconds));
}

std::string perfdata(const std::vector<StationStatus>& stations, const CheckThresholds& t) {
  std::string text;
  for (const StationStatus& s : stations) {
    if (s.segments > 0) {
      // The age at which a station counts as late stands in for an unset critical range. It needs
      // a segment length; without one the field stays empty.
      std::string late = s.segmentSeconds > 0 ? number(s.segmentSeconds + kLateMarginSeconds) : "";
      // Each figure reads label=value, unit, then warning and critical after semicolons, such as "
      // north_age=42s;;360" for a station north with only the default critical age of 360.
      text += " " + label(s.name, "age") + "=" + std::to_string(s.ageSeconds) + "s;" +
              rangeText(t.ageWarning) + ";" + rangeText(t.ageCritical, late);
      text += " " + label(s.name, "missed") + "=" + number(s.missedSeconds) + "s;" +
              rangeText(t.missedWarning, defaultMissedWarning().text) + ";" +
              rangeText(t.missedCritical);
    }
    // Free space does not depend on segments, so an empty folder still reports it.
    if (s.freeBytes) text += " " + label(s.name, "free") + "=" + std::to_string(*s.freeBytes) + "B";
  }
  return text;
}

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text;
}

const char* statusWord(CheckStatus status) {
  switch (status) {
    case checkOk:
      return "OK";
    case checkWarning:
      return "WARNING";
    case checkCritical:
      return "CRITICAL";
    case checkUnknown:
      return "UNKNOWN";
  }
  // Reached only by a value outside the enum; the cases above all return.
  return "UNKNOWN";
}

// Texts gathered over the stations; a text goes into one list or the other, and a filled critical
// list outranks the warnings.
struct Alerts {
  std::vector<std::string> critical;
  std::vector<std::string> warning;
};

// The newest segment's age against the ranges; a late station is critical
// unless an age critical range says otherwise.
void checkAge(const StationStatus& s, const std::string& name, const CheckThresholds& t,
              Alerts& alerts) {
  double age = double(s.ageSeconds);
  std::string text =
      name + (s.state == State::late ? " late (" : " age (") + readableDuration(age) + ")";
  // A given range replaces the rule on lateness altogether: a late station whose age lies within
  // it is not critical, though it can still meet the warning range below.
  bool critical = t.ageCritical ? t.ageCritical->alerts(age) : s.state == State::late;
  if (critical) {
    alerts.critical.push_back(text);
  } else if (t.ageWarning && t.ageWarning->alerts(age)) {
    alerts.warning.push_back(text);
  }
}

void checkMissed(const StationStatus& s, const std::string& name, const CheckThresholds& t,
                 Alerts& alerts) {
  std::string text = name + " missed " + readableDuration(s.missedSeconds) + " in 24 h";
  // Critical is tried first, so the missed audio of a station is listed once even when both ranges
  // alert.
  if (t.missedCritical && t.missedCritical->alerts(s.missedSeconds)) {
    alerts.critical.push_back(text);
  } else if (t.missedWarning.value_or(defaultMissedWarning()).alerts(s.missedSeconds)) {
    alerts.warning.push_back(text);
  }
}

// Whether the station records, as one counted in the summary.
bool checkStation(const StationStatus& s, const CheckThresholds& t, Alerts& alerts) {
  std::string name = escapeText(s.name);
  bool recording = s.state == State::recording;
  // Age and missed audio mean something only with a segment to measure from. A station that is
  // late but has no segments goes to the branch below and is named by its state.
  if (s.segments > 0 && (s.state == State::recording || s.state == State::late)) {
    checkAge(s, name, t, alerts);
    checkMissed(s, name, t, alerts);
  } else if (!recording) {
    alerts.critical.push_back(name + " " + stateName(s.state));
  }
  // The checks from here on apply whatever the state, so a recording station can still turn the
  // result critical.
  for (const Finding& finding : s.broken) {
    alerts.critical.push_back(name + " bad " + escapeText(finding.file) + " (" + finding.what +
                              ")");
  }
  if (s.silent) alerts.warning.push_back(name + " silent");
  // brenlo-retention deletes nothing there until it is mended.
  if (!s.holdsError.empty()) alerts.warning.push_back(name + " " + escapeText(s.holdsError));
  if (!s.strange.empty()) {
    alerts.warning.push_back(name + " has " + std::to_string(s.strange.size()) +
                             " .flac name(s) that are not a Unix time");
  }
  return recording;
}

}  // namespace

std::string parseThresholds(const std::string& text, bool critical, CheckThresholds& thresholds) {
  size_t comma = text.find(',');
  // With no comma `comma` is npos, and substr then takes the whole text as the age.
  std::string age = text.substr(0, comma);
  std::string missed = comma == std::string::npos ? "" : text.substr(comma + 1);
  if (missed.find(',') != std::string::npos) return "too many thresholds in '" + text + "'";
  // Pairs each part with the field it fills: "300,60" read as critical sets ageCritical to 0..300
  // and missedCritical to 0..60. The age is stored before the missed part is parsed, so an error
  // in the second leaves the first already set.
  for (auto [part, slot] :
       {std::pair{age, critical ? &thresholds.ageCritical : &thresholds.ageWarning},
        std::pair{missed, critical ? &thresholds.missedCritical : &thresholds.missedWarning}}) {
    // An empty part leaves its range alone, so ",60" sets the missed range and keeps the age rule
    // as it was.
    if (part.empty()) continue;
    std::optional<CheckRange> range = parseCheckRange(part);
    if (!range) return "'" + part + "' is not a range (10, 10:, ~:10, 10:20, @10:20)";
    *slot = range;
  }
  return "";
}

CheckResult checkReport(const std::vector<StationStatus>& stations, const CheckThresholds& t) {
  // Without this an empty list would raise no alert and come out as OK with 0 of 0 stations.
  if (stations.empty()) return checkUnknownReport("no station folders");
  Alerts alerts;
  size_t recording = 0;
  for (const StationStatus& s : stations) recording += checkStation(s, t, alerts) ? 1 : 0;
  CheckResult result;
  result.status = !alerts.critical.empty()  ? checkCritical
                  : !alerts.warning.empty() ? checkWarning
                                            : checkOk;
  std::string text =
      std::to_string(recording) + " of " + std::to_string(stations.size()) + " stations recording";
  // Critical texts come before warnings, so the worst is read first.
  if (!alerts.critical.empty()) text += "; " + join(alerts.critical);
  if (!alerts.warning.empty()) text += "; " + join(alerts.warning);
  // No "|" without performance data, as the plugins' convention has it.
  std::string figures = perfdata(stations, t);
  // perfdata starts each figure with a blank, which is why the bar needs none after it.
  result.line = std::string("BRENLO ") + statusWord(result.status) + " - " + text +
                (figures.empty() ? "" : " |" + figures) + "\n";
  return result;
}

CheckResult checkUnknownReport(const std::string& why) {
  return {checkUnknown, "BRENLO UNKNOWN - " + escapeText(why) + "\n"};
}
