/*
 * Turns a second and a suffix into a segment's file name and takes such a name apart again, so the
 * two directions must change together.
 */
#include "SegmentName.h"

#include <limits>

std::string segmentFileName(std::time_t second, unsigned long long suffix, const char* extension) {
  std::string name = std::to_string(static_cast<long long>(second));
  if (suffix != 0) name += "-" + std::to_string(suffix);
  return name + extension;
}

namespace {

// Reads the digits at the front of `text` into `value`; false when there are
// none or they overflow `limit`.
bool takeNumber(std::string_view& text, unsigned long long limit, unsigned long long& value) {
  size_t digits = 0;
  value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    unsigned digit = static_cast<unsigned>(text[digits] - '0');
    // Tested before multiplying, so that the new value can neither pass the limit nor wrap. With a
    // limit of 25 and value 2, digit 5 gives (25 - 5) / 10 = 2 and is taken; digit 6 gives 1 and
    // is refused.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
    ++digits;
  }
  text.remove_prefix(digits);
  return digits > 0;
}

}  // namespace

std::optional<SegmentName> parseSegmentName(std::string_view name, std::string_view extension) {
  if (name.size() <= extension.size() || name.substr(name.size() - extension.size()) != extension) {
    return std::nullopt;
  }
  std::string_view stem = name.substr(0, name.size() - extension.size());
  unsigned long long second = 0;
  if (!takeNumber(stem, std::numeric_limits<long long>::max(), second)) return std::nullopt;
  SegmentName parsed;
  parsed.second = static_cast<long long>(second);
  // For "17-2.flac" the stem is now "-2": the dash goes and 2 becomes the suffix.
  if (!stem.empty()) {
    if (stem.front() != '-') return std::nullopt;
    stem.remove_prefix(1);
    if (!takeNumber(stem, std::numeric_limits<unsigned long long>::max(), parsed.suffix) ||
        !stem.empty()) {
      return std::nullopt;
    }
  }
  return parsed;
}
