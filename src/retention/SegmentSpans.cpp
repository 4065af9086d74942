#include "SegmentSpans.h"

#include <FLAC/metadata.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "PcmConstants.h"

namespace {

// An open directory stream on a duplicate of `folderFd`.
struct Listing {
  explicit Listing(int folderFd) {
    int fd = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) dir = fdopendir(fd);
    if (fd >= 0 && dir == nullptr) close(fd);
    if (dir) rewinddir(dir);
  }
  ~Listing() {
    if (dir) closedir(dir);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  DIR* dir = nullptr;
};

std::vector<std::string> namesIn(int folderFd, bool& complete) {
  std::vector<std::string> names;
  Listing listing(folderFd);
  complete = listing.dir != nullptr;
  if (!listing.dir) return names;
  errno = 0;
  while (dirent* entry = readdir(listing.dir)) names.emplace_back(entry->d_name);
  complete = errno == 0;
  std::sort(names.begin(), names.end());
  return names;
}

bool isRegularFile(int folderFd, const std::string& name) {
  struct stat st {};
  return fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Whether air times of this clock are wall-clock times.
bool wallClock(AirClock clock) {
  return clock == AirClock::air || clock == AirClock::program;
}

std::optional<uint64_t> streamInfoSamples(const std::string& path) {
  FLAC__StreamMetadata info;
  if (!FLAC__metadata_get_streaminfo(path.c_str(), &info)) return std::nullopt;
  if (info.data.stream_info.sample_rate != unsigned(kSampleRate) ||
      info.data.stream_info.total_samples == 0) {
    return std::nullopt;
  }
  return info.data.stream_info.total_samples;
}

int64_t millisOf(uint64_t samples) {
  return int64_t(samples * 1000 / kSampleRate);
}

SegmentSpan spanOf(const std::string& folder, const std::string& file, const SegmentName& name,
                   const TimelineLines& timelines) {
  SegmentSpan span;
  span.name = name;
  span.file = file;
  auto record = timelines.records.find(file);
  if (record != timelines.records.end()) span.timelineFile = timelines.dayFiles.at(file);
  if (record != timelines.records.end() && wallClock(record->second.clock)) {
    span.fromTimeline = true;
    span.startMillis = record->second.airMillis;
    span.endMillis = record->second.airMillis + millisOf(record->second.samples);
    return span;
  }
  span.endMillis = int64_t(name.second) * 1000;
  std::optional<uint64_t> samples;
  if (record != timelines.records.end()) samples = record->second.samples;
  if (!samples) samples = streamInfoSamples(folder + "/" + file);
  if (samples) span.startMillis = span.endMillis - millisOf(*samples);
  return span;
}

}  // namespace

TimelineLines readTimelines(int folderFd, const std::string& folder) {
  TimelineLines lines;
  bool complete = false;
  for (const std::string& name : namesIn(folderFd, complete)) {
    if (!timelineFileDay(name) || !isRegularFile(folderFd, name)) continue;
    lines.files.push_back(name);
    for (TimelineRecord& record : readTimelineFile(folder + "/" + name)) {
      lines.dayFiles[record.segment] = name;
      lines.records[record.segment] = std::move(record);
    }
  }
  return lines;
}

bool listSegmentSpans(int folderFd, const std::string& folder, const TimelineLines& timelines,
                      std::vector<SegmentSpan>& spans) {
  bool complete = false;
  std::vector<std::string> names = namesIn(folderFd, complete);
  if (!complete) return false;
  for (const std::string& file : names) {
    std::optional<SegmentName> name = parseSegmentName(file, ".flac");
    if (!name || !isRegularFile(folderFd, file)) continue;
    spans.push_back(spanOf(folder, file, *name, timelines));
  }
  std::sort(spans.begin(), spans.end(),
            [](const SegmentSpan& a, const SegmentSpan& b) { return a.name < b.name; });
  return true;
}

SegmentSpan readSegmentSpan(int folderFd, const std::string& folder, const std::string& file,
                            const SegmentName& name) {
  TimelineLines lines;
  std::string day = timelineFileName(name.second);
  if (isRegularFile(folderFd, day)) {
    for (TimelineRecord& record : readTimelineFile(folder + "/" + day)) {
      if (record.segment != file) continue;
      lines.dayFiles[file] = day;
      lines.records[file] = std::move(record);
    }
  }
  return spanOf(folder, file, name, lines);
}
