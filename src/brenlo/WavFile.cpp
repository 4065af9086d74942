/*
 * Writes the header and the block to a SegmentFile, and publishes it last.
 */
#include "WavFile.h"

#include <array>
#include <cstdio>

#include "PcmFormat.h"
#include "SegmentFile.h"
#include "WavHeader.h"
void writeWavFile(const unsigned char* data, int32_t length, std::time_t second) {
  // The RIFF size counts 36 header bytes plus the data, so the sum stays within int32_t.
  if (length < 0 || length > INT32_MAX - 36) return;
  SegmentFile file;
  if (file.stream() == nullptr) return;
  std::array<unsigned char, kWavHeaderBytes> header = wavHeader(static_cast<uint32_t>(length));
  std::fwrite(header.data(), 1, header.size(), file.stream());
  std::fwrite(data, 1, static_cast<size_t>(length), file.stream());
  file.publish(second, ".wav");
}
