// The WAV segment writer: a block of PCM in the recorder's format as a file
// of the canonical 44-byte RIFF/WAVE header and the block's bytes unchanged,
// published like a segment under the name of `second` with ".wav".
#ifndef BRENLO_WAV_FILE_H
#define BRENLO_WAV_FILE_H

#include <cstdint>
#include <ctime>

// `length` from 0 to INT32_MAX - 36; nothing is written outside that range
// or when the file cannot be made.
void writeWavFile(const unsigned char* data, int32_t length, std::time_t second);

#endif
