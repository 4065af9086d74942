/*
 * Prepares a libFLAC encoder for a segment in two steps: the scalar settings, then the tag and
 * padding blocks. Both must run before the encoder is initialised, since libFLAC refuses its
 * setters afterwards. The caller's handles own the blocks, and the encoder only points at them.
 */
#include "FlacSegmentFormat.h"

#include <cstdlib>

#include "Console.h"
#include "PcmConstants.h"

namespace {

bool appendComment(FLAC__StreamMetadata* block, const char* name, const char* value) {
  FLAC__StreamMetadata_VorbisComment_Entry entry;
  if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name, value)) {
    return false;
  }
  // With copy=false a successful append hands the entry's heap memory to the block, which frees it
  // when it is deleted.
  if (!FLAC__metadata_object_vorbiscomment_append_comment(block, entry, /*copy=*/false)) {
    std::free(entry.entry);  // refused, so still ours
    return false;
  }
  return true;
}

// The first step that fails ends the chain.
bool buildTags(FlacMetadataHandle& comments, FlacMetadataHandle& padding) {
  comments.reset(FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT));
  if (!comments) return false;
  padding.reset(FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING));
  if (!padding) return false;
  return appendComment(comments.get(), "ARTIST", "artist") &&
         appendComment(comments.get(), "YEAR", "year");
}

}  // namespace

FLAC__bool configureSegmentEncoder(FLAC__StreamEncoder* encoder, uint64_t totalSamples,
                                   bool verify) {
  FLAC__bool ok = true;
  // &= does not short-circuit, so the later setters still run after a refusal, and one refusal
  // makes the result 0.
  ok &= FLAC__stream_encoder_set_verify(encoder, verify);
  ok &= FLAC__stream_encoder_set_compression_level(encoder, 5);
  ok &= FLAC__stream_encoder_set_channels(encoder, kChannels);
  ok &= FLAC__stream_encoder_set_bits_per_sample(encoder, kBitsPerSample);
  ok &= FLAC__stream_encoder_set_sample_rate(encoder, kSampleRate);
  ok &= FLAC__stream_encoder_set_total_samples_estimate(encoder, totalSamples);
  return ok;
}

FLAC__bool attachSegmentMetadata(FLAC__StreamEncoder* encoder, FlacMetadataHandle& comments,
                                 FlacMetadataHandle& padding) {
  // The audio is still written: a warning.
  if (!buildTags(comments, padding)) {
    console::err("ERROR: out of memory or tag error", console::Priority::warning);
  }
  // Blocks made before a failure are still attached: with YEAR refused, both go in and ARTIST is
  // kept.
  if (padding) padding->length = kSegmentPaddingBytes;

  FLAC__StreamMetadata* blocks[2];
  unsigned count = 0;
  if (comments) blocks[count++] = comments.get();
  if (padding) blocks[count++] = padding.get();
  return FLAC__stream_encoder_set_metadata(encoder, count ? blocks : nullptr, count);
}
