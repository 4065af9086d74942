/*
 * Flattens the archive index of a station folder into spans. The index is read by path, but each
 * file is then checked through the open folder descriptor before spanOf copies it.
 */
#include "SegmentSpans.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "Timeline.h"

namespace {

bool isRegularFile(int folderFd, const std::string& name) {
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW a link to a regular file would count as one. A file that has
  // vanished since the index was read fails here too.
  return fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

SegmentSpan spanOf(const ArchiveSegment& segment) {
  SegmentSpan span;
  span.name = segment.name;
  span.file = segment.file;
  // A segment without pieces has no known start, which stays none rather than 0.
  if (!segment.pieces.empty()) span.startMillis = segment.startMillis();
  span.endMillis = segment.endMillis();
  span.uncertaintyMillis = segment.uncertaintyMillis;
  span.fromTimeline = segment.source == AirSource::timeline;
  if (segment.record) span.timelineFile = timelineFileName(segment.name.second);
  return span;
}

bool listSegmentSpans(int folderFd, const std::string& folder, std::vector<SegmentSpan>& spans,
                      std::string& error) {
  Archive archive(folder);
  if (!archive.error().empty()) {
    error = archive.error();
    return false;
  }
  for (const ArchiveSegment& segment : archive.allSegments()) {
    if (isRegularFile(folderFd, segment.file)) spans.push_back(spanOf(segment));
  }
  return true;
}
