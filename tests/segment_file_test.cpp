// A segment's file: invisible under a segment's name until it is published
// whole, published under the first free name, discarded without a trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "SegmentFile.h"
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

class SegmentFileTest : public ::testing::TestWithParam<Naming> {
 protected:
  TempDir dir_;
  WorkingDir cwd_{dir_.path()};
  const std::time_t second_ = 1767152400;
};

// While it is written, nothing in the folder looks like a segment: no name
// at all, or a hidden one that ends in ".part".
TEST_P(SegmentFileTest, IsNoSegmentUntilPublished) {
  SegmentFile file(GetParam());
  ASSERT_NE(nullptr, file.stream());
  ASSERT_EQ(5u, std::fwrite("whole", 1, 5, file.stream()));
  std::fflush(file.stream());
  std::vector<std::string> during = entries(dir_.path());
  if (GetParam() == Naming::hidden) {
    ASSERT_EQ(1u, during.size());
    EXPECT_EQ(0u, during[0].rfind(".brenlo-" + std::to_string(getpid()) + "-", 0)) << during[0];
    EXPECT_EQ(".part", fs::path(during[0]).extension());
  } else {
    EXPECT_TRUE(during.empty()) << during[0];
  }

  EXPECT_EQ("1767152400.flac", file.publish(second_, ".flac"));
  EXPECT_EQ(std::vector<std::string>{"1767152400.flac"}, entries(dir_.path()));
  EXPECT_EQ("whole", readText(dir_.path() / "1767152400.flac"));
}

// The first free one of T, T-1, T-2, ...; what is there stays as it was.
TEST_P(SegmentFileTest, TakesTheFirstFreeNameAndReplacesNothing) {
  writeFile("1767152400.flac", "first");
  writeFile("1767152400-1.flac", "second");
  SegmentFile file(GetParam());
  std::fputs("third", file.stream());
  EXPECT_EQ("1767152400-2.flac", file.publish(second_, ".flac"));
  EXPECT_EQ("first", readText("1767152400.flac"));
  EXPECT_EQ("second", readText("1767152400-1.flac"));
  EXPECT_EQ("third", readText("1767152400-2.flac"));
  EXPECT_EQ(3u, entries(dir_.path()).size());
}

// A file that is never published leaves nothing behind.
TEST_P(SegmentFileTest, UnpublishedLeavesNothing) {
  {
    SegmentFile file(GetParam());
    ASSERT_NE(nullptr, file.stream());
    std::fputs("abandoned", file.stream());
  }
  EXPECT_TRUE(entries(dir_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Namings, SegmentFileTest,
                         ::testing::Values(Naming::unnamedIfPossible, Naming::hidden),
                         [](const auto& info) {
                           return std::string(info.param == Naming::hidden ? "hidden" : "unnamed");
                         });

// A folder that cannot be written: no file, and publishing fails.
TEST(SegmentFile, InAFolderThatIsGoneFails) {
  TempDir gone;
  WorkingDir cwd(gone.path());
  fs::remove(gone.path());
  SegmentFile file;
  EXPECT_EQ(nullptr, file.stream());
  EXPECT_EQ("", file.publish(1767152400, ".flac"));
}

}  // namespace
