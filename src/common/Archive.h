// The index of one station folder: its segments in order and when each of
// their samples was on air. Making an index lists the folder's names and
// nothing else; a segment's STREAMINFO and the timeline file of its day are
// read only when that segment is asked about, so that finding a span in a
// year of hourly segments costs one listing and a few small reads.
//
// A segment's air time comes from its timeline line when there is one: the
// pieces between its joins, each starting at its own air time. Without a
// line (older archives, a crash between a segment and its line, a file
// source's relative clock) it is estimated from the name: the name is the
// second its encode began, just after its last sample arrived, so its air
// start is about the name's second less its length. That estimate is off by
// the second's fraction that the name drops, by what the connect burst and
// the network held back (seconds, after a connect), and by any outage inside
// the segment, which a name cannot show: it is marked estimated, with an
// uncertainty of kNameUncertaintyMillis.
//
// Names that are symbolic links are not segments: brenlo writes none.
//
// An Archive is a snapshot of the folder when it was made; make a new one
// to see segments published since. It is not shared between threads.
#ifndef BRENLO_ARCHIVE_H
#define BRENLO_ARCHIVE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SegmentName.h"
#include "Timeline.h"

constexpr int kNameUncertaintyMillis = 4000;

// The play time of `samples` at 44100 Hz, rounded to the nearest ms.
int64_t samplesToMillis(uint64_t samples);
// The samples played in `millis` (rounded to the nearest; negative allowed).
int64_t millisToSamples(int64_t millis);

enum class AirSource {
  timeline,  // the segment's timeline line
  name,      // estimated from the segment's name
};
const char* airSourceName(AirSource source);

// A stretch of one segment that was on air without a break.
struct AirPiece {
  uint64_t firstSample = 0;  // in the segment
  uint64_t samples = 0;
  int64_t airMillis = 0;  // air time of firstSample, ms since the Unix epoch
  int64_t endMillis() const { return airMillis + samplesToMillis(samples); }
};

struct ArchiveSegment {
  std::string file;  // its name in the folder
  SegmentName name;
  // From STREAMINFO; from the timeline line when the file does not read.
  uint64_t samples = 0;
  std::string error;  // why the file cannot be read as a segment; "" when it can
  AirSource source = AirSource::name;
  int uncertaintyMillis = kNameUncertaintyMillis;
  std::vector<AirPiece> pieces;  // in sample order; none when nothing places it
  std::optional<TimelineRecord> record;
  std::string note;  // why a line that exists was not used

  bool damaged() const { return !error.empty(); }
  // The air time of its first sample and just after its last; both the
  // name's second when no piece places it.
  int64_t startMillis() const;
  int64_t endMillis() const;
};

// [startMillis, endMillis)
struct AirSpan {
  int64_t startMillis = 0;
  int64_t endMillis = 0;
};

struct Coverage {
  std::vector<AirSpan> audio;  // air time the archive holds, merged, in order
  std::vector<AirSpan> gaps;   // the rest of the span asked about
};

// Whether `next` goes on where `last` ends: their air times meet within the
// larger of their uncertainties (plus 20 ms for rounding). Pieces that do are
// played one after the other, sample for sample.
bool continuous(const AirPiece& last, int lastUncertainty, const AirPiece& next,
                int nextUncertainty);

class Archive {
 public:
  // Lists `folder`'s segment names ("T.flac", "T-N.flac"); error() says why
  // when the folder cannot be read.
  explicit Archive(std::string folder);

  const std::string& folder() const { return folder_; }
  const std::string& error() const { return error_; }
  // The segment names, oldest first.
  const std::vector<SegmentName>& names() const { return names_; }
  size_t size() const { return names_.size(); }

  // The segment at `index` of names(), with its air time.
  ArchiveSegment segmentAt(size_t index);
  // The segments whose air time may meet [fromMillis, toMillis), in order,
  // and the first one after it; reads only those.
  std::vector<ArchiveSegment> segmentsBetween(int64_t fromMillis, int64_t toMillis);
  // The segments that meet the UTC day that begins at `daySecond`.
  std::vector<ArchiveSegment> segmentsOfDay(int64_t daySecond);
  // Every segment: reads every STREAMINFO, so its cost grows with the folder.
  std::vector<ArchiveSegment> allSegments();
  std::optional<ArchiveSegment> oldest();
  std::optional<ArchiveSegment> newest();
  // What [fromMillis, toMillis) holds and lacks; damaged segments count as gaps.
  Coverage coverage(int64_t fromMillis, int64_t toMillis);

 private:
  const TimelineRecord* recordFor(const std::string& file, long long nameSecond);

  std::string folder_;
  std::string error_;
  std::vector<SegmentName> names_;
  // Timeline records by segment file, per day file read so far.
  std::map<int64_t, std::map<std::string, TimelineRecord>> days_;
};

// The file name of `name` in the folder.
std::string segmentFile(const SegmentName& name);

#endif
