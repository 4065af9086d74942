// What brenlo-status reads out of one segment file with libFLAC: its
// STREAMINFO alone (cheap: the first bytes of the file; SegmentInfo.h), or
// the whole audio decoded with its MD5 checked.
#ifndef BRENLO_STATUS_SEGMENT_CHECK_H
#define BRENLO_STATUS_SEGMENT_CHECK_H

#include <cstdint>
#include <string>

#include "SegmentInfo.h"

struct Verification {
  std::string error;  // "" for a whole segment, else what is wrong
  int peak = 0;       // the largest magnitude of its samples
};

// Decodes all of `path` and checks the MD5 of its audio and its sample count
// against STREAMINFO.
Verification verifySegment(const std::string& path);

#endif
