#include "Retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "AtomicFile.h"
#include "Console.h"
#include "Escape.h"
#include "Logfmt.h"
#include "StationFolder.h"

namespace {

bool heldByAny(const SegmentSpan& span, const std::vector<Hold>& holds) {
  // An air time estimated from a name may be off by its uncertainty, in
  // either direction: a hold near it keeps it.
  int64_t start = *span.startMillis - span.uncertaintyMillis;
  int64_t end = span.endMillis + span.uncertaintyMillis;
  return std::any_of(holds.begin(), holds.end(), [start, end](const Hold& hold) {
    return hold.inForce() && hold.touches(start, end);
  });
}

// Whether brenlo has stopped appending to the day file `name`.
bool dayFileSettled(const std::string& name, int64_t nowMillis) {
  std::optional<int64_t> day = timelineFileDay(name);
  return day && *day * 1000 + kDayMillis + kDayFileSettleMillis <= nowMillis;
}

std::string airSpanText(const SegmentSpan& span) {
  return "on air " + formatUtcMillis(*span.startMillis) + " to " + formatUtcMillis(span.endMillis) +
         (span.fromTimeline ? "" : " (from its name)");
}

std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The whole of a file in the folder, or none with errno set.
std::optional<std::string> readFileAt(int folderFd, const std::string& name) {
  int fd = openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, size_t(n));
  }
  int error = errno;
  close(fd);
  errno = error;
  if (n < 0) return std::nullopt;
  return text;
}

// `text` less the lines of segments in `gone`; comments, lines that do not
// parse and a torn last line stay as they are. `records` counts the lines
// left that name a segment.
std::string withoutLines(const std::string& text, const std::set<std::string>& gone,
                         size_t& records) {
  std::string kept;
  records = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    std::optional<TimelineRecord> record;
    if (end != std::string::npos)
      record = parseTimelineLine(std::string_view(text).substr(start, end - start));
    if (!record || !gone.count(record->segment)) {
      kept.append(text, start, next - start);
      if (record) ++records;
    }
    start = next;
  }
  return kept;
}

