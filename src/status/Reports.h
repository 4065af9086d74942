// The three forms of brenlo-status's report over a list of stations: a
// table for people, a monitoring-plugin line for Nagios and Icinga, and the
// Prometheus text format for node exporter's textfile collector.
#ifndef BRENLO_STATUS_REPORTS_H
#define BRENLO_STATUS_REPORTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CheckRange.h"
#include "StationStatus.h"

// A station that missed more than this much audio over the last 24 hours
// makes the check a WARNING.
constexpr double kMissedWarningSeconds = 60;

// "2026-12-31T14:05Z": an air time to the minute, in UTC.
std::string minuteText(int64_t millis);

// What is wrong in a station's folder, for people: the folder error, then
// broken segments and names that are not a Unix time, then the holds in
// force, at most `limit` of them and a count of the rest; "" when nothing is.

std::string stationNotes(const StationStatus& station, size_t limit = 3);

// An aligned table, a line per station, then a one-line summary.
std::string tableReport(const std::vector<StationStatus>& stations);

// Exit statuses of the monitoring-plugin convention.
enum CheckStatus { checkOk = 0, checkWarning = 1, checkCritical = 2, checkUnknown = 3 };

struct CheckResult {
  CheckStatus status = checkUnknown;
  std::string line;  // "BRENLO STATE - text | perfdata", with its line end
};

// The check's thresholds (-w and -c): for the newest segment's age and the
// audio missed over 24 hours, in seconds. Without an age critical range, a
// station is critical once late; without a missed warning range, once it
// missed more than kMissedWarningSeconds.
struct CheckThresholds {
  std::optional<CheckRange> ageWarning;
  std::optional<CheckRange> ageCritical;
  std::optional<CheckRange> missedWarning;
  std::optional<CheckRange> missedCritical;
};

// Reads "AGE[,MISSED]" (either part may be empty) into the warning or the
// critical ranges; "" or what is wrong with it.
std::string parseThresholds(const std::string& text, bool critical, CheckThresholds& thresholds);

CheckResult checkReport(const std::vector<StationStatus>& stations,
                        const CheckThresholds& thresholds = {});
// The line for a check that could not look at the stations.
CheckResult checkUnknownReport(const std::string& why);

// Every metric with its HELP and TYPE lines; brenlo_bad_segments only when
// `verified`.
std::string prometheusReport(const std::vector<StationStatus>& stations, bool verified);

#endif
