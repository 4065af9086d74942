// Planning an excerpt over the archive index, reading its samples with
// libFLAC's sample-accurate seek, and writing them as FLAC or WAV.
#include "Excerpt.h"

#include <FLAC/stream_decoder.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "FlacSegmentFormat.h"
#include "PcmConstants.h"
#include "WavHeader.h"

namespace {

constexpr size_t kBlockSamples = 4608;

// One piece of the archive near the span, with what placing it needs.
struct Candidate {
  const ArchiveSegment* segment;
  AirPiece piece;
};

std::vector<Candidate> candidatesOf(const std::vector<ArchiveSegment>& segments,
                                    ExcerptPlan& plan) {
  std::vector<Candidate> candidates;
  for (const ArchiveSegment& segment : segments) {
    if (segment.damaged()) plan.damaged.push_back({segment.file, segment.error});
    for (const AirPiece& piece : segment.pieces) candidates.push_back({&segment, piece});
    // A damaged segment that nothing places breaks the run it was in.
    if (segment.pieces.empty()) candidates.push_back({&segment, AirPiece{}});
  }
  return candidates;
}

// Builds the plan's pieces and gaps as pieces are placed, in span samples
// (span sample k is on air at FROM + k / 44100).
class Placer {
 public:
  Placer(ExcerptPlan& plan, int64_t spanSamples) : plan_(plan), span_(spanSamples) {}

  bool full() const { return cursor_ >= span_; }

  void place(const Candidate& c) {
    if (c.piece.samples == 0) {  // nothing places it
      previous_.reset();
      return;
    }
    int64_t own = millisToSamples(c.piece.airMillis - plan_.fromMillis);
    bool follows = previous_ && continuous(previous_->piece, previous_->segment->uncertaintyMillis,
                                           c.piece, c.segment->uncertaintyMillis);
    int64_t start = follows && (anchored_ || own > 0) ? previousEnd_ : own;
    int64_t end = start + static_cast<int64_t>(c.piece.samples);
    previous_ = c;
    previousEnd_ = end;
    if (end <= cursor_ || start >= span_) return;
    int64_t takeFrom = std::max(start, cursor_);
    int64_t takeTo = std::min(end, span_);
    if (takeFrom > cursor_) gap(cursor_, takeFrom, "", "");
    uint64_t first = c.piece.firstSample + static_cast<uint64_t>(takeFrom - start);
    if (c.segment->damaged()) {
      gap(takeFrom, takeTo, c.segment->file, c.segment->error);
    } else {
      take(c, first, takeFrom, takeTo);
    }
    anchored_ = true;
    cursor_ = takeTo;
  }

  void finish() {
    if (cursor_ < span_) gap(cursor_, span_, "", "");
  }

 private:
  int64_t airAt(int64_t spanSample) const {
    return plan_.fromMillis + samplesToMillis(static_cast<uint64_t>(spanSample));
  }

  void take(const Candidate& c, uint64_t first, int64_t from, int64_t to) {
    ExcerptPiece piece;
    piece.file = c.segment->file;
    piece.firstSample = first;
    piece.samples = static_cast<uint64_t>(to - from);
    piece.position = plan_.totalSamples;
    piece.airMillis = airAt(from);
    if (plan_.audioSamples == 0) {
      plan_.startSource = c.segment->source;
      plan_.startUncertaintyMillis = c.segment->uncertaintyMillis;
    }
    plan_.pieces.push_back(piece);
    plan_.totalSamples += piece.samples;
    plan_.audioSamples += piece.samples;
  }

  void gap(int64_t from, int64_t to, const std::string& file, const std::string& reason) {
    ExcerptGap gap{airAt(from), static_cast<uint64_t>(to - from), plan_.fill, file, reason};
    plan_.gaps.push_back(gap);
    if (!plan_.fill) return;
    ExcerptPiece silence;
    silence.silence = true;
    silence.samples = gap.samples;
    silence.position = plan_.totalSamples;
    silence.airMillis = gap.airMillis;
    plan_.pieces.push_back(silence);
    plan_.totalSamples += silence.samples;
  }

