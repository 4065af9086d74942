/*
 * Finds the constant offset between a recording and its reference by matching a short probe
 * exactly once, then extends that match sample by sample until the two part. Each stretch begins
 * where the one before ended, so a join shows up as a change of shift.
 */
#include "Stretches.h"

#include <cstdlib>

namespace testsupport {

namespace {

// Audio that is not the same differs by far more than two decodes of it.
constexpr int kSame = 64;

}  // namespace

long locateProbe(const std::vector<int16_t>& recorded, size_t at,
                 const std::vector<int16_t>& reference) {
  if (at + kStretchProbe > recorded.size()) return -1;
  long found = -1;
  for (size_t r = 0; r + kStretchProbe <= reference.size(); ++r) {
    size_t i = 0;
    while (i < kStretchProbe && std::abs(reference[r + i] - recorded[at + i]) <= 2) ++i;
    if (i < kStretchProbe) continue;
    // A second match, as in silence or repeated audio, makes the place ambiguous.
    if (found >= 0) return -1;
    found = static_cast<long>(r);
  }
  return found;
}

std::vector<Stretch> stretchesOf(const std::vector<int16_t>& recorded,
                                 const std::vector<int16_t>& reference, std::string* why) {
  std::vector<Stretch> stretches;
  size_t begin = 0;
  while (begin + kStretchSkip + kStretchProbe <= recorded.size()) {
    long at = -1;
    // Up to eight probes are tried, 256 samples apart: from begin 0 they start at 4608, 4864 and
    // so on to 6400.
    size_t probe = begin + kStretchSkip;
    for (; probe + kStretchProbe <= recorded.size() &&
           probe < begin + kStretchSkip + 8 * kStretchProbe && at < 0;
         probe += kStretchProbe) {
      at = locateProbe(recorded, probe, reference);
    }
    if (at < 0) {
      *why = "the recording from sample " + std::to_string(begin) + " is not the reference's audio";
      return {};
    }
    // The loop steps once more after a hit, so the step is undone.
    probe -= kStretchProbe;
    // A probe at 4608 found at 10000 gives a shift of 5392. The end starts at the probe, past
    // `begin`, so the outer loop always advances.
    Stretch stretch{begin, probe, at - static_cast<long>(probe)};
    while (stretch.end < recorded.size() &&
           stretch.refEnd() < static_cast<long>(reference.size()) &&
           std::abs(recorded[stretch.end] - reference[static_cast<size_t>(stretch.refEnd())]) <=
               kSame) {
      ++stretch.end;
    }
    stretches.push_back(stretch);
    begin = stretch.end;
  }
  return stretches;
}

}  // namespace testsupport
