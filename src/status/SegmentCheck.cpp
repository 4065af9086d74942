/*
 * Decodes one FLAC file from start to end with libFLAC and reduces the outcome to an error text,
 * empty for a whole file, and a peak. libFLAC calls the three callbacks while decodeWhole drives
 * the decoder, and all of them write to one Progress passed as client data. The verdict is drawn
 * after the decoder has finished, and the order of the tests decides which fault is named when
 * several apply.
 */
#include "SegmentCheck.h"

#include <FLAC/stream_decoder.h>

#include <memory>

#include "PcmConstants.h"

namespace {

struct DecoderDelete {
  void operator()(FLAC__StreamDecoder* decoder) const { FLAC__stream_decoder_delete(decoder); }
};
using DecoderHandle = std::unique_ptr<FLAC__StreamDecoder, DecoderDelete>;

struct Progress {
  uint64_t samples = 0;
  FLAC__int32 peak = 0;
  uint64_t expected = 0;
  bool md5Unset = false;
  bool failed = false;
  std::string error;
};

// The peak is taken from the first channel, buffer[0]. blocksize counts samples per channel, the
// same unit as total_samples, so the two can be compared.
FLAC__StreamDecoderWriteStatus countSamples(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                            const FLAC__int32* const buffer[], void* clientData) {
  auto* progress = static_cast<Progress*>(clientData);
  progress->samples += frame->header.blocksize;
  for (unsigned i = 0; i < frame->header.blocksize; ++i) {
    FLAC__int32 magnitude = buffer[0][i] < 0 ? -buffer[0][i] : buffer[0][i];
    if (magnitude > progress->peak) progress->peak = magnitude;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void noteStreamInfo(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                    void* clientData) {
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  auto* progress = static_cast<Progress*>(clientData);
  const FLAC__StreamMetadata_StreamInfo& stream = metadata->data.stream_info;
  progress->expected = stream.total_samples;
  // Starts true and is and-ed with each byte, so a single nonzero byte makes it false.
  progress->md5Unset = true;
  for (FLAC__byte byte : stream.md5sum) progress->md5Unset &= byte == 0;
}

void noteError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
               void* clientData) {
  auto* progress = static_cast<Progress*>(clientData);
  // Decoding can go on after an error and report more, so the first message is kept as the one
  // nearest the cause.
  if (!progress->failed) progress->error = FLAC__StreamDecoderErrorStatusString[status];
  progress->failed = true;
}

}  // namespace

namespace {

std::string decodeWhole(const std::string& path, Progress& progress) {
  DecoderHandle decoder(FLAC__stream_decoder_new());
  if (!decoder) return "cannot allocate a FLAC decoder";
  FLAC__stream_decoder_set_md5_checking(decoder.get(), true);
  FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_file(
      decoder.get(), path.c_str(), countSamples, noteStreamInfo, noteError, &progress);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return FLAC__StreamDecoderInitStatusString[init];
  }
  bool decoded = FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
  // The state must be read before finish, which resets the decoder. finish also returns the result
  // of the MD5 comparison.
  FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder.get());
  bool md5Matches = FLAC__stream_decoder_finish(decoder.get());
  // A file cut short is the likeliest fault, and its count says so plainly.
  if (progress.samples < progress.expected) {
    return "truncated: " + std::to_string(progress.samples) + " of " +
           std::to_string(progress.expected) + " samples";
  }
  if (!decoded || state != FLAC__STREAM_DECODER_END_OF_STREAM) {
    return FLAC__StreamDecoderStateString[state];
  }
  // The decoder can resynchronise after a bad frame and still reach the end of the stream, so a
  // good final state does not rule out an error.
  if (progress.failed) return progress.error;
  // A shortfall has returned above, so this is a surplus, such as 48000 samples against a total of
  // 0, which is how FLAC marks an unknown length.
  if (progress.samples != progress.expected) {
    return std::to_string(progress.samples) + " samples, STREAMINFO says " +
           std::to_string(progress.expected);
  }
  if (!md5Matches) return "MD5 mismatch";
  // libFLAC skips the check of an unset MD5, and brenlo always sets it: left
  // at zero, the encoder never finished the STREAMINFO (it could not seek
  // back in its file), so the audio cannot be told whole.
  if (progress.md5Unset) return "MD5 unset: STREAMINFO was never finalised";
  return "";
}

}  // namespace

Verification verifySegment(const std::string& path) {
  Progress progress;
  Verification verification;
  verification.error = decodeWhole(path, progress);
  verification.peak = progress.peak;
  return verification;
}
