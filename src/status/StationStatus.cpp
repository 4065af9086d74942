/*
 * Builds one station's status by listing its folder once and passing the sorted segments through a
 * series of readers, each filling its own part of StationStatus. The segment length comes first,
 * because the disk estimate, the silence test, the lateness test and the missed audio all use it.
 * That step may also put files in `broken`, which verification then skips. A folder that cannot be
 * listed ends the work at once, while an empty one still gets its disk and retention figures. One
 * open directory handle serves the listing and the size lookups.
 */
#include "StationStatus.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "Archive.h"
#include "Logfmt.h"
#include "Retention.h"
#include "SegmentCheck.h"
#include "StationFolder.h"
#include "Timeline.h"
#include "VerifiedCache.h"

const char* stateName(State state) {
  switch (state) {
    case State::recording:
      return "recording";
    case State::late:
      return "late";
    case State::waiting:
      return "waiting";
    case State::missing:
      return "missing";
  }
  // Reached only by a value outside the enum. Without a default label the compiler can warn when a
  // new State has no case.
  return "missing";
}

// With 3600 s segments named at 0, 3600 and 7260, the last spacing is 60 s beyond a length and
// adds 60; one named at 7261 after 3600 would add 61. A spacing of 3601 is within the tolerance
// and adds nothing.
double missedAudio(const std::vector<SegmentName>& names, double segmentSeconds, long long now) {
  double missed = 0;
  for (size_t i = 1; i < names.size(); ++i) {
    // A gap belongs to the name that ends it, so one that began before the window counts in full
    // if its later name is inside.
    if (names[i].second <= now - kDaySeconds || names[i].second > now) continue;
    double beyond = double(names[i].second - names[i - 1].second) - segmentSeconds;
    if (beyond > kNameToleranceSeconds) missed += beyond;
  }
  return missed;
}

