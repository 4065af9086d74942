// A station folder's segments and their air spans, read lazily: the names
// from one listing, a segment's STREAMINFO and its day's timeline file only
// when that segment is asked about.
#include "Archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "PcmConstants.h"
#include "SegmentInfo.h"

namespace {

// A segment named more than this before a span ended on air before it: a
// name is the second just after its last sample arrived, and air time
// never comes after arrival.
constexpr int64_t kNameSlackSeconds = 60;
constexpr int64_t kDaySeconds = 86400;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

// The pieces between a line's joins, each from its own air time.
std::vector<AirPiece> piecesOfRecord(const TimelineRecord& record) {
  std::vector<AirPiece> pieces;
  pieces.push_back({0, record.samples, record.airMillis});
  for (const TimelineJoin& join : record.joins) {
    AirPiece& last = pieces.back();
    if (join.offset == last.firstSample) {
      // A join at a piece's first sample dates that piece.
      if (join.offset > 0) last.airMillis = join.airMillis;
      continue;
    }
    last.samples = join.offset - last.firstSample;
    pieces.push_back({join.offset, record.samples - join.offset, join.airMillis});
  }
  return pieces;
}

void placeByName(ArchiveSegment& segment) {
  segment.source = AirSource::name;
  segment.uncertaintyMillis = kNameUncertaintyMillis;
  segment.pieces.clear();
  if (segment.samples == 0) return;
  int64_t end = segment.name.second * 1000;
  segment.pieces.push_back({0, segment.samples, end - samplesToMillis(segment.samples)});
}

void placeByRecord(ArchiveSegment& segment, const TimelineRecord& record) {
  segment.source = AirSource::timeline;
  segment.uncertaintyMillis = record.uncertaintyMillis;
  segment.pieces = piecesOfRecord(record);
}

// Where its air time comes from: its line when that describes this file.
void place(ArchiveSegment& segment, const TimelineRecord* record) {
  if (record) segment.record = *record;
  if (!record) {
    placeByName(segment);
  } else if (record->clock == AirClock::file) {
    segment.note = "its timeline counts from its source file's start, not air time";
    placeByName(segment);
  } else if (!segment.damaged() && record->samples != segment.samples) {
    segment.note = "its timeline line says " + std::to_string(record->samples) +
                   " samples, the file holds " + std::to_string(segment.samples);
    placeByName(segment);
  } else {
    if (segment.damaged()) segment.samples = record->samples;
    placeByRecord(segment, *record);
  }
}

// Joins spans that touch or overlap.
std::vector<AirSpan> merged(std::vector<AirSpan> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const AirSpan& a, const AirSpan& b) { return a.startMillis < b.startMillis; });
  std::vector<AirSpan> out;
  for (const AirSpan& span : spans) {
    if (!out.empty() && span.startMillis <= out.back().endMillis) {
      out.back().endMillis = std::max(out.back().endMillis, span.endMillis);
    } else {
      out.push_back(span);
    }
  }
  return out;
}

}  // namespace

int64_t samplesToMillis(uint64_t samples) {
  return static_cast<int64_t>((samples * 1000 + kSampleRate / 2) / kSampleRate);
}

int64_t millisToSamples(int64_t millis) {
  return floorDiv(millis * kSampleRate + 500, 1000);
}

const char* airSourceName(AirSource source) {
  return source == AirSource::timeline ? "timeline" : "name";
}

int64_t ArchiveSegment::startMillis() const {
  return pieces.empty() ? name.second * 1000 : pieces.front().airMillis;
}

int64_t ArchiveSegment::endMillis() const {
  return pieces.empty() ? name.second * 1000 : pieces.back().endMillis();
}

bool continuous(const AirPiece& last, int lastUncertainty, const AirPiece& next,
                int nextUncertainty) {
  int64_t tolerance = std::max(lastUncertainty, nextUncertainty) + 20;
  int64_t step = next.airMillis - last.endMillis();
  return step <= tolerance && step >= -tolerance;
}

std::string segmentFile(const SegmentName& name) {
  return segmentFileName(static_cast<std::time_t>(name.second), name.suffix, ".flac");
}

