// What brenlo-status reads out of one segment file with libFLAC: its
// STREAMINFO alone (cheap: the first bytes of the file), or the whole audio
// decoded with its MD5 checked.
#ifndef BRENLO_STATUS_SEGMENT_CHECK_H
#define BRENLO_STATUS_SEGMENT_CHECK_H

#include <cstdint>
#include <string>

struct SegmentInfo {
  std::string error;  // empty when the STREAMINFO was read and fits
  uint64_t totalSamples = 0;
  unsigned sampleRate = 0;

  double seconds() const { return sampleRate ? double(totalSamples) / sampleRate : 0.0; }
};

// The STREAMINFO of `path`; an error when it is not FLAC, or not brenlo's
// format (mono, 16-bit, 44100 Hz) with a sample count.
SegmentInfo readSegmentInfo(const std::string& path);

struct Verification {
  std::string error;  // "" for a whole segment, else what is wrong
  int peak = 0;       // the largest magnitude of its samples
};

// Decodes all of `path` and checks the MD5 of its audio and its sample count
// against STREAMINFO.
Verification verifySegment(const std::string& path);

#endif
