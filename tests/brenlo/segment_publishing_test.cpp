// How the program puts a segment into its folder, seen from outside: on file
// systems that refuse hard links and O_TMPFILE (FAT and exFAT through FUSE)
// as on others, and in the order that makes it durable, as strace shows it:
// the file synced, then named, then the folder synced.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "FuseMount.h"
#include "TestSupport.h"
#include "Timeline.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr size_t kSegments = 5;

// Where the program records: the test's temp folder, or a FUSE mount.
struct Folder {
  const char* name;
  std::optional<FuseMount::Kind> linkless;
};

void PrintTo(const Folder& c, std::ostream* os) {
  *os << c.name;
}

class Publishing : public ::testing::TestWithParam<Folder> {
 protected:
  void SetUp() override {
    if (GetParam().linkless) {
      std::string skip;
      ASSERT_TRUE(mountLinkless(*GetParam().linkless, mount_, skip));
      if (!skip.empty()) GTEST_SKIP() << skip;
    }
    folder_ = mount_ ? mount_->path() : out_.path();
    writeWav(wav(), samples_, 44100, 1);
  }

  fs::path wav() const { return inputs_.path() / "in.wav"; }

  // Waits until the folder holds every segment of the WAV, and its tail.
  bool waitForAllSegments(Process& process) {
    auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (segmentFiles(folder_).size() < kSegments + 1 && process.running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    return segmentFiles(folder_).size() == kSegments + 1;
  }

  TempDir inputs_;
  TempDir out_;
  std::unique_ptr<FuseMount> mount_;
  fs::path folder_;
  std::vector<int16_t> samples_ = testSamples(kSegments * kOneSecondSegmentSamples + 22050, 71);
};

// ---- whole segments ---------------------------------------------------------

class Recording : public Publishing {};

// A WAV read faster than real time fills several segments a second, so the
// names T, T-1, T-2 ... are all taken; every segment is whole, they join into
// the WAV's audio (its last half second as the tail), and nothing else is
// left in the folder.
TEST_P(Recording, PublishesEverySegmentWhole) {
  Process brenlo({brenloBinary(), fileUri(wav()), "1"}, folder_);
  ASSERT_TRUE(waitForSegments(brenlo, kSegments, seconds(60)));
  ASSERT_TRUE(waitForTail(brenlo, folder_, kOneSecondSegmentSamples, seconds(60)));
  brenlo.stop();
  EXPECT_EQ(-SIGTERM, brenlo.status());
  // The last half second is the file's tail.
  EXPECT_EQ(repeat(kSegmentSucceeded, kSegments + 1), brenlo.err());
  EXPECT_TRUE(wholeSegments(folder_, kSegments, kOneSecondSegmentSamples));
  EXPECT_TRUE(joinedSegments(folder_) == samples_);
  // In `ls -v` order the names of one second go T, T-1, T-2, ...
  std::map<std::string, std::vector<std::string>> bySecond;
  for (const fs::path& file : segmentFiles(folder_)) {
    std::string name = file.stem();
    size_t dash = name.find('-');
    bySecond[name.substr(0, dash)].push_back(dash == std::string::npos ? "" : name.substr(dash));
  }
  size_t mostInOneSecond = 0;
  for (const auto& [second, suffixes] : bySecond) {
    for (size_t i = 0; i < suffixes.size(); ++i) {
      EXPECT_EQ(i == 0 ? "" : "-" + std::to_string(i), suffixes[i]) << second;
    }
    mostInOneSecond = std::max(mostInOneSecond, suffixes.size());
  }
  EXPECT_LT(1u, mostInOneSecond);
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (timelineFileDay(entry.path().filename().string())) continue;  // the segments' timeline
    EXPECT_EQ(".flac", entry.path().extension()) << entry.path();
    ++entries;
  }
  EXPECT_EQ(kSegments + 1, entries);
}

