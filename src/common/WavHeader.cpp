/*
 * Builds the 44 header bytes in memory by moving one cursor through the array: each helper writes
 * its field and returns the position after it, so the order of the calls is the file layout.
 */
#include "WavHeader.h"

#include <cstring>

#include "PcmConstants.h"

namespace {

unsigned char* putText(unsigned char* at, const char* text) {
  std::memcpy(at, text, 4);
  return at + 4;
}

// Shifting makes the bytes independent of the host's byte order: 44100 (0xAC44) at width 4 becomes
// 44 AC 00 00.
unsigned char* putLittleEndian(unsigned char* at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) *at++ = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  return at;
}

}  // namespace

std::array<unsigned char, kWavHeaderBytes> wavHeader(uint32_t dataBytes) {
  const uint32_t channels = kChannels;
  const uint32_t sampleRate = kSampleRate;
  std::array<unsigned char, kWavHeaderBytes> header{};
  unsigned char* at = header.data();
  at = putText(at, "RIFF");
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36, plus the data. At
  // kWavMostDataBytes the sum is exactly UINT32_MAX; more would wrap.
  at = putLittleEndian(at, dataBytes + 36, 4);
  at = putText(at, "WAVE");
  at = putText(at, "fmt ");
  at = putLittleEndian(at, 16, 4);                                       // subSize
  at = putLittleEndian(at, 1, 2);                                        // format: integer PCM
  at = putLittleEndian(at, channels, 2);                                 // channels
  at = putLittleEndian(at, sampleRate, 4);                               // sampleRate
  at = putLittleEndian(at, sampleRate * channels * kBytesPerSample, 4);  // byteRate
  at = putLittleEndian(at, channels * kBytesPerSample, 2);               // blockAlign
  at = putLittleEndian(at, kBitsPerSample, 2);                           // bitsPerSample
  at = putText(at, "data");
  putLittleEndian(at, dataBytes, 4);
  return header;
}
