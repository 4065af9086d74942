// The FLAC segment encoder: one segment of PCM in the recorder's format
// into one native FLAC file, with libFLAC's level-5 preset and verification,
// the comments ARTIST=artist and YEAR=year and 1234 bytes of padding. The
// file is published under the segment name of `second` only once it is whole
// and on disk. The outcome goes to the console: "encoding: succeeded" or
// "encoding: FAILED", then libFLAC's encoder state. A segment that the folder
// refused can be encoded into memory instead and published later.
#ifndef BRENLO_FLAC_SEGMENT_ENCODER_H
#define BRENLO_FLAC_SEGMENT_ENCODER_H

#include <cstdint>
#include <ctime>
#include <string>

// Why the folder refused a segment: the errno, and whether the file could
// not even be made.
struct FolderFailure {
  int error = 0;  // 0: the folder did not fail (or nothing was tried)
  bool creating = false;
};

// Encodes the first `nBytes` bytes of `audio`; an odd last byte is not a whole
// sample and is left out. Returns 1 when no encoder can be created, else 0,
// a failed encode included. `published`, when given, gets the file's name,
// or "" when it was not published. With `failure` the folder's failure is
// handed back instead of said in a cause line.
int encodeFlacSegment(const unsigned char* audio, uint32_t nBytes, std::time_t second,
                      std::string* published = nullptr, FolderFailure* failure = nullptr);

// The same segment encoded into memory, for a folder that refused it: the
// bytes of the FLAC file, or "" when it could not be encoded. Prints nothing
// but libFLAC's failures.
std::string encodeFlacToMemory(const unsigned char* audio, uint32_t nBytes);

// Writes a segment encoded before as a file of the folder, published as
// `second`'s segment; its name, or "" with `failure` set. Prints nothing.
std::string publishEncodedSegment(const std::string& flac, std::time_t second,
                                  FolderFailure& failure);

#endif