namespace {

bool isLink(int dirFd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_LNK;
  struct stat st;
  return fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Archive::Archive(std::string folder) : folder_(std::move(folder)) {
  DirHandle dir(opendir(folder_.c_str()));
  if (!dir) {
    error_ = "cannot read " + folder_ + ": " + std::strerror(errno);
    return;
  }
  errno = 0;
  while (dirent* entry = readdir(dir.get())) {
    auto name = parseSegmentName(entry->d_name, ".flac");
    // brenlo never makes a segment a link; an index that takes none cannot
    // be led to audio outside its folder.
    if (name && !isLink(dirfd(dir.get()), *entry)) names_.push_back(*name);
  }
  if (errno != 0) error_ = "cannot read " + folder_ + ": " + std::strerror(errno);
  std::sort(names_.begin(), names_.end());
}

const TimelineRecord* Archive::recordFor(const std::string& file, long long nameSecond) {
  int64_t day = floorDiv(nameSecond, kDaySeconds);
  auto found = days_.find(day);
  if (found == days_.end()) {
    std::map<std::string, TimelineRecord> records;
    for (TimelineRecord& record : readTimelineFile(folder_ + "/" + timelineFileName(nameSecond))) {
      // The first line of a segment counts; a later one cannot be its own.
      records.emplace(record.segment, std::move(record));
    }
    found = days_.emplace(day, std::move(records)).first;
  }
  auto record = found->second.find(file);
  return record == found->second.end() ? nullptr : &record->second;
}

ArchiveSegment Archive::segmentAt(size_t index) {
  ArchiveSegment segment;
  segment.name = names_.at(index);
  segment.file = segmentFile(segment.name);
  SegmentInfo info = readSegmentInfo(folder_ + "/" + segment.file);
  segment.error = info.error;
  if (info.error.empty()) segment.samples = info.totalSamples;
  place(segment, recordFor(segment.file, segment.name.second));
  return segment;
}

std::vector<ArchiveSegment> Archive::segmentsBetween(int64_t fromMillis, int64_t toMillis) {
  SegmentName low{floorDiv(fromMillis, 1000) - kNameSlackSeconds, 0};
  size_t index = std::lower_bound(names_.begin(), names_.end(), low) - names_.begin();
  std::vector<ArchiveSegment> segments;
  for (; index < names_.size(); ++index) {
    segments.push_back(segmentAt(index));
    const ArchiveSegment& segment = segments.back();
    // Once one starts after the span, so do all later ones; it is kept, as
    // the span's end may run into it where it follows on without a break.
    if (!segment.pieces.empty() &&
        segment.startMillis() >= toMillis + segment.uncertaintyMillis + 20) {
      break;
    }
    // A damaged segment without a line is not placed; later ones are, by name.
    if (segment.pieces.empty() &&
        segment.name.second * 1000 >= toMillis + kNameSlackSeconds * 1000) {
      break;
    }
  }
  return segments;
}

std::vector<ArchiveSegment> Archive::segmentsOfDay(int64_t daySecond) {
  int64_t from = daySecond * 1000;
  int64_t to = (daySecond + kDaySeconds) * 1000;
  std::vector<ArchiveSegment> segments = segmentsBetween(from, to);
  segments.erase(std::remove_if(segments.begin(), segments.end(),
                                [&](const ArchiveSegment& s) {
                                  return s.endMillis() <= from || s.startMillis() >= to;
                                }),
                 segments.end());
  return segments;
}

std::vector<ArchiveSegment> Archive::allSegments() {
  std::vector<ArchiveSegment> segments;
  for (size_t index = 0; index < names_.size(); ++index) segments.push_back(segmentAt(index));
  return segments;
}

std::optional<ArchiveSegment> Archive::oldest() {
  if (names_.empty()) return std::nullopt;
  return segmentAt(0);
}

std::optional<ArchiveSegment> Archive::newest() {
  if (names_.empty()) return std::nullopt;
  return segmentAt(names_.size() - 1);
}

Coverage Archive::coverage(int64_t fromMillis, int64_t toMillis) {
  // Pieces that go on one from the other hold all the air time between them.
  std::vector<AirSpan> runs;
  const AirPiece* last = nullptr;
  int lastUncertainty = 0;
  std::vector<ArchiveSegment> segments = segmentsBetween(fromMillis, toMillis);
  for (const ArchiveSegment& segment : segments) {
    if (segment.damaged()) {
      last = nullptr;
      continue;
    }
    for (const AirPiece& piece : segment.pieces) {
      bool joined = last && continuous(*last, lastUncertainty, piece, segment.uncertaintyMillis);
      if (joined) {
        runs.back().endMillis = std::max(runs.back().endMillis, piece.endMillis());
      } else {
        runs.push_back({piece.airMillis, piece.endMillis()});
      }
      last = &piece;
      lastUncertainty = segment.uncertaintyMillis;
    }
  }
  std::vector<AirSpan> spans;
  for (const AirSpan& run : runs) {
    int64_t start = std::max(run.startMillis, fromMillis);
    int64_t end = std::min(run.endMillis, toMillis);
    if (start < end) spans.push_back({start, end});
  }
  Coverage coverage;
  coverage.audio = merged(std::move(spans));
  int64_t at = fromMillis;
  for (const AirSpan& span : coverage.audio) {
    if (span.startMillis > at) coverage.gaps.push_back({at, span.startMillis});
    at = span.endMillis;
  }
  if (at < toMillis) coverage.gaps.push_back({at, toMillis});
  return coverage;
}
