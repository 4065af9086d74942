// How long each station's recordings are kept, in whole days. In
// /etc/brenlo/retention.conf, KEEP_DAYS=N before any section holds for
// every station, and KEEP_DAYS=N under "[NAME]" for station NAME alone;
// KEEP_DAYS=N in the station's own /etc/brenlo/NAME.conf (the file its
// brenlo@NAME.service reads, which ignores the variable) comes before both.
// '#' starts a comment line. A station with no keep time keeps everything.
#ifndef BRENLO_RETENTION_CONFIG_H
#define BRENLO_RETENTION_CONFIG_H

#include <map>
#include <optional>
#include <string>

constexpr const char* kConfigFolder = "/etc/brenlo";
constexpr const char* kRetentionConfig = "retention.conf";

struct RetentionConfig {
  std::optional<long> keepDays;             // for every station
  std::map<std::string, long> stationDays;  // "[NAME]" sections
};

// Reads retention.conf in `folder`; an absent file is an empty config.
// False, with `error` naming the line, when it cannot be read or a line is
// not understood (a keep time mistyped must not become another).
bool readRetentionConfig(const std::string& folder, RetentionConfig& config, std::string& error);

// KEEP_DAYS from `folder`/`station`.conf, when that file sets it. False,
// with `error` set, when the file cannot be read (other than absent) or
// its KEEP_DAYS is not a whole number of days from 1.
bool stationKeepDays(const std::string& folder, const std::string& station,
                     std::optional<long>& days, std::string& error);

// A keep time as written: a whole number of days, 1 or more.
std::optional<long> parseKeepDays(const std::string& text);

#endif