  ExcerptPlan& plan_;
  int64_t span_;
  int64_t cursor_ = 0;
  std::optional<Candidate> previous_;
  int64_t previousEnd_ = 0;
  bool anchored_ = false;
};

bool writeAll(int fd, const unsigned char* bytes, size_t count, std::string& error) {
  while (count > 0) {
    ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("cannot write: ") + std::strerror(n < 0 ? errno : EIO);
      return false;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool seekable(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) >= 0;
}

}  // namespace

ExcerptPlan planExcerpt(Archive& archive, int64_t fromMillis, int64_t toMillis, bool fill) {
  ExcerptPlan plan;
  plan.fromMillis = fromMillis;
  plan.toMillis = toMillis;
  plan.fill = fill;
  std::vector<ArchiveSegment> segments = archive.segmentsBetween(fromMillis, toMillis);
  Placer placer(plan, millisToSamples(toMillis - fromMillis));
  for (const Candidate& candidate : candidatesOf(segments, plan)) {
    placer.place(candidate);
    if (placer.full()) break;
  }
  placer.finish();
  return plan;
}

// ---- reading ---------------------------------------------------------------

struct ExcerptReader::Decoder {
  struct Delete {
    void operator()(FLAC__StreamDecoder* decoder) const { FLAC__stream_decoder_delete(decoder); }
  };
  std::unique_ptr<FLAC__StreamDecoder, Delete> handle;
  std::string file;
  std::string failure;            // why it cannot be read at all
  std::vector<int16_t> pending;   // the frame last decoded, from pendingStart on
  uint64_t pendingStart = 0;      // its segment sample, from the frame's header
  uint64_t next = UINT64_MAX;     // the sample after the last one handed out
  bool ended = false;             // no frame comes any more
  uint64_t longestFrame = 65535;  // from STREAMINFO
  std::string lost;               // why frames before the pending one were lost
  std::string silenced;           // why libFLAC handed the pending frame over silenced

  static FLAC__StreamDecoderWriteStatus onFrame(const FLAC__StreamDecoder*,
                                                const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[],
                                                void* clientData) {
    auto* d = static_cast<Decoder*>(clientData);
    if (frame->header.channels != kChannels || frame->header.bits_per_sample != kBitsPerSample ||
        frame->header.number_type != FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER) {
      d->lost = "not mono 16-bit";
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    d->pendingStart = frame->header.number.sample_number;
    d->pending.resize(frame->header.blocksize);
    for (unsigned i = 0; i < frame->header.blocksize; ++i) {
      d->pending[i] = static_cast<int16_t>(buffer[0][i]);
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  // A frame whose CRC does not match is taken as silence; any other error
  // loses frames, which the next frame's sample number shows.
  static void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                      void* clientData) {
    auto* d = static_cast<Decoder*>(clientData);
    std::string& slot =
        status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH ? d->silenced : d->lost;
    if (slot.empty()) slot = FLAC__StreamDecoderErrorStatusString[status];
  }

  static void onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                         void* clientData) {
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
      static_cast<Decoder*>(clientData)->longestFrame = metadata->data.stream_info.max_blocksize;
    }
  }

  void open(const std::string& path) {
    handle.reset(FLAC__stream_decoder_new());
    if (!handle) {
      failure = "cannot allocate a FLAC decoder";
      return;
    }
    FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_file(
        handle.get(), path.c_str(), onFrame, onMetadata, onError, this);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      failure = FLAC__StreamDecoderInitStatusString[init];
    } else if (!FLAC__stream_decoder_process_until_end_of_metadata(handle.get())) {
      failure = "cannot read its metadata";
    }
  }

  // Makes `sample` the next one to hand out. libFLAC's seek hands over the
  // frame it lands in without checking its CRC, so it is sent to a sample
  // one longest frame earlier, in another frame, and the frame that holds
  // `sample` is decoded as in a plain read: the samples are the same in
  // whatever order they are read. Near the start, where the seek fails, and
  // where it lands beyond that earlier sample (damage there), decoding
  // starts again from the first frame.
  void moveTo(uint64_t sample) {
    pending.clear();
    lost.clear();
    silenced.clear();
    ended = false;
    next = sample;
    if (sample >= longestFrame &&
        FLAC__stream_decoder_seek_absolute(handle.get(), sample - longestFrame) &&
        pendingEnd() <= sample) {
      return;
    }
    pending.clear();
    if (!FLAC__stream_decoder_reset(handle.get()) ||
        !FLAC__stream_decoder_process_until_end_of_metadata(handle.get())) {
      ended = true;
    }
  }

