/*
 * Builds folders of encoded segments, runs the status program on request and turns its printed
 * table or metrics into containers a test can look things up in. The recorded variant first writes
 * the segments, then derives one timeline record from each name it got back. Encoding switches the
 * working directory and captures the output of the whole process while it runs.
 */
#include "StatusSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "Archive.h"
#include "FlacSegmentEncoder.h"
#include "SegmentName.h"
#include "Timeline.h"

namespace testsupport {

namespace {

std::vector<int16_t> squareWave(size_t samples, int16_t peak) {
  std::vector<int16_t> wave(samples);
  // The sign flips every 50 samples, negative first: samples 0 to 49 are -peak, 50 to 99 are
  // +peak.
  for (size_t i = 0; i < samples; ++i) wave[i] = (i / 50) % 2 ? peak : static_cast<int16_t>(-peak);
  return wave;
}

}  // namespace

std::vector<std::string> writeSegments(const fs::path& dir, const std::vector<long long>& seconds,
                                       size_t samples, std::optional<int16_t> quietPeak) {
  std::vector<std::string> names;
  // encodeFlacSegment is given no folder, so `dir` is made the working directory for the whole
  // loop.
  WorkingDir here(dir);
  for (size_t i = 0; i < seconds.size(); ++i) {
    // The seed is the segment's place plus one, so segments differ from each other but repeat from
    // run to run.
    std::vector<unsigned char> pcm =
        toBytes(quietPeak ? squareWave(samples, *quietPeak)
                          : testSamples(samples, static_cast<uint32_t>(i + 1)));
    // The encoder may pick another name than the second it is given, so the new file is found by
    // comparing the folder before and after.
    std::vector<fs::path> before = segmentFiles(dir);
    OutputCapture quiet;
    encodeFlacSegment(pcm.data(), static_cast<uint32_t>(pcm.size()), seconds[i]);
    quiet.stop();
    for (const fs::path& file : segmentFiles(dir)) {
      if (std::find(before.begin(), before.end(), file) != before.end()) continue;
      timespec times[2] = {{seconds[i], 0}, {seconds[i], 0}};
      utimensat(AT_FDCWD, file.c_str(), times, 0);
      names.push_back(file.filename().string());
    }
  }
  return names;
}

std::vector<std::string> writeRecordedSegments(const fs::path& dir,
                                               const std::vector<long long>& seconds,
                                               size_t samples) {
  std::vector<std::string> names = writeSegments(dir, seconds, samples);
  int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(folder, 0) << dir;
  for (const std::string& name : names) {
    std::optional<SegmentName> parsed = parseSegmentName(name, ".flac");
    TimelineRecord record;
    record.segment = name;
    record.samples = samples;
    record.clock = AirClock::air;
    // The name marks the end of the audio, so its length is taken off: name 1700000000 with 1000
    // ms of audio starts at 1699999999000.
    record.airMillis = parsed->second * 1000 - samplesToMillis(samples);
    EXPECT_EQ("", appendTimelineLine(folder, record, parsed->second));
  }
  close(folder);
  return names;
}

RunResult runStatus(const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnv) {
  std::vector<std::string> command = {BRENLO_STATUS_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  if (extraEnv.empty()) return run(command, fs::current_path(), std::chrono::seconds(60));
  // run() takes no variables, so env(1) sets them and then becomes the program, whose exit status
  // is the one seen.
  std::vector<std::string> withEnv = {"/usr/bin/env"};
  withEnv.insert(withEnv.end(), extraEnv.begin(), extraEnv.end());
  withEnv.insert(withEnv.end(), command.begin(), command.end());
  return run(withEnv, fs::current_path(), std::chrono::seconds(60));
}

std::vector<std::vector<std::string>> tableRows(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    size_t start = 0;
    while (start < line.size()) {
      size_t gap = line.find("  ", start);
      // Without a gap, npos - start is still more than what is left, so substr takes the rest of
      // the line.
      cells.push_back(line.substr(start, gap - start));
      if (gap == std::string::npos) break;
      // After trailing blanks this is npos, which ends the loop without adding an empty cell.
      start = line.find_first_not_of(' ', gap);
    }
    rows.push_back(cells);
  }
  if (!rows.empty()) rows.pop_back();
  return rows;
}

std::vector<std::string> tableRow(const std::string& table, const std::string& station) {
  for (const auto& row : tableRows(table)) {
    if (!row.empty() && row[0] == station) return row;
  }
  return {};
}

std::map<std::string, double> metricSamples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Label values may hold blanks, so the split is at the last one: `up{name="a b"} 1` gives the
    // key `up{name="a b"}` and the value 1.
    size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

}  // namespace testsupport