// fusefat is left out: its writes that go back within a cluster land
// elsewhere (6 bytes written at offset 12 after 5 at 21 end up at 14), which
// damages the STREAMINFO that libFLAC rewrites at the end of every segment.
INSTANTIATE_TEST_SUITE_P(Folders, Recording,
                         ::testing::Values(Folder{"temp_folder", std::nullopt},
                                           Folder{"exfat", FuseMount::Kind::exfat}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the order of the syncs ---------------------------------------------------

// What one thread's strace log shows of a segment's publication.
struct Publication {
  bool fileSyncedBefore = false;
  bool folderSyncedAfter = false;
};

// Reads a log of openat, fsync, linkat, renameat and renameat2 calls (one
// thread's, as `strace -ff` writes them) and tells, for each segment named
// in it, whether its file was synced before the name was given and the
// folder after.
std::map<std::string, Publication> publications(const std::string& log) {
  static const std::regex call(R"re(^(\w+)\((.*)\)\s+= (-?\d+))re");
  // An unnamed file, or a hidden one, made in the folder.
  static const std::regex segmentFile(R"re(^\d+, "(\.|\.brenlo-[^"]+\.part)", .*O_RDWR)re");
  static const std::regex named(R"re(^(AT_FDCWD|\d+), "([^"]+)", (\d+), "([^"]+\.flac)")re");
  std::map<std::string, int> fdOfHiddenName;
  std::map<int, bool> synced;  // the segment files open now, and whether each was synced
  std::map<std::string, Publication> found;
  std::map<int, std::vector<std::string>> awaitingFolderSync;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m, args;
    if (!std::regex_search(line, m, call)) continue;
    const std::string name = m[1], arguments = m[2];
    const long result = std::stol(m[3]);
    if (name == "openat" && result >= 0 && std::regex_search(arguments, args, segmentFile)) {
      synced[static_cast<int>(result)] = false;
      if (args[1] != ".") fdOfHiddenName[args[1]] = static_cast<int>(result);
    } else if ((name == "fsync" || name == "fdatasync") && result == 0) {
      int fd = std::stoi(arguments);
      if (synced.count(fd)) synced[fd] = true;
      for (const std::string& segment : awaitingFolderSync[fd])
        found[segment].folderSyncedAfter = true;
      awaitingFolderSync.erase(fd);
    } else if ((name == "linkat" || name == "renameat" || name == "renameat2") && result == 0 &&
               std::regex_search(arguments, args, named)) {
      const std::string from = args[2];
      int fd = -1;
      if (from.rfind("/proc/self/fd/", 0) == 0) fd = std::stoi(from.substr(14));
      if (fdOfHiddenName.count(from)) fd = fdOfHiddenName[from];
      found[args[4]].fileSyncedBefore = synced.count(fd) && synced[fd];
      awaitingFolderSync[std::stoi(args[3])].push_back(args[4]);
    } else if (name == "close" && result == 0) {
      synced.erase(std::stoi(arguments));
    }
  }
  return found;
}

// The pid of `parent`'s one child.
pid_t childOf(pid_t parent) {
  std::istringstream children(readText("/proc/" + std::to_string(parent) + "/task/" +
                                       std::to_string(parent) + "/children"));
  pid_t child = -1;
  children >> child;
  return child;
}

class SyncOrder : public Publishing {};

// Every segment's file reaches the disk before its name does, and the name
// before the program goes on: fsync of the file, then its link (or rename),
// then fsync of the folder.
TEST_P(SyncOrder, FileSyncedThenNamedThenFolderSynced) {
  TempDir traces;
  Process strace({"strace", "-f", "-ff", "-qq", "-s", "256", "-e", "signal=none", "-e",
                  "trace=openat,close,fsync,fdatasync,linkat,renameat,renameat2", "-o",
                  (traces.path() / "trace").string(), brenloBinary(), fileUri(wav()), "1"},
                 folder_);
  bool recorded = waitForAllSegments(strace);
  if (!recorded && strace.err().find("Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here: " << strace.err();
  }
  ASSERT_TRUE(recorded) << strace.out() << strace.err();
  pid_t brenlo = childOf(strace.pid());
  ASSERT_LT(0, brenlo);
  kill(brenlo, SIGTERM);
  ASSERT_TRUE(strace.waitExit(seconds(30)));

  std::map<std::string, Publication> seen;
  for (const auto& log : fs::directory_iterator(traces.path())) {
    for (const auto& [segment, publication] : publications(readText(log.path()))) {
      seen[segment] = publication;
    }
  }
  for (const fs::path& file : segmentFiles(folder_)) {
    const std::string name = file.filename();
    ASSERT_EQ(1u, seen.count(name)) << name << " was never named in the trace";
    EXPECT_TRUE(seen[name].fileSyncedBefore) << name << ": not synced before it was named";
    EXPECT_TRUE(seen[name].folderSyncedAfter) << name << ": folder not synced after it was named";
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, SyncOrder,
                         ::testing::Values(Folder{"temp_folder", std::nullopt},
                                           Folder{"vfat", FuseMount::Kind::vfat},
                                           Folder{"exfat", FuseMount::Kind::exfat}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