  // Decodes up to the next frame; false when none comes.
  bool refill() {
    pending.clear();
    silenced.clear();
    while (!ended && pending.empty()) {
      bool ok = FLAC__stream_decoder_process_single(handle.get());
      FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(handle.get());
      ended = !ok || state == FLAC__STREAM_DECODER_END_OF_STREAM ||
              state == FLAC__STREAM_DECODER_ABORTED;
    }
    // libFLAC silences such a frame in some paths and not in others: it is
    // silence here in all, so that a read gives the same samples every time.
    if (!silenced.empty()) std::fill(pending.begin(), pending.end(), int16_t{0});
    return !pending.empty();
  }

  uint64_t pendingEnd() const { return pendingStart + pending.size(); }
};

ExcerptReader::ExcerptReader(std::string folder, ExcerptPlan plan)
    : folder_(std::move(folder)), plan_(std::move(plan)) {}

ExcerptReader::~ExcerptReader() = default;

void ExcerptReader::seek(uint64_t position) {
  position_ = std::min(position, plan_.totalSamples);
  auto after =
      std::upper_bound(plan_.pieces.begin(), plan_.pieces.end(), position_,
                       [](uint64_t p, const ExcerptPiece& piece) { return p < piece.position; });
  piece_ =
      after == plan_.pieces.begin() ? 0 : static_cast<size_t>(after - plan_.pieces.begin()) - 1;
}

size_t ExcerptReader::read(int16_t* out, size_t count) {
  size_t produced = 0;
  while (produced < count && piece_ < plan_.pieces.size()) {
    const ExcerptPiece& piece = plan_.pieces[piece_];
    uint64_t offset = position_ - piece.position;
    if (offset >= piece.samples) {
      ++piece_;
      continue;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(count - produced, piece.samples - offset));
    readPiece(piece, offset, out + produced, want);
    produced += want;
    position_ += want;
  }
  return produced;
}

ExcerptReader::Decoder* ExcerptReader::decoderFor(const std::string& file) {
  if (!decoder_ || decoder_->file != file) {
    decoder_ = std::make_unique<Decoder>();
    decoder_->file = file;
    decoder_->open(folder_ + "/" + file);
  }
  return decoder_.get();
}

// Fills `out` with the piece's samples from `offset`: decoded where the
// frames decode, silence where they do not.
void ExcerptReader::readPiece(const ExcerptPiece& piece, uint64_t offset, int16_t* out,
                              size_t count) {
  std::fill(out, out + count, int16_t{0});
  if (piece.silence) return;
  Decoder& d = *decoderFor(piece.file);
  uint64_t first = piece.firstSample + offset;
  if (!d.failure.empty()) {
    noteDamage(piece, first, count, d.failure);
    return;
  }
  if (d.next != first) d.moveTo(first);
  uint64_t at = first;
  const uint64_t end = first + count;
  while (at < end) {
    if (!d.pending.empty() && d.pendingStart <= at && at < d.pendingEnd()) {
      uint64_t n = std::min(end, d.pendingEnd()) - at;
      std::copy_n(d.pending.begin() + static_cast<std::ptrdiff_t>(at - d.pendingStart), n,
                  out + (at - first));
      if (!d.silenced.empty()) noteDamage(piece, at, n, d.silenced);
      d.lost.clear();
      at += n;
    } else if (!d.pending.empty() && d.pendingStart > at) {
      // Frames before this one were lost: silence where they were.
      uint64_t hole = std::min(end, d.pendingStart) - at;
      noteDamage(piece, at, hole, d.lost.empty() ? "frames missing" : d.lost);
      at += hole;
    } else if (!d.refill()) {
      noteDamage(piece, at, end - at,
                 d.lost.empty() ? "ends at sample " + std::to_string(at) : d.lost);
      at = end;
    } else if (d.pendingStart <= at) {
      d.lost.clear();  // what was lost lay before this read: its own read reports it
    }
  }
  d.next = end;
}

// Damage next to the last found, of the same cause, extends it.
void ExcerptReader::noteDamage(const ExcerptPiece& piece, uint64_t segmentSample, uint64_t samples,
                               const std::string& reason) {
  for (ReadDamage& seen : damage_) {
    if (seen.file != piece.file || seen.reason != reason) continue;
    if (seen.segmentSample <= segmentSample &&
        segmentSample + samples <= seen.segmentSample + seen.samples) {
      return;  // read again
    }
    if (seen.segmentSample + seen.samples == segmentSample) {
      seen.samples += samples;
      return;
    }
  }
  damage_.push_back({piece.file, segmentSample,
                     piece.position + (segmentSample - piece.firstSample), samples, reason});
}

