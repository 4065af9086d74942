// What a segment's STREAMINFO says, read with libFLAC from the first bytes
// of the file alone: its sample count and rate, or why it is not a segment
// in brenlo's format (mono, 16-bit, 44100 Hz, with a sample count).
#ifndef BRENLO_SEGMENT_INFO_H
#define BRENLO_SEGMENT_INFO_H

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

#endif
