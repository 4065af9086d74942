/*
 * Builds station folders from real encoder output and timeline lines, and runs the excerpt program
 * on them. A test usually needs the name writeSegment returns, as lineFor puts it in a record that
 * writeTimelineLine then appends.
 */
#include "ArchiveSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include "FlacSegmentEncoder.h"

namespace testsupport {

std::string writeSegment(const fs::path& dir, long long second,
                         const std::vector<int16_t>& samples) {
  std::vector<unsigned char> pcm = toBytes(samples);
  // The encoder may choose another second when the name is taken, so the new name is found by
  // comparing the folder before and after.
  std::vector<fs::path> before = segmentFiles(dir);
  {
    // The encoder is given no folder; it writes to the working directory.
    WorkingDir here(dir);
    OutputCapture quiet;
    encodeFlacSegment(pcm.data(), static_cast<uint32_t>(pcm.size()), second);
  }
  for (const fs::path& file : segmentFiles(dir)) {
    if (std::find(before.begin(), before.end(), file) == before.end()) {
      return file.filename().string();
    }
  }
  return "";
}

::testing::AssertionResult writeTimelineLine(const fs::path& dir, const TimelineRecord& record,
                                             long long nameSecond) {
  int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return ::testing::AssertionFailure() << "cannot open " << dir;
  std::string error = appendTimelineLine(folder, record, nameSecond);
  close(folder);
  if (!error.empty()) return ::testing::AssertionFailure() << error;
  return ::testing::AssertionSuccess();
}

TimelineRecord lineFor(const std::string& segment, uint64_t samples, int64_t airMillis) {
  TimelineRecord record;
  record.segment = segment;
  record.samples = samples;
  record.airMillis = airMillis;
  record.uncertaintyMillis = 30;
  return record;
}

RunResult runExcerpt(const std::vector<std::string>& args, const fs::path& workDir,
                     const std::vector<std::string>& extraEnv) {
  // env sets the NAME=VALUE words before it starts the program, so they must precede it.
  std::vector<std::string> command = {"/usr/bin/env"};
  command.insert(command.end(), extraEnv.begin(), extraEnv.end());
  command.push_back(BRENLO_EXCERPT_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  return run(command, workDir, std::chrono::seconds(60));
}

}  // namespace testsupport
