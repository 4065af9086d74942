// Any span of air time cut from a station folder, sample-exact: a plan
// (which samples of which segments, where silence stands for air time the
// archive lacks), a reader that produces the excerpt's samples block by
// block, seeking inside the segments it touches and opening no others, and
// writers of FLAC (the segment format) and WAV to a file descriptor.
//
// Where samples go: excerpt sample k is on air at FROM + k / 44100 s. The
// piece of the archive that holds FROM is placed by its own air time; every
// piece after it that goes on where the last one ended (continuous() in
// Archive.h: their air times meet within their uncertainty) follows it
// sample for sample, so that whole segments cut together give exactly their
// samples, with no gap and no overlap at a boundary. A piece that does not
// follow on (after an outage, a damaged segment, a clock step) is placed by
// its own air time: the air time before it is a gap, filled with digital
// silence of its length or, without fill, left out; what would overlap
// samples already taken is skipped, so no audio is taken twice. A piece
// that begins after FROM but follows on from one that ends before FROM is
// placed by that one, so that a boundary just after FROM is no gap.
//
// A damaged segment (its STREAMINFO unreadable, or a decode that fails) is
// named and its air time is filled like a gap, never a crash. Frames that
// fail to decode while a segment is read are silence of their length, and
// the frames after them are placed by their own sample numbers, so that
// every sample is where it belongs whatever order the excerpt is read in;
// that silence stands even without fill, as the excerpt's length is fixed
// before its first byte.
#ifndef BRENLO_EXCERPT_H
#define BRENLO_EXCERPT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Archive.h"

// A stretch of the excerpt: samples of one segment, or silence.
struct ExcerptPiece {
  bool silence = false;
  std::string file;          // the segment, for audio
  uint64_t firstSample = 0;  // in the segment, for audio
  uint64_t samples = 0;
  uint64_t position = 0;  // the excerpt's sample at which it begins
  int64_t airMillis = 0;  // on air at its first sample
};

// Air time inside the span that the excerpt does not hold from the archive.
struct ExcerptGap {
  int64_t airMillis = 0;  // where it begins
  uint64_t samples = 0;   // its length
  bool filled = false;    // silence in the excerpt, or left out
  std::string file;       // the damaged segment whose air time this is; "" where none is
  std::string reason;     // what is wrong with that segment
};

struct ExcerptDamage {
  std::string file;
  std::string reason;
};

struct ExcerptPlan {
  int64_t fromMillis = 0;
  int64_t toMillis = 0;
  bool fill = true;
  std::vector<ExcerptPiece> pieces;  // in order, one after the other from sample 0
  std::vector<ExcerptGap> gaps;
  std::vector<ExcerptDamage> damaged;  // segments near the span that do not read
  uint64_t totalSamples = 0;
  uint64_t audioSamples = 0;  // of those, samples taken from segments
  // How the excerpt's first audio sample was placed.
  AirSource startSource = AirSource::name;
  int startUncertaintyMillis = 0;
};

// The plan of [fromMillis, toMillis) (toMillis after fromMillis). Reads
// the STREAMINFO of the segments near the span and their timeline days.
ExcerptPlan planExcerpt(Archive& archive, int64_t fromMillis, int64_t toMillis, bool fill);

// A damaged stretch found while reading: from the excerpt's `position`,
// `samples` of silence stand for frames that did not decode, or decoded
// with a CRC that does not match.
struct ReadDamage {
  std::string file;
  uint64_t segmentSample = 0;  // where in the segment it failed
  uint64_t position = 0;
  uint64_t samples = 0;
  std::string reason;
};

// The excerpt's samples, in order or from any position.
class ExcerptReader {
 public:
  ExcerptReader(std::string folder, ExcerptPlan plan);
  ~ExcerptReader();
  ExcerptReader(const ExcerptReader&) = delete;
  ExcerptReader& operator=(const ExcerptReader&) = delete;

  const ExcerptPlan& plan() const { return plan_; }
  uint64_t totalSamples() const { return plan_.totalSamples; }
  uint64_t position() const { return position_; }
  // Moves to the excerpt's sample `position` (at most totalSamples()).
  void seek(uint64_t position);
  // Up to `count` next samples into `out`; 0 at the end.
  size_t read(int16_t* out, size_t count);
  // Damage found so far, in the order found.
  const std::vector<ReadDamage>& damage() const { return damage_; }

 private:
  struct Decoder;
  void readPiece(const ExcerptPiece& piece, uint64_t offset, int16_t* out, size_t count);
  Decoder* decoderFor(const std::string& file);
  void noteDamage(const ExcerptPiece& piece, uint64_t segmentSample, uint64_t samples,
                  const std::string& reason);

  std::string folder_;
  ExcerptPlan plan_;
  uint64_t position_ = 0;
  size_t piece_ = 0;  // the piece that holds position_
  std::unique_ptr<Decoder> decoder_;
  std::vector<ReadDamage> damage_;
};

// The MD5 of s16le PCM, as FLAC's STREAMINFO holds it for 16-bit mono.
class PcmMd5 {
 public:
  PcmMd5();
  ~PcmMd5();
  PcmMd5(const PcmMd5&) = delete;
  PcmMd5& operator=(const PcmMd5&) = delete;
  void add(const int16_t* samples, size_t count);
  std::string hex();  // lower-case hex; ends the sum

 private:
  struct Sum;
  std::unique_ptr<Sum> sum_;
};

// Samples as s16le bytes, whatever the host's byte order.
void toLittleEndian(const int16_t* samples, size_t count, unsigned char* out);

struct ExcerptOutput {
  std::string error;             // "" when it was all written
  std::string md5;               // of the excerpt's s16le PCM
  bool flac = false;             // FLAC, else WAV
  bool md5InStreamInfo = false;  // FLAC: STREAMINFO holds it (the output could seek)
};

// Where a writer's bytes go; false stops it (a closed pipe, a full disk),
// with `error` saying why.
using ByteSink = std::function<bool(const unsigned char* bytes, size_t count, std::string& error)>;

// The excerpt from the reader's position to its end as FLAC in the segment
// format. With a `seek` (to a byte offset of the output), STREAMINFO is
// rewritten at the end with the MD5 and frame sizes; without, the MD5 in
// it stays unset (the sample count is known from the start either way).
ExcerptOutput encodeExcerptFlac(ExcerptReader& reader, const ByteSink& sink,
                                const std::function<bool(uint64_t)>& seek = nullptr);
// To a descriptor: seeks where it can (a regular file), not on a pipe.
ExcerptOutput writeExcerptFlac(ExcerptReader& reader, int fd);
// The whole excerpt as WAV; an error, before any byte, when it is too long
// for a WAV header.
ExcerptOutput writeExcerptWav(ExcerptReader& reader, int fd);

// The excerpt as the bytes of a WAV file, any range of them on demand (for
// an HTTP Range request): the header and samples are made for the range
// asked, never the bytes before it.
class WavExcerpt {
 public:
  WavExcerpt(std::string folder, ExcerptPlan plan);
  // "" when the excerpt fits a WAV file, else why not.
  const std::string& error() const { return error_; }
  uint64_t size() const;  // header and data bytes
  // Bytes [offset, offset + length) into `out`; how many (fewer at the end).
  size_t read(uint64_t offset, unsigned char* out, size_t length);
  const ExcerptReader& reader() const { return reader_; }

 private:
  ExcerptReader reader_;
  std::string error_;
};

#endif
