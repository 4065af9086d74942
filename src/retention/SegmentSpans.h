// A station folder's segments and when each was on air: the air span from
// its timeline line where the clock is a wall clock (air, program), else
// from its name, the second its encode began, which is when its last sample
// came, less its length (from the timeline's sample count or its
// STREAMINFO). Only regular files named as brenlo names segments count;
// links, hidden files and other names are left out.
#ifndef BRENLO_RETENTION_SEGMENT_SPANS_H
#define BRENLO_RETENTION_SEGMENT_SPANS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SegmentName.h"
#include "Timeline.h"

struct SegmentSpan {
  SegmentName name;
  std::string file;
  std::optional<int64_t> startMillis;  // none when neither timeline nor STREAMINFO gives a length
  int64_t endMillis = 0;               // air time of the last sample
  bool fromTimeline = false;
  std::string timelineFile;  // the day file holding its line; "" when it has none
};

struct TimelineLines {
  std::map<std::string, TimelineRecord> records;  // by segment file name
  std::map<std::string, std::string> dayFiles;    // segment file name to its day file
  std::vector<std::string> files;                 // every timeline day file, sorted
};

// The timeline day files of the folder open as `folderFd` (at `folder`).
TimelineLines readTimelines(int folderFd, const std::string& folder);

// The segments, oldest first; false, with errno set, when the folder
// cannot be read to its end.
bool listSegmentSpans(int folderFd, const std::string& folder, const TimelineLines& timelines,
                      std::vector<SegmentSpan>& spans);

// One segment's span, from the day file its name puts its line in (the
// timeline's rule), for a reader that needs a few segments of a long folder.
SegmentSpan readSegmentSpan(int folderFd, const std::string& folder, const std::string& file,
                            const SegmentName& name);

#endif
