/*
 * Parses a threshold text into a start, an end and a side to alert on, and tests values against
 * it. parseCheckRange strips '@', splits at the colon and lets number judge each end; an end left
 * out keeps the default from CheckRange.
 */
#include "CheckRange.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// A whole decimal number, sign and fraction allowed; none for anything else.
std::optional<double> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  if (errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  // strtod also takes hex, "inf" and leading blanks, which no range writes.
  for (char c : copy) {
    // This also refuses exponents: "1e3" is a number to strtod but not here.
    if (!(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '+') return std::nullopt;
  }
  return value;
}

}  // namespace

bool CheckRange::alerts(double value) const {
  // Both ends belong to the range, so 20 raises no alert for "10:20" but does for "@10:20".
  bool within = value >= start && value <= end;
  return inside ? within : !within;
}

std::optional<CheckRange> parseCheckRange(std::string_view text) {
  CheckRange range;
  range.text = std::string(text);
  if (!text.empty() && text.front() == '@') {
    range.inside = true;
    text.remove_prefix(1);
  }
  size_t colon = text.find(':');
  // Without a colon the only number is the end: "10" leaves the start at 0.
  std::string_view first =
      colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
  std::string_view second = colon == std::string_view::npos ? text : text.substr(colon + 1);
  if (colon != std::string_view::npos && first == "~") {
    range.start = -std::numeric_limits<double>::infinity();
  } else if (!first.empty()) {
    std::optional<double> start = number(first);
    if (!start) return std::nullopt;
    range.start = *start;
  }
  if (!second.empty()) {
    std::optional<double> end = number(second);
    if (!end) return std::nullopt;
    range.end = *end;
  } else if (colon == std::string_view::npos) {
    return std::nullopt;  // nothing at all
  }
  // A lone negative number is refused here, since "-5" would mean 0 to -5.
  if (range.start > range.end) return std::nullopt;
  return range;
}

CheckRange rangeUpTo(double end, std::string text) {
  CheckRange range;
  range.start = -std::numeric_limits<double>::infinity();
  range.end = end;
  range.text = std::move(text);
  return range;
}
