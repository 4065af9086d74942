// Helpers for the brenlo-status tests: station folders of real segments
// encoded by the recorder's own FLAC encoder, the program run as a process,
// and its table and metrics read back.
#ifndef BRENLO_STATUS_SUPPORT_H
#define BRENLO_STATUS_SUPPORT_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

// Encodes one segment of `samples` noise samples into `dir` for each second
// in `seconds`, in order, named as brenlo names them (the first free of T,
// T-1, ...), each with its modification time set to its second, as a
// recorder writing at that time leaves it. With a `quietPeak`, the audio is
// a square wave of that peak instead (0: digital silence). Returns the names.
std::vector<std::string> writeSegments(const fs::path& dir, const std::vector<long long>& seconds,
                                       size_t samples = kOneSecondSegmentSamples,
                                       std::optional<int16_t> quietPeak = std::nullopt);

// Segments as a live recording leaves them: for each second in `seconds`
// (its name: when its encode began, once its last sample had come) a real
// segment of `samples`, and its line in the timeline through brenlo's own
// writer, on the air clock with its first sample `samples` before its name.
// Returns the names.
std::vector<std::string> writeRecordedSegments(const fs::path& dir,
                                               const std::vector<long long>& seconds,
                                               size_t samples = kOneSecondSegmentSamples);

// Runs brenlo-status with `args` (a minute at most).
RunResult runStatus(const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnv = {});

// The table's lines split into cells (at runs of two or more blanks), the
// header first; the summary line is left out.
std::vector<std::vector<std::string>> tableRows(const std::string& table);
// The row whose first cell is `station`; empty when there is none.
std::vector<std::string> tableRow(const std::string& table, const std::string& station);

// Samples of the Prometheus text format: "name{labels}" to value.
std::map<std::string, double> metricSamples(const std::string& text);

}  // namespace testsupport

#endif
