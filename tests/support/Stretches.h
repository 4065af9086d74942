// Where a recording lies in the audio it was made from: a probe of 256
// samples located in a reference decode, and a recording cut into the
// unbroken runs ("stretches") of the reference it holds, so that a test sees
// every join, what it repeated and what it left out, to the sample.
#ifndef BRENLO_STRETCHES_H
#define BRENLO_STRETCHES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A probe's length, and how far past a join a stretch is located from: the
// decoder's first frames after it may lack the data they refer back to.
constexpr size_t kStretchProbe = 256;
constexpr size_t kStretchSkip = 4 * 1152;

// Where recorded[at ...] lies in `reference`, to within 2 in every sample of
// a probe (two decodes of the same frames differ by 1 here and there): its
// index there, or -1 when not found exactly once.
long locateProbe(const std::vector<int16_t>& recorded, size_t at,
                 const std::vector<int16_t>& reference);

// A run of the recording that is one unbroken run of the reference:
// recording sample i is reference sample i + shift.
struct Stretch {
  size_t begin = 0;
  size_t end = 0;
  long shift = 0;
  long refBegin() const { return static_cast<long>(begin) + shift; }
  long refEnd() const { return static_cast<long>(end) + shift; }
};

// The recording cut into stretches of the reference; empty with `why` set
// when a part of it is not the reference's audio.
std::vector<Stretch> stretchesOf(const std::vector<int16_t>& recorded,
                                 const std::vector<int16_t>& reference, std::string* why);

}  // namespace testsupport

#endif
