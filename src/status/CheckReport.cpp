#include <charconv>
#include <cmath>

#include "Escape.h"
#include "Readable.h"
#include "Reports.h"

namespace {

// A perfdata label: quoted, without the quote and '=' that would end it.
std::string label(const std::string& station, const char* what) {
  std::string text = escapeText(station);
  for (char& c : text) {
    if (c == '\'' || c == '=') c = '_';
  }
  return "'" + text + " " + what + "'";
}

// Tenths at most, and no trailing zeros.
std::string number(double value) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, std::round(value * 10) / 10);
  return std::string(text, result.ptr);
}

std::string perfdata(const std::vector<StationStatus>& stations) {
  std::string text;
  for (const StationStatus& s : stations) {
    if (s.segments > 0) {
      std::string critical =
          s.segmentSeconds > 0 ? number(s.segmentSeconds + kLateMarginSeconds) : "";
      text += " " + label(s.name, "age") + "=" + std::to_string(s.ageSeconds) + "s;;" + critical;
      text += " " + label(s.name, "missed") + "=" + number(s.missedSeconds) + "s;" +
              number(kMissedWarningSeconds);
    }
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
  return "UNKNOWN";
}

}  // namespace

CheckResult checkReport(const std::vector<StationStatus>& stations) {
  if (stations.empty()) return checkUnknownReport("no station folders");
  std::vector<std::string> critical, warning;
  size_t recording = 0;
  for (const StationStatus& s : stations) {
    std::string name = escapeText(s.name);
    if (s.state == State::recording) {
      ++recording;
    } else if (s.state == State::late) {
      critical.push_back(name + " late (" + readableDuration(double(s.ageSeconds)) + ")");
    } else {
      critical.push_back(name + " " + stateName(s.state));
    }
    for (const Finding& finding : s.broken) {
      critical.push_back(name + " bad " + escapeText(finding.file) + " (" + finding.what + ")");
    }
    if (s.missedSeconds > kMissedWarningSeconds) {
      warning.push_back(name + " missed " + readableDuration(s.missedSeconds) + " in 24 h");
    }
    if (s.silent) warning.push_back(name + " silent");
    if (!s.strange.empty()) {
      warning.push_back(name + " has " + std::to_string(s.strange.size()) +
                        " .flac name(s) that are not a Unix time");
    }
  }
  CheckResult result;
  result.status = !critical.empty() ? checkCritical : !warning.empty() ? checkWarning : checkOk;
  std::string text =
      std::to_string(recording) + " of " + std::to_string(stations.size()) + " stations recording";
  if (!critical.empty()) text += "; " + join(critical);
  if (!warning.empty()) text += "; " + join(warning);
  // No "|" without performance data, as the plugins' convention has it.
  std::string figures = perfdata(stations);
  result.line = std::string("BRENLO ") + statusWord(result.status) + " - " + text +
                (figures.empty() ? "" : " |" + figures) + "\n";
  return result;
}

CheckResult checkUnknownReport(const std::string& why) {
  return {checkUnknown, "BRENLO UNKNOWN - " + escapeText(why) + "\n"};
}
