// Station folders for the archive and excerpt tests: segments written by the
// recorder's own FLAC encoder (its format, its settings, published as it
// publishes them), timeline lines appended as the recorder appends them, and
// brenlo-excerpt run as a process.
#ifndef BRENLO_ARCHIVE_SUPPORT_H
#define BRENLO_ARCHIVE_SUPPORT_H

#include <string>
#include <vector>

#include "TestSupport.h"
#include "Timeline.h"

namespace testsupport {

// Encodes `samples` as a segment of `dir` named for `second` (the first free
// of T, T-1, ...); returns its name, "" when it was not written.
std::string writeSegment(const fs::path& dir, long long second,
                         const std::vector<int16_t>& samples);

// Appends the timeline line of a segment named for `nameSecond`.
::testing::AssertionResult writeTimelineLine(const fs::path& dir, const TimelineRecord& record,
                                             long long nameSecond);

// A line for `segment` with `samples` whose first sample was on air at
// `airMillis`, 30 ms sure.
TimelineRecord lineFor(const std::string& segment, uint64_t samples, int64_t airMillis);

// Runs brenlo-excerpt with `args` in `workDir` (a minute at most), with
// `extraEnv` added to the test's environment.
RunResult runExcerpt(const std::vector<std::string>& args, const fs::path& workDir,
                     const std::vector<std::string>& extraEnv = {});

}  // namespace testsupport

#endif
