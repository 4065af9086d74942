/*
 * Reads keep times from two kinds of file, the sectioned retention.conf and a station's own
 * NAME.conf. Both readers pass trimmed lines through keepValue and then parseKeepDays, so a day
 * count is written the same way in either. They differ in strictness: retention.conf refuses a
 * line it does not understand, while the station's file skips whatever is not a KEEP_DAYS line. An
 * absent file counts as success and leaves the caller's value as it was.
 */
#include "RetentionConfig.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

std::string trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

// The value of a "KEEP_DAYS=..." line, quotes as systemd's EnvironmentFile=
// takes them removed; none for another line.
std::optional<std::string> keepValue(const std::string& line) {
  const std::string key = "KEEP_DAYS=";
  if (line.compare(0, key.size(), key) != 0) return std::nullopt;
  std::string value = trimmed(line.substr(key.size()));
  // A lone quote is one character and would match itself as both ends, hence the length test.
  // Blanks inside the quotes stay, so "7" is read as 7 but " 7" is refused later.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::optional<long> parseKeepDays(const std::string& text) {
  // Six digits reach 999999 at most, which fits a long of any platform, so strtol cannot overflow.
  if (text.empty() || text.size() > 6) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long days = std::strtol(text.c_str(), nullptr, 10);
  if (days < 1) return std::nullopt;
  return days;
}

bool readRetentionConfig(const std::string& folder, RetentionConfig& config, std::string& error) {
  std::string path = folder + "/" + kRetentionConfig;
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return true;
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  // Holds until the next header; no line leads back to the keep time for every station.
  std::optional<std::string> section;
  for (size_t number = 1; std::getline(in, line); ++number) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    std::string where = path + " line " + std::to_string(number);
    // "[]" names no station, so it falls through and is refused as a line not understood.
    if (line.front() == '[' && line.back() == ']' && line.size() > 2) {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    std::optional<std::string> value = keepValue(line);
    std::optional<long> days = value ? parseKeepDays(*value) : std::nullopt;
    if (!value) {
      error = where + ": expected KEEP_DAYS=DAYS or [STATION]";
      return false;
    }
    if (!days) {
      error = where + ": KEEP_DAYS must be a whole number of days from 1, not '" + *value + "'";
      return false;
    }
    if (section) {
      config.stationDays[*section] = *days;
    } else {
      config.keepDays = *days;
    }
  }
  // getline stops on a read error just as at the end, and a half-read file must not pass for a
  // whole one.
  if (in.bad()) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool stationKeepDays(const std::string& folder, const std::string& station,
                     std::optional<long>& days, std::string& error) {
  std::string path = folder + "/" + station + ".conf";
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return true;
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    std::optional<std::string> value = keepValue(trimmed(line));
    if (!value) continue;  // the recorder's own settings
    // The last KEEP_DAYS line wins, as each one overwrites `days`.
    days = parseKeepDays(*value);
    if (!days) {
      error = path + " line " + std::to_string(number) +
              ": KEEP_DAYS must be a whole number of days from 1, not '" + *value + "'";
      return false;
    }
  }
  return true;
}
