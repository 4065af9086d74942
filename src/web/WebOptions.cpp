/*
 * Turns the command line into a WebOptions, starting from its defaults and overwriting what each
 * option names. parseWebOptions() takes the words in pairs of option and value and leaves numbers,
 * durations and the listen address to the parsers above it. The first bad word ends the parse with
 * a message, and a repeated option keeps its last value.
 */
#include "WebOptions.h"

#include <cerrno>
#include <cstdlib>

const char* const kWebUsage =
    "usage: brenlo-web [--listen ADDR:PORT] [--root DIR] [--auth-file FILE]\n"
    "                  [--max-excerpt DURATION] [--max-excerpts N] [--timeout SECONDS]\n"
    "                  [--max-connections N]";

namespace {

bool parseUnsigned(const std::string& text, unsigned long max, unsigned long& value) {
  // strtoul() itself would skip leading spaces and accept a sign, turning "-1" into a huge number,
  // so the first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && value <= max;
}

// "127.0.0.1:8090", "[::1]:8090", "0.0.0.0:0".
bool parseListen(const std::string& text, WebOptions& options) {
  // The last colon divides host and port: "[::1]:8090" gives "[::1]" and "8090".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // An IPv6 address needs its brackets, as "::1:8090" could also be an address alone.
    return false;
  }
  unsigned long port = 0;
  if (!parseUnsigned(text.substr(colon + 1), 65535, port)) return false;
  options.listenHost = host;
  options.listenPort = unsigned(port);
  return true;
}

bool takeValue(const std::vector<std::string>& args, size_t& i, std::string& value) {
  if (i + 1 >= args.size() || args[i + 1].empty()) return false;
  // Moves the caller's index onto the value, so its loop does not read it as an option. The next
  // word is taken even if it starts with "--".
  value = args[++i];
  return true;
}

}  // namespace

std::optional<double> parseDuration(const std::string& text) {
  unsigned long plain = 0;
  // Plain seconds pass here up to 366 days; a larger number goes on to the loop and fails there
  // for want of a unit.
  if (parseUnsigned(text, 366UL * 86400, plain)) {
    return plain > 0 ? std::optional<double>(double(plain)) : std::nullopt;
  }
  double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t digits = i;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Refuses a unit without digits ("h"), digits without a unit ("1h30") and more than seven
    // digits.
    if (digits == i || digits == text.size() || digits - i > 7) return std::nullopt;
    double number = std::strtod(text.substr(i, digits - i).c_str(), nullptr);
    char unit = text[digits];
    if (unit == 'h') {
      total += number * 3600;
    } else if (unit == 'm') {
      total += number * 60;
    } else if (unit == 's') {
      total += number;
    } else {
      return std::nullopt;
    }
    // For "1h30m" the first turn adds 3600 and moves i to 2, the second adds 30 * 60, for 5400 in
    // all.
    i = digits + 1;
  }
  // Empty text and "0h" both end here.
  if (total <= 0) return std::nullopt;
  return total;
}

std::optional<WebOptions> parseWebOptions(const std::vector<std::string>& args,
                                          std::string& error) {
  WebOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::string value;
    unsigned long number = 0;
    if (word == "--help" || word == "-h") {
      error.clear();
      return std::nullopt;
    }
    bool takes = word == "--listen" || word == "--root" || word == "--auth-file" ||
                 word == "--max-excerpt" || word == "--max-excerpts" || word == "--timeout" ||
                 word == "--max-connections";
    if (!takes) {
      error = "unknown option " + word;
      return std::nullopt;
    }
    if (!takeValue(args, i, value)) {
      error = word + " needs a value";
      return std::nullopt;
    }
    // When --listen parses, the chain runs on through the other names and matches none.
    if (word == "--listen" && !parseListen(value, options)) {
      error = "--listen takes ADDR:PORT, such as 127.0.0.1:8090 or [::1]:8090";
    } else if (word == "--root") {
      options.root = value;
    } else if (word == "--auth-file") {
      options.authFile = value;
    } else if (word == "--max-excerpt") {
      std::optional<double> seconds = parseDuration(value);
      if (seconds)
        options.maxExcerptSeconds = *seconds;
      else
        error = "--max-excerpt takes a duration such as 6h, 90m or 3600";
    } else if (word == "--max-excerpts") {
      if (parseUnsigned(value, 1000, number) && number > 0)
        options.maxExcerpts = unsigned(number);
      else
        error = "--max-excerpts takes a number from 1 to 1000";
    } else if (word == "--timeout") {
      std::optional<double> seconds = parseDuration(value);
      if (seconds && *seconds <= 3600)
        options.timeoutSeconds = *seconds;
      else
        error = "--timeout takes a duration of at most 1h, such as 30 or 2m";
    } else if (word == "--max-connections") {
      if (parseUnsigned(value, 100000, number) && number > 0)
        options.maxConnections = unsigned(number);
      else
        error = "--max-connections takes a number from 1 to 100000";
    }
    // Tested after each option, so error must be empty when the caller passes it in.
    if (!error.empty()) return std::nullopt;
  }
  return options;
}
