/*
 * Checks a file's STREAMINFO against the PCM constants and reports a mismatch as text, without
 * decoding any audio.
 */
#include "SegmentInfo.h"

#include <FLAC/metadata.h>

#include "PcmConstants.h"

SegmentInfo readSegmentInfo(const std::string& path) {
  SegmentInfo info;
  FLAC__StreamMetadata streaminfo;
  if (!FLAC__metadata_get_streaminfo(path.c_str(), &streaminfo)) {
    info.error = "not a FLAC file";
    return info;
  }
  const FLAC__StreamMetadata_StreamInfo& stream = streaminfo.data.stream_info;
  if (stream.channels != kChannels || stream.bits_per_sample != kBitsPerSample ||
      stream.sample_rate != kSampleRate) {
    info.error = "not mono 16-bit 44100 Hz";
  } else if (stream.total_samples == 0) {
    info.error = "no sample count";
  }
  // Filled in even when the format was refused, so a caller must look at `error` first.
  info.totalSamples = stream.total_samples;
  info.sampleRate = stream.sample_rate;
  return info;
}