namespace {

struct Segment {
  SegmentName name;
  std::string file;
  bool operator<(const Segment& other) const { return name < other.name; }
};

// "/a/b//" becomes "/a/b", so that baseName finds "b" and not an empty name; the size test leaves
// "/" as it is.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder, open for reading; closed with its scope.
class Folder {
 public:
  explicit Folder(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) dir_ = fdopendir(fd);
    // On success fdopendir takes over the descriptor and closedir closes it; on failure it is
    // still ours to close.
    if (fd >= 0 && dir_ == nullptr) close(fd);
  }
  ~Folder() {
    if (dir_) closedir(dir_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  DIR* dir() const { return dir_; }
  // Needs an open folder: readStation returns before any call of this when dir() is null.
  int fd() const { return dirfd(dir_); }

 private:
  DIR* dir_ = nullptr;
};

// Segment names, sorted; other names ending in ".flac" go to `strange`.
// False, with errno set, when the folder cannot be read to its end.
bool listSegments(const Folder& folder, std::vector<Segment>& segments,
                  std::vector<Finding>& strange) {
  errno = 0;
  while (dirent* entry = readdir(folder.dir())) {
    if (entry->d_name[0] == '.' || entry->d_type == DT_DIR) continue;
    std::string_view name(entry->d_name);
    std::optional<SegmentName> parsed = parseSegmentName(name, ".flac");
    if (parsed) {
      segments.push_back({*parsed, std::string(name)});
    } else if (name.size() > 5 && name.substr(name.size() - 5) == ".flac") {
      strange.push_back({std::string(name), "name is not a Unix time"});
    }
  }
  if (errno != 0) return false;
  std::sort(segments.begin(), segments.end());
  std::sort(strange.begin(), strange.end(),
            [](const Finding& a, const Finding& b) { return a.file < b.file; });
  return true;
}

// A stop, the end of a source or a rate change leaves a shorter last
// segment, the tail; two stops within one segment length leave two in a row.
// The longest of the newest three is the station's segment length.
constexpr int kLengthSegments = 3;

// The segment length, from the STREAMINFO of the newest segments that read;
// those newer that do not read are broken.
void readSegmentLength(const std::string& folder, const std::vector<Segment>& segments,
                       StationStatus& status) {
  int read = 0;
  for (auto segment = segments.rbegin(); segment != segments.rend() && read < kLengthSegments;
       ++segment) {
    SegmentInfo info = readSegmentInfo(folder + "/" + segment->file);
    if (info.error.empty()) {
      status.segmentSeconds = std::max(status.segmentSeconds, info.seconds());
      ++read;
    } else if (read == 0) {
      status.broken.push_back({segment->file, info.error});
    }
  }
}

bool isBroken(const StationStatus& status, const std::string& file) {
  return std::any_of(status.broken.begin(), status.broken.end(),
                     [&file](const Finding& finding) { return finding.file == file; });
}

// Whether the newest whole segments, over at least kSilentSeconds, all peak
// below kSilentPeak; `peaks` are the peaks of whole segments, newest first.
void findSilence(const std::vector<int>& peaks, StationStatus& status) {
  double seconds = 0;
  int loudest = 0;
  for (size_t i = 0; i < peaks.size() && seconds < kSilentSeconds; ++i) {
    if (peaks[i] >= kSilentPeak) return;
    loudest = std::max(loudest, peaks[i]);
    seconds += status.segmentSeconds;
  }
  status.silent = seconds >= kSilentSeconds && status.segmentSeconds > 0;
  status.silentPeak = loudest;
}

void verifySegments(const std::string& folder, const Folder& dir,
                    const std::vector<Segment>& segments, VerifiedCache& cache,
                    StationStatus& status) {
  // Tells the cache that this folder's entries are settled by this run: those not passed to keep()
  // below are dropped when it is saved.
  cache.folderRead(folder);
  std::vector<int> peaks;  // oldest first
  for (const Segment& segment : segments) {
    // readSegmentLength has already listed this file, and decoding it again would list it twice.
    if (isBroken(status, segment.file)) continue;
    std::string path = folder + "/" + segment.file;
    struct stat st;
    if (fstatat(dir.fd(), segment.file.c_str(), &st, 0) != 0) {
      status.broken.push_back({segment.file, std::strerror(errno)});
      continue;
    }
    // Seconds and nanoseconds are joined into one number: 1700000000 s and 5 ns give
    // 1700000000000000005. A changed size or time makes a new key, which the cache does not know,
    // so the file is decoded again.
    std::string key = VerifiedCache::key(
        path, st.st_size,
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    std::optional<int> peak = cache.peak(key);
    if (!peak) {
      Verification verification = verifySegment(path);
      if (!verification.error.empty()) {
        status.broken.push_back({segment.file, verification.error});
        continue;
      }
      peak = verification.peak;
    }
    // Needed for cached peaks too, since save() drops this folder's entries that were not kept in
    // this run.
    cache.keep(key, *peak);
    peaks.push_back(*peak);
  }
  status.verified = true;
  findSilence(std::vector<int>(peaks.rbegin(), peaks.rend()), status);
}

// Free space, and the days it lasts at the rate of the last 24 hours.
void readDisk(const Folder& dir, const std::vector<Segment>& segments, long long now,
              StationStatus& status) {
  struct statvfs fs;
  if (fstatvfs(dir.fd(), &fs) != 0) return;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  status.freeBytes = uint64_t(fs.f_bavail) * fs.f_frsize;
  uint64_t bytes = 0;
  long long first = now;
  for (auto segment = segments.rbegin();
       segment != segments.rend() && segment->name.second > now - kDaySeconds; ++segment) {
    struct stat st;
    if (fstatat(dir.fd(), segment->file.c_str(), &st, 0) == 0) bytes += uint64_t(st.st_size);
    first = segment->name.second;
  }
  // Without bytes in the last day there is no rate to divide by, so daysLeft stays unset.
  if (bytes == 0) return;
  double span = double(now - first) + status.segmentSeconds;
  // The lower bound keeps the divisor positive when the length is unknown and the segment was
  // named this second, or when a name lies after `now`.
  span = std::min(std::max(span, 1.0), double(kDaySeconds));
  status.daysLeft = double(*status.freeBytes) / (double(bytes) / span) / double(kDaySeconds);
}

// The oldest segment's air time and the days from it to the newest
// segment's last sample, from the archive index (two segments read).
void readKept(const std::string& folder, StationStatus& status) {
  Archive archive(folder);
  std::optional<ArchiveSegment> oldest = archive.oldest();
  std::optional<ArchiveSegment> newest = archive.newest();
  if (!oldest || !newest || oldest->pieces.empty()) return;
  status.oldestAirMillis = oldest->startMillis();
  status.keptDays =
      double(std::max<int64_t>(0, newest->endMillis() - oldest->startMillis())) / kDayMillis;
}

std::optional<int64_t> stateTime(const std::map<std::string, std::string>& pairs, const char* key) {
  auto found = pairs.find(key);
  return found == pairs.end() ? std::nullopt : parseUtcMillis(found->second);
}

// The holds in force, and brenlo-retention's last run from its state file.
void readRetention(const std::string& folder, StationStatus& status) {
  StationFolder station(folder);
  if (station.fd() < 0) return;
  std::vector<Hold> holds;
  if (readHolds(station, holds, status.holdsError)) {
    for (const Hold& hold : holds) {
      if (hold.inForce()) status.holds.push_back(hold);
    }
  }
  std::ifstream in(station.path() + "/" + kStateFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (auto pairs = parseLogfmt(line)) {
      status.retentionRunMillis = stateTime(*pairs, "last_run");
      status.retentionSuccessMillis = stateTime(*pairs, "last_success");
    }
    break;
  }
}

}  // namespace

StationStatus readStation(const std::string& folderPath, const StatusOptions& options) {
  StationStatus status;
  std::string folder = withoutTrailingSlashes(folderPath);
  status.folder = folderPath;
  status.name = baseName(folder);
  Folder dir(folder);
  std::vector<Segment> segments;
  // The null test must come first, as listSegments reads from the handle. The state keeps its
  // default, missing.
  if (!dir.dir() || !listSegments(dir, segments, status.strange)) {
    status.folderError = std::strerror(errno);
    return status;
  }
  status.segments = segments.size();
  readSegmentLength(folder, segments, status);
  readDisk(dir, segments, options.now, status);
  if (!segments.empty()) readKept(folder, status);
  readRetention(folder, status);
  if (options.verify) verifySegments(folder, dir, segments, *options.verify, status);
  if (segments.empty()) {
    status.state = State::waiting;
    return status;
  }

  const Segment& newest = segments.back();
  status.newest = newest.file;
  status.newestSecond = newest.name.second;
  // A newest name ahead of the clock counts as age 0, not as a negative age.
  status.ageSeconds = std::max(0LL, options.now - newest.name.second);
  // With 3600 s segments the station turns late at an age of 3661 s. With an unknown length only
  // the margin applies.
  bool fresh = double(status.ageSeconds) <= status.segmentSeconds + double(kLateMarginSeconds);
  status.state = fresh ? State::recording : State::late;

  std::vector<SegmentName> names;
  names.reserve(segments.size());
  for (const Segment& segment : segments) names.push_back(segment.name);
  status.missedSeconds = missedAudio(names, status.segmentSeconds, options.now);
  return status;
}
