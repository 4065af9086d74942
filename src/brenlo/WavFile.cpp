#include "WavFile.h"

#include <cstdio>

#include "PcmFormat.h"
#include "SegmentFile.h"

namespace {

void putLittleEndian(FILE* out, uint32_t value, int width) {
  unsigned char bytes[4];
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  std::fwrite(bytes, 1, static_cast<size_t>(width), out);
}

void writeWavHeader(FILE* out, int32_t length) {
  const int32_t channels = 1;
  const int32_t sampleRate = kSampleRate;
  std::fputs("RIFF", out);
  putLittleEndian(out, length + 36, 4);
  std::fputs("WAVE", out);
  std::fputs("fmt ", out);
  putLittleEndian(out, 16, 4);                         // subSize
  putLittleEndian(out, 1, 2);                          // format: integer PCM
  putLittleEndian(out, channels, 2);                   // channels
  putLittleEndian(out, sampleRate, 4);                 // sampleRate
  putLittleEndian(out, sampleRate * channels * 2, 4);  // byteRate
  putLittleEndian(out, channels * 2, 2);               // blockAlign
  putLittleEndian(out, 16, 2);                         // bitsPerSample
  std::fputs("data", out);
  putLittleEndian(out, length, 4);
}

}  // namespace

void writeWavFile(const unsigned char* data, int32_t length, std::time_t second) {
  if (length < 0 || length > INT32_MAX - 36) return;
  SegmentFile file;
  if (file.stream() == nullptr) return;
  writeWavHeader(file.stream(), length);
  std::fwrite(data, 1, static_cast<size_t>(length), file.stream());
  file.publish(second, ".wav");
}
