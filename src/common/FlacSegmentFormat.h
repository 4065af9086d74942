// The segment format's FLAC settings, in one place for every writer of it
// (the recorder's segments, an excerpt): libFLAC's level-5 preset with
// verification, mono, 16-bit, 44100 Hz, the comments ARTIST=artist and
// YEAR=year, and 1234 bytes of padding.
#ifndef BRENLO_FLAC_SEGMENT_FORMAT_H
#define BRENLO_FLAC_SEGMENT_FORMAT_H

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>

#include <cstdint>
#include <memory>

constexpr int kSegmentPaddingBytes = 1234;

struct FlacEncoderDelete {
  void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};
struct FlacMetadataDelete {
  void operator()(FLAC__StreamMetadata* block) const { FLAC__metadata_object_delete(block); }
};
using FlacEncoderHandle = std::unique_ptr<FLAC__StreamEncoder, FlacEncoderDelete>;
using FlacMetadataHandle = std::unique_ptr<FLAC__StreamMetadata, FlacMetadataDelete>;

// The settings, with `totalSamples` as the stream's length; false when
// libFLAC refused one. `verify` has libFLAC decode every frame it encodes
// and compare: the bytes written are the same either way. The recorder
// verifies, as its segments are the only copy; an excerpt, which can be cut
// again from them, need not.
FLAC__bool configureSegmentEncoder(FLAC__StreamEncoder* encoder, uint64_t totalSamples,
                                   bool verify = true);

// Builds the comment and padding blocks into `comments` and `padding` and
// hands those that exist to the encoder; a tag failure costs the tags (with
// a warning on the console), never the audio. The blocks must outlive
// FLAC__stream_encoder_finish.
FLAC__bool attachSegmentMetadata(FLAC__StreamEncoder* encoder, FlacMetadataHandle& comments,
                                 FlacMetadataHandle& padding);

#endif
