// A segment's file: invisible under a segment's name until it is published
// whole, published under the first free name, discarded without a trace; on
// file systems with hard links and on those without (FAT, exFAT).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "FuseMount.h"
#include "SegmentFile.h"
#include "SegmentFileTestPeer.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

using Naming = SegmentFile::Naming;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// How the file is made, and the file system it is made on: the test's temp
// folder, or a FUSE mount that has neither hard links nor O_TMPFILE.
struct Place {
  const char* name;
  Naming naming;
  std::optional<FuseMount::Kind> linkless;
};

void PrintTo(const Place& c, std::ostream* os) {
  *os << c.name;
}

class SegmentFileTest : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    if (GetParam().linkless) {
      std::string skip;
      ASSERT_TRUE(mountLinkless(*GetParam().linkless, mount_, skip));
      if (!skip.empty()) GTEST_SKIP() << skip;
    }
    folder_ = mount_ ? mount_->path() : dir_.path();
    cwd_ = std::make_unique<WorkingDir>(folder_);
  }

  // Whether the file is written under a hidden name rather than none.
  bool hidden() const { return GetParam().naming != Naming::unnamedIfPossible || mount_; }

  TempDir dir_;
  std::unique_ptr<FuseMount> mount_;
  fs::path folder_;
  std::unique_ptr<WorkingDir> cwd_;  // left before the mount goes
  const std::time_t second_ = 1767152400;
};

// While it is written, nothing in the folder looks like a segment: no name
// at all, or a hidden one that ends in ".part".
TEST_P(SegmentFileTest, IsNoSegmentUntilPublished) {
  SegmentFile file(GetParam().naming);
  ASSERT_NE(nullptr, file.stream());
  ASSERT_EQ(5u, std::fwrite("whole", 1, 5, file.stream()));
  std::fflush(file.stream());
  std::vector<std::string> during = entries(folder_);
  if (hidden()) {
    ASSERT_EQ(1u, during.size());
    EXPECT_EQ(0u, during[0].rfind(".brenlo-" + std::to_string(getpid()) + "-", 0)) << during[0];
    EXPECT_EQ(".part", fs::path(during[0]).extension());
  } else {
    EXPECT_TRUE(during.empty()) << during[0];
  }

  EXPECT_EQ("1767152400.flac", file.publish(second_, ".flac"));
  EXPECT_EQ(std::vector<std::string>{"1767152400.flac"}, entries(folder_));
  EXPECT_EQ("whole", readText(folder_ / "1767152400.flac"));
}

// The first free one of T, T-1, T-2, ...; what is there stays as it was.
TEST_P(SegmentFileTest, TakesTheFirstFreeNameAndReplacesNothing) {
  writeFile("1767152400.flac", "first");
  writeFile("1767152400-1.flac", "second");
  SegmentFile file(GetParam().naming);
  std::fputs("third", file.stream());
  EXPECT_EQ("1767152400-2.flac", file.publish(second_, ".flac"));
  EXPECT_EQ("first", readText("1767152400.flac"));
  EXPECT_EQ("second", readText("1767152400-1.flac"));
  EXPECT_EQ("third", readText("1767152400-2.flac"));
  EXPECT_EQ(3u, entries(folder_).size());
}

