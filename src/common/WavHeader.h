// The canonical 44-byte RIFF/WAVE header of mono 16-bit 44100 Hz PCM, for
// every WAV brenlo writes (segments, excerpts).
#ifndef BRENLO_WAV_HEADER_H
#define BRENLO_WAV_HEADER_H

#include <array>
#include <cstdint>

constexpr uint32_t kWavHeaderBytes = 44;
// The most PCM bytes a WAV can say it holds (its RIFF size is 32 bits).
constexpr uint32_t kWavMostDataBytes = UINT32_MAX - 36;

// The header of a file of `dataBytes` of PCM (at most kWavMostDataBytes).
std::array<unsigned char, kWavHeaderBytes> wavHeader(uint32_t dataBytes);

#endif
