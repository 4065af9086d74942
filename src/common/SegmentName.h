// Segment names, written by brenlo and read back by brenlo-status: "T.flac"
// for the first segment of second T (decimal Unix time), "T-1.flac",
// "T-2.flac", ... for later ones of the same second.
#ifndef BRENLO_SEGMENT_NAME_H
#define BRENLO_SEGMENT_NAME_H

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// "T" for suffix 0, else "T-suffix", followed by `extension`.
std::string segmentFileName(std::time_t second, unsigned long long suffix, const char* extension);

struct SegmentName {
  long long second = 0;
  unsigned long long suffix = 0;

  bool operator<(const SegmentName& other) const {
    return second != other.second ? second < other.second : suffix < other.suffix;
  }
};

// The second and suffix of `name` when it is exactly what segmentFileName
// makes with `extension`; nothing for any other name.
std::optional<SegmentName> parseSegmentName(std::string_view name, std::string_view extension);

#endif
