// brenlo-retention killed (SIGKILL) in the middle of a run over 60 days of
// real segments: the folder it leaves has no timeline line without its
// segment, every line still parses, brenlo-status reads it, and the next run
// finishes the job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "StatusSupport.h"
#include "Timeline.h"

using namespace testsupport;

namespace {

constexpr long long kDay = 86400;

// A pipe whose buffer is full: a program writing into it blocks at its
// first byte, until the test reads or the program is killed.
class FullPipe {
 public:
  FullPipe() {
    EXPECT_EQ(0, pipe2(fds_, O_CLOEXEC | O_NONBLOCK));
    fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    std::string filler(4096, '.');
    while (write(fds_[1], filler.data(), filler.size()) > 0) {
    }
    // Blocking again for the program, which shares this open file.
    fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) & ~O_NONBLOCK);
  }
  ~FullPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// Whether process `pid` sleeps writing into a pipe (pipe_write, or
// anon_pipe_write on newer kernels).
bool blockedInPipeWrite(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("pipe_write") != std::string::npos;
}

size_t segmentCount(const fs::path& dir) {
  return segmentFiles(dir).size();
}

TEST(RetentionKilled, LeavesAFolderTheReadersHandle) {
  TempDir dir;
  long long now = static_cast<long long>(std::time(nullptr));
  fs::path station = dir.path() / "station";
  fs::create_directory(station);
  std::vector<long long> seconds;
  for (long long i = 0; i < 240; ++i) seconds.push_back(now - 60 * kDay + 3600 + i * 21600);
  std::vector<std::string> names = writeRecordedSegments(station, seconds);
  std::set<std::string> young;  // what a finished run keeps
  for (size_t i = 0; i < seconds.size(); ++i) {
    if (seconds[i] >= now - 42 * kDay) young.insert(names[i]);
  }

  // Its line for the first deletion blocks on the full pipe: the lines of
  // all 72 are pruned by then, one segment is unlinked, 71 are not.
  FullPipe pipe;
  Process retention({BRENLO_RETENTION_BINARY, "--keep", "42", station.string()}, dir.path(), {},
                    ProcessOutputs{pipe.writeEnd(), -1});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && retention.running() &&
         !(segmentCount(station) == 239 && blockedInPipeWrite(retention.pid()))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(retention.running()) << retention.err();
  ASSERT_TRUE(blockedInPipeWrite(retention.pid())) << "never blocked on its first line";
  ASSERT_EQ(239u, segmentCount(station));
  ASSERT_EQ(0, kill(retention.pid(), SIGKILL));
  ASSERT_TRUE(retention.waitExit(std::chrono::seconds(10)));
  EXPECT_EQ(-SIGKILL, retention.status());

  // No line names a missing segment, and every line that is not a comment
  // parses: nothing is torn.
  std::set<std::string> lined;
  for (const auto& entry : fs::directory_iterator(station)) {
    std::string name = entry.path().filename().string();
    EXPECT_NE('.', name[0]) << "a temporary file was left: " << name;
    if (!timelineFileDay(name)) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::optional<TimelineRecord> record = parseTimelineLine(line);
      ASSERT_TRUE(record) << name << ": " << line;
      EXPECT_TRUE(fs::exists(station / record->segment)) << record->segment << " has a line only";
      lined.insert(record->segment);
    }
  }
  EXPECT_EQ(young, lined) << "lines of segments that stay were lost";
  EXPECT_EQ(239u - young.size(), segmentCount(station) - lined.size())
      << "the expired segments left should be those without lines";

  // brenlo-status reads it: the oldest air time now from the name.
  RunResult status =
      runStatus({"--prometheus", (dir.path() / "m.prom").string(), station.string()});
  EXPECT_EQ(0, status.status) << status.err;
  std::map<std::string, double> metrics = metricSamples(readText(dir.path() / "m.prom"));
  std::vector<fs::path> left = segmentFiles(station);
  double oldest = double(std::stoll(left.front().filename().string())) - 44928.0 / 44100;
  EXPECT_NEAR(oldest, metrics["brenlo_oldest_segment_timestamp_seconds{station=\"station\"}"],
              0.002);

  // The next run deletes the rest, by their names.
  RunResult again = run({BRENLO_RETENTION_BINARY, "--keep", "42", station.string()}, dir.path(),
                        std::chrono::seconds(60));
  EXPECT_EQ(0, again.status) << again.err;
  EXPECT_EQ(71u, occurrences(again.out, " (from its name)")) << again.out;
  std::set<std::string> finally;
  for (const fs::path& file : segmentFiles(station)) finally.insert(file.filename().string());
  EXPECT_EQ(young, finally);
}

}  // namespace
