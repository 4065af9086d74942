// The FLAC segment encoder: one segment of PCM in the recorder's format
// into one native FLAC file, with libFLAC's level-5 preset and verification,
// the comments ARTIST=artist and YEAR=year and 1234 bytes of padding. The
// file is published under the segment name of `second` only once it is whole
// and on disk. The outcome goes to the console: "encoding: succeeded" or
// "encoding: FAILED", then libFLAC's encoder state.
#ifndef BRENLO_FLAC_SEGMENT_ENCODER_H
#define BRENLO_FLAC_SEGMENT_ENCODER_H

#include <cstdint>
#include <ctime>
#include <string>

#include "SegmentCut.h"

// Encodes the first `nBytes` bytes of `audio`; an odd last byte is not a whole
// sample and is left out. Returns 1 when no encoder can be created, else 0,
// a failed encode included. `published`, when given, gets the file's name,
// or "" when it was not published.
int encodeFlacSegment(const unsigned char* audio, uint32_t nBytes, std::time_t second,
                      std::string* published = nullptr);

#endif
