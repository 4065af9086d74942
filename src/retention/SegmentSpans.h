// A station folder's segments as brenlo-retention and brenlo-status judge
// them, from the archive index (src/common/Archive.h): each segment's air
// span, from its timeline line or estimated from its name, with the day
// file that holds its line. Only regular files under the names brenlo
// gives count; links, folders, hidden and other names are left out.
#ifndef BRENLO_RETENTION_SEGMENT_SPANS_H
#define BRENLO_RETENTION_SEGMENT_SPANS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Archive.h"
#include "SegmentName.h"

struct SegmentSpan {
  SegmentName name;
  std::string file;
  // Air time of the first sample; none when neither a timeline line nor a
  // readable STREAMINFO places the segment.
  std::optional<int64_t> startMillis;
  int64_t endMillis = 0;  // just after the last sample
  int uncertaintyMillis = 0;
  bool fromTimeline = false;
  std::string timelineFile;  // the day file holding its line; "" when it has none
};

SegmentSpan spanOf(const ArchiveSegment& segment);

// The segments of the folder open as `folderFd` (at `folder`), oldest
// first; false, with `error` set, when the folder cannot be read.
bool listSegmentSpans(int folderFd, const std::string& folder, std::vector<SegmentSpan>& spans,
                      std::string& error);

#endif