// ---- MD5 -------------------------------------------------------------------

struct PcmMd5::Sum {
  struct Free {
    void operator()(GChecksum* sum) const { g_checksum_free(sum); }
  };
  std::unique_ptr<GChecksum, Free> checksum{g_checksum_new(G_CHECKSUM_MD5)};
  std::vector<unsigned char> bytes;
};

PcmMd5::PcmMd5() : sum_(std::make_unique<Sum>()) {}
PcmMd5::~PcmMd5() = default;

void toLittleEndian(const int16_t* samples, size_t count, unsigned char* out) {
  for (size_t i = 0; i < count; ++i) {
    auto value = static_cast<uint16_t>(samples[i]);
    out[2 * i] = static_cast<unsigned char>(value & 0xFF);
    out[2 * i + 1] = static_cast<unsigned char>(value >> 8);
  }
}

void PcmMd5::add(const int16_t* samples, size_t count) {
  sum_->bytes.resize(count * 2);
  toLittleEndian(samples, count, sum_->bytes.data());
  g_checksum_update(sum_->checksum.get(), sum_->bytes.data(), static_cast<gssize>(count * 2));
}

std::string PcmMd5::hex() {
  return g_checksum_get_string(sum_->checksum.get());
}

// ---- writers ---------------------------------------------------------------