// A file that is never published leaves nothing behind.
TEST_P(SegmentFileTest, UnpublishedLeavesNothing) {
  {
    SegmentFile file(GetParam().naming);
    ASSERT_NE(nullptr, file.stream());
    std::fputs("abandoned", file.stream());
  }
  EXPECT_TRUE(entries(folder_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Places, SegmentFileTest,
    ::testing::Values(Place{"unnamed", Naming::unnamedIfPossible, std::nullopt},
                      Place{"hidden", Naming::hidden, std::nullopt},
                      Place{"hidden_renamed", Naming::hiddenRenamed, std::nullopt},
                      Place{"vfat", Naming::unnamedIfPossible, FuseMount::Kind::vfat},
                      Place{"exfat", Naming::unnamedIfPossible, FuseMount::Kind::exfat}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether a thread of this process waits for a flock: a "->" line of
// /proc/locks.
bool waitsForAFlock() {
  std::istringstream locks(readText("/proc/locks"));
  const std::string pid = " " + std::to_string(getpid()) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(pid) != std::string::npos) {
      return true;
    }
  }
  return false;
}

class LinklessFolder : public SegmentFileTest {};

// Where nothing renames without replacing, a name is taken under a lock of
// the folder, and only if it is still free then: a name that another writer
// (another brenlo) gave a file while holding the lock stays theirs.
TEST_P(LinklessFolder, NamesOnlyWhatIsStillFreeUnderTheFolderLock) {
  int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_LE(0, folder);
  ASSERT_EQ(0, flock(folder, LOCK_EX));
  SegmentFile file(GetParam().naming);
  std::fputs("ours", file.stream());
  std::string published;
  std::thread publisher([&] { published = file.publish(second_, ".flac"); });
  bool waited = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(waited = waitsForAFlock()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writeFile("1767152400.flac", "theirs");
  flock(folder, LOCK_UN);
  publisher.join();
  close(folder);
  ASSERT_TRUE(waited) << "publishing took no lock of the folder";
  EXPECT_EQ("1767152400-1.flac", published);
  EXPECT_EQ("theirs", readText("1767152400.flac"));
  EXPECT_EQ("ours", readText("1767152400-1.flac"));
}

INSTANTIATE_TEST_SUITE_P(
    Places, LinklessFolder,
    ::testing::Values(Place{"vfat", Naming::unnamedIfPossible, FuseMount::Kind::vfat},
                      Place{"exfat", Naming::unnamedIfPossible, FuseMount::Kind::exfat}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder that was removed: publishing fails and nothing comes back. On
// ext4 the file cannot even be made; tmpfs and overlayfs still give an
// unnamed one, which can never be named.
TEST(SegmentFile, InAFolderThatIsGoneFails) {
  TempDir gone;
  WorkingDir cwd(gone.path());
  fs::remove(gone.path());
  SegmentFile file;
  int unnamed = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  EXPECT_EQ(unnamed >= 0, file.stream() != nullptr);
  if (unnamed >= 0) close(unnamed);
  if (file.stream() != nullptr) std::fputs("lost", file.stream());
  EXPECT_EQ("", file.publish(1767152400, ".flac"));
  EXPECT_FALSE(fs::exists(gone.path()));
}

// A folder whose sync fails `failures` times in a row (EIO, as a disk
// that cannot flush gives), then works; counts every call.
struct RefusingFolder {
  static inline int failures = 0;
  static inline int calls = 0;
  static int sync(int fd) {
    ++calls;
    if (failures == 0) return fsync(fd);
    if (failures > 0) --failures;
    errno = EIO;
    return -1;
  }
};

struct SyncFailures {
  const char* name;
  int failures;       // -1: every try
  int calls;          // tries made by the first publish
  int reportedError;  // folderSyncError() after it
};

void PrintTo(const SyncFailures& c, std::ostream* os) {
  *os << c.name;
}

class FolderSyncFails : public ::testing::TestWithParam<SyncFailures> {
 protected:
  TempDir dir_;
  WorkingDir cwd_{dir_.path()};
};

// The file is synced and named before the folder's sync: a folder that
// will not sync keeps the segment (removing it would lose it for certain),
// tries again a few times, says why when every try failed, and the next
// segment's publication syncs the folder again.
TEST_P(FolderSyncFails, KeepsTheSegment) {
  RefusingFolder::failures = GetParam().failures;
  RefusingFolder::calls = 0;
  SegmentFileTestPeer::FolderSync refusing(RefusingFolder::sync);
  SegmentFile file;
  std::fputs("kept", file.stream());
  EXPECT_EQ("1767152400.flac", file.publish(1767152400, ".flac"));
  EXPECT_EQ(GetParam().calls, RefusingFolder::calls);
  EXPECT_EQ(GetParam().reportedError, file.folderSyncError());
  EXPECT_EQ(0, file.error());
  EXPECT_EQ("kept", readText(dir_.path() / "1767152400.flac"));

  RefusingFolder::failures = 0;
  RefusingFolder::calls = 0;
  SegmentFile next;
  std::fputs("next", next.stream());
  EXPECT_EQ("1767152401.flac", next.publish(1767152401, ".flac"));
  EXPECT_EQ(1, RefusingFolder::calls);
  EXPECT_EQ(0, next.folderSyncError());
  EXPECT_EQ((std::vector<std::string>{"1767152400.flac", "1767152401.flac"}), entries(dir_.path()));
}

INSTANTIATE_TEST_SUITE_P(Failures, FolderSyncFails,
                         ::testing::Values(SyncFailures{"once", 1, 2, 0},
                                           SyncFailures{"twice", 2, 3, 0},
                                           SyncFailures{"every_try", -1, 3, EIO}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