// Replaces day file `name` by `text` with its owner kept (brenlo's dynamic
// user, where this runs as root), or removes it when no line is left.
std::string rewriteDayFile(const StationFolder& folder, const std::string& name,
                           const std::string& text, size_t records) {
  struct stat before {};
  if (fstatat(folder.fd(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return "cannot read " + name + ": " + std::strerror(errno);
  }
  if (records == 0) {
    if (unlinkat(folder.fd(), name.c_str(), 0) != 0) {
      return "cannot remove " + name + ": " + std::strerror(errno);
    }
    return "";
  }
  std::string error = writeFileAtomically(folder.path() + "/" + name, text);
  if (!error.empty()) return error;
  if ((before.st_uid != geteuid() || before.st_gid != getegid()) &&
      fchownat(folder.fd(), name.c_str(), before.st_uid, before.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    // The file is whole and as readable as the old; only brenlo's late
    // appends to it would now be refused.
    console::err(name + " could not be given back to its owner: " + std::strerror(errno),
                 console::Priority::warning);
  }
  return "";
}

// Prunes the lines of `doomed` from their day files; the segments whose
// lines could not be pruned are taken off `doomed`.
bool pruneLines(const StationFolder& folder, const std::string& station,
                std::vector<const SegmentSpan*>& doomed) {
  std::map<std::string, std::set<std::string>> byDay;
  for (const SegmentSpan* span : doomed) {
    if (!span->timelineFile.empty()) byDay[span->timelineFile].insert(span->file);
  }
  std::set<std::string> failedDays;
  for (const auto& [day, gone] : byDay) {
    std::optional<std::string> text = readFileAt(folder.fd(), day);
    std::string error = "cannot read " + day + ": " + std::strerror(errno);
    if (text) {
      size_t records = 0;
      std::string kept = withoutLines(*text, gone, records);
      error = rewriteDayFile(folder, day, kept, records);
    }
    if (!error.empty()) {
      console::err(station + ": " + escapeText(error) + "; its segments are kept");
      failedDays.insert(day);
    }
  }
  doomed.erase(std::remove_if(doomed.begin(), doomed.end(),
                              [&failedDays](const SegmentSpan* span) {
                                return failedDays.count(span->timelineFile) > 0;
                              }),
               doomed.end());
  return failedDays.empty();
}

// Unlinks the segment by its name in the folder, if it is still a regular
// file there.
std::string deleteSegment(const StationFolder& folder, const SegmentSpan& span) {
  struct stat st {};
  if (fstatat(folder.fd(), span.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::strerror(errno);
  }
  if (!S_ISREG(st.st_mode)) return "no longer a regular file";
  if (unlinkat(folder.fd(), span.file.c_str(), 0) != 0) return std::strerror(errno);
  return "";
}

// The last_success of the state file's line (after its '#' comment).
std::string lastSuccessOf(const StationFolder& folder) {
  std::optional<std::string> old = readFileAt(folder.fd(), kStateFile);
  for (size_t start = 0; old && start < old->size();) {
    size_t end = old->find('\n', start);
    std::string line = old->substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? old->size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::optional<std::map<std::string, std::string>> pairs = parseLogfmt(line);
    return pairs && pairs->count("last_success") ? pairs->at("last_success") : "";
  }
  return "";
}

void writeState(const StationFolder& folder, const std::string& station, const RunOptions& options,
                const StationRun& run) {
  std::string lastSuccess = lastSuccessOf(folder);
  std::string now = formatUtcMillis(options.nowMillis);
  if (!run.failed) lastSuccess = now;
  std::string line = "last_run=" + now + " result=" + (run.failed ? "failed" : "ok") +
                     " keep_days=" + std::to_string(options.keepDays) +
                     " deleted=" + std::to_string(run.deleted) +
                     " held=" + std::to_string(run.held);
  if (!lastSuccess.empty()) line += " " + logfmtPair("last_success", lastSuccess);
  std::string error = writeFileAtomically(folder.path() + "/" + kStateFile,
                                          "# brenlo-retention's last run here\n" + line + "\n");
  if (!error.empty()) console::err(station + ": " + escapeText(error));
}

std::string verdictCount(size_t count, const char* what) {
  return std::to_string(count) + " " + what;
}

}  // namespace

std::vector<Judged> judgeSegments(const std::vector<SegmentSpan>& spans,
                                  const std::vector<Hold>& holds, long keepDays,
                                  int64_t nowMillis) {
  std::vector<Judged> judged;
  int64_t cutoff = nowMillis - int64_t(keepDays) * kDayMillis;
  for (size_t i = 0; i < spans.size(); ++i) {
    const SegmentSpan& span = spans[i];
    Verdict verdict = Verdict::expired;
    if (i + 1 == spans.size()) {
      verdict = Verdict::newest;
    } else if (!span.startMillis) {
      verdict = Verdict::unknown;
    } else if (span.endMillis >= cutoff) {
      verdict = Verdict::young;
    } else if (heldByAny(span, holds)) {
      verdict = Verdict::held;
    } else if (!span.timelineFile.empty() && !dayFileSettled(span.timelineFile, nowMillis)) {
      verdict = Verdict::lineOpen;
    }
    judged.push_back({&span, verdict});
  }
  return judged;
}

namespace {

// Prunes the lines, then unlinks the segments and syncs the folder.
void deleteExpired(const StationFolder& folder, const std::string& station,
                   std::vector<const SegmentSpan*> doomed, StationRun& run) {
  run.failed = !pruneLines(folder, station, doomed);
  for (const SegmentSpan* span : doomed) {
    std::string why = deleteSegment(folder, *span);
    if (why.empty()) {
      console::out(station + ": deleted " + span->file + " (" + airSpanText(*span) + ")");
      ++run.deleted;
    } else {
      console::err(station + ": cannot delete " + span->file + ": " + why);
      run.failed = true;
    }
  }
  if (!doomed.empty() && fsync(folder.fd()) != 0) {
    console::err(station + ": cannot sync the folder: " + std::strerror(errno));
    run.failed = true;
  }
}

}  // namespace

StationRun runRetention(const std::string& folderPath, const RunOptions& options) {
  StationRun run;
  std::string station = escapeText(baseName(folderPath));
  StationFolder folder(folderPath);
  if (folder.fd() < 0) {
    console::err(station + ": cannot open " + escapeText(folderPath) + ": " + folder.error());
    run.failed = true;
    return run;
  }
  // The segments are listed and their spans read first, unlocked: that
  // reads every STREAMINFO, and brenlo, which takes the lock to name a
  // segment where it cannot rename without replacing, must not wait for it.
  // What changes meanwhile is new segments, which no run deletes. The lock
  // is then held from the reading of the holds to the last unlink, so that
  // a hold placed meanwhile waits for this run and is in force for the next,
  // and two runs never rewrite one day file at once. brenlo needs no more:
  // it names new segments by the present second, never one of these, and
  // appends only to day files not yet settled.
  std::vector<SegmentSpan> spans;
  std::vector<Hold> holds;
  std::string error;
  if (listSegmentSpans(folder.fd(), folder.path(), spans, error)) {
    folder.lock();
    readHolds(folder, holds, error);
  }
  if (!error.empty()) {
    console::err(station + ": " + escapeText(error) + "; nothing deleted");
    run.failed = true;
    if (!options.dryRun) writeState(folder, station, options, run);
    return run;
  }
  std::vector<const SegmentSpan*> doomed;
  for (const Judged& judged : judgeSegments(spans, holds, options.keepDays, options.nowMillis)) {
    if (judged.verdict == Verdict::expired) {
      doomed.push_back(judged.span);
    } else if (judged.verdict == Verdict::held) {
      ++run.held;
    } else {
      ++run.kept;
    }
  }
  if (options.dryRun) {
    for (const SegmentSpan* span : doomed) {
      console::out(station + ": would delete " + span->file + " (" + airSpanText(*span) + ")");
    }
    run.deleted = doomed.size();
  } else {
    deleteExpired(folder, station, doomed, run);
    writeState(folder, station, options, run);
  }
  console::out(station + ": " + (options.dryRun ? "would delete " : "deleted ") +
                   verdictCount(run.deleted, "segments") + " older than " +
                   std::to_string(options.keepDays) + " days; kept " +
                   verdictCount(run.held, "held") + " and " + verdictCount(run.kept, "others"),
               run.failed ? console::Priority::warning : console::Priority::info);
  return run;
}