namespace {

struct FlacSink {
  const ByteSink* sink;
  const std::function<bool(uint64_t)>* seek;
  uint64_t at = 0;  // bytes written so far, or the position after a seek
  std::string error;
  std::string md5;  // from the final STREAMINFO
};

FLAC__StreamEncoderWriteStatus writeFlacBytes(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                              size_t bytes, uint32_t, uint32_t, void* clientData) {
  auto* out = static_cast<FlacSink*>(clientData);
  if (!(*out->sink)(buffer, bytes, out->error))
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  out->at += bytes;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seekFlacBytes(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                            void* clientData) {
  auto* out = static_cast<FlacSink*>(clientData);
  if (!(*out->seek)(offset)) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  out->at = offset;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tellFlacBytes(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                            void* clientData) {
  *offset = static_cast<FlacSink*>(clientData)->at;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// libFLAC's own MD5 of what it encoded, from the final STREAMINFO that it
// hands over at the end whether or not the output can seek.
void noteFlacMd5(const FLAC__StreamEncoder*, const FLAC__StreamMetadata* metadata,
                 void* clientData) {
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  static const char* kHex = "0123456789abcdef";
  std::string& md5 = static_cast<FlacSink*>(clientData)->md5;
  md5.clear();
  for (FLAC__byte byte : metadata->data.stream_info.md5sum) {
    md5 += kHex[byte >> 4];
    md5 += kHex[byte & 15];
  }
}

// Feeds the reader's samples to a started encoder.
bool feedEncoder(FLAC__StreamEncoder* encoder, ExcerptReader& reader) {
  std::vector<int16_t> block(kBlockSamples);
  std::vector<FLAC__int32> wide(kBlockSamples);
  while (size_t got = reader.read(block.data(), block.size())) {
    std::copy_n(block.begin(), got, wide.begin());
    if (!FLAC__stream_encoder_process_interleaved(encoder, wide.data(),
                                                  static_cast<uint32_t>(got))) {
      return false;
    }
  }
  return true;
}

}  // namespace

ExcerptOutput encodeExcerptFlac(ExcerptReader& reader, const ByteSink& sink,
                                const std::function<bool(uint64_t)>& seek) {
  ExcerptOutput output;
  output.flac = true;
  FlacEncoderHandle encoder(FLAC__stream_encoder_new());
  if (!encoder) {
    output.error = "cannot allocate a FLAC encoder";
    return output;
  }
  // Declared after the encoder, so they are deleted before it, and only
  // after finish has written them.
  FlacMetadataHandle comments;
  FlacMetadataHandle padding;
  FlacSink out{&sink, &seek, 0, "", ""};
  // Without libFLAC's verification: the same bytes at two thirds of the
  // time; the excerpt can be cut again, and its MD5 checks it.
  FLAC__bool ok = configureSegmentEncoder(encoder.get(), reader.totalSamples() - reader.position(),
                                          /*verify=*/false);
  if (ok) ok = attachSegmentMetadata(encoder.get(), comments, padding);
  if (ok) {
    FLAC__StreamEncoderInitStatus init = FLAC__stream_encoder_init_stream(
        encoder.get(), writeFlacBytes, seek ? seekFlacBytes : nullptr,
        seek ? tellFlacBytes : nullptr, noteFlacMd5, &out);
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      output.error = !out.error.empty() ? out.error
                                        : std::string("cannot start the FLAC encoder: ") +
                                              FLAC__StreamEncoderInitStatusString[init];
      return output;
    }
  }
  if (ok) ok = feedEncoder(encoder.get(), reader);
  FLAC__StreamEncoderState state = FLAC__stream_encoder_get_state(encoder.get());
  ok &= FLAC__stream_encoder_finish(encoder.get());
  output.md5 = out.md5;
  if (!ok) {
    output.error = !out.error.empty() ? out.error
                                      : std::string("FLAC encoding failed: ") +
                                            FLAC__StreamEncoderStateString[state];
  }
  output.md5InStreamInfo = ok && seek;
  return output;
}

ExcerptOutput writeExcerptFlac(ExcerptReader& reader, int fd) {
  ByteSink sink = [fd](const unsigned char* bytes, size_t count, std::string& error) {
    return writeAll(fd, bytes, count, error);
  };
  std::function<bool(uint64_t)> seek;
  if (seekable(fd)) {
    off_t base = lseek(fd, 0, SEEK_CUR);
    seek = [fd, base](uint64_t offset) {
      return lseek(fd, base + static_cast<off_t>(offset), SEEK_SET) >= 0;
    };
  }
  return encodeExcerptFlac(reader, sink, seek);
}

ExcerptOutput writeExcerptWav(ExcerptReader& reader, int fd) {
  ExcerptOutput output;
  uint64_t samples = reader.totalSamples() - reader.position();
  if (samples * kBytesPerSample > kWavMostDataBytes) {
    output.error = "too long for a WAV file (at most 13.5 hours); write FLAC";
    return output;
  }
  auto header = wavHeader(static_cast<uint32_t>(samples * kBytesPerSample));
  if (!writeAll(fd, header.data(), header.size(), output.error)) return output;
  std::vector<int16_t> block(kBlockSamples);
  std::vector<unsigned char> bytes(kBlockSamples * 2);
  PcmMd5 md5;
  while (size_t got = reader.read(block.data(), block.size())) {
    md5.add(block.data(), got);
    toLittleEndian(block.data(), got, bytes.data());
    if (!writeAll(fd, bytes.data(), got * 2, output.error)) return output;
  }
  output.md5 = md5.hex();
  return output;
}

WavExcerpt::WavExcerpt(std::string folder, ExcerptPlan plan)
    : reader_(std::move(folder), std::move(plan)) {
  if (reader_.totalSamples() * kBytesPerSample > kWavMostDataBytes) {
    error_ = "too long for a WAV file (at most 13.5 hours)";
  }
}

uint64_t WavExcerpt::size() const {
  return kWavHeaderBytes + reader_.totalSamples() * kBytesPerSample;
}

size_t WavExcerpt::read(uint64_t offset, unsigned char* out, size_t length) {
  if (!error_.empty() || offset >= size()) return 0;
  length = static_cast<size_t>(std::min<uint64_t>(length, size() - offset));
  size_t done = 0;
  if (offset < kWavHeaderBytes) {
    auto header = wavHeader(static_cast<uint32_t>(reader_.totalSamples() * kBytesPerSample));
    size_t n = std::min<size_t>(length, kWavHeaderBytes - offset);
    std::memcpy(out, header.data() + offset, n);
    done = n;
  }
  // The samples that hold the rest; an odd offset starts inside one.
  uint64_t byte = offset + done - kWavHeaderBytes;
  reader_.seek(byte / kBytesPerSample);
  std::vector<int16_t> block;
  std::vector<unsigned char> bytes;
  size_t skip = static_cast<size_t>(byte % kBytesPerSample);
  while (done < length) {
    size_t samples = std::min<size_t>((length - done + skip + 1) / 2, kBlockSamples);
    block.resize(samples);
    bytes.resize(samples * 2);
    size_t got = reader_.read(block.data(), samples);
    if (got == 0) break;
    toLittleEndian(block.data(), got, bytes.data());
    size_t n = std::min(length - done, got * 2 - skip);
    std::memcpy(out + done, bytes.data() + skip, n);
    done += n;
    skip = 0;
  }
  return done;
}
