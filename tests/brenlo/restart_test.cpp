// A restart on a live Icecast mount (SIGTERM, then brenlo again on the same
// URI in the same folder): the stop writes the audio received so far as its
// tail, and the new process's first connection gets the server's burst, the
// last seconds the stopped one recorded; they are not recorded twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "IcecastServer.h"
#include "Stretches.h"
#include "TestSupport.h"
#include "TimecodedSource.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

constexpr size_t kProbe = kStretchProbe;
constexpr size_t kSkip = kStretchSkip;

std::vector<int16_t> joined(const std::vector<fs::path>& files) {
  std::vector<int16_t> all;
  for (const fs::path& file : files) {
    FlacContents contents = decodeFlac(file);
    all.insert(all.end(), contents.samples.begin(), contents.samples.end());
  }
  return all;
}

TEST(Restart, TheNewConnectionsBurstIsNotRecordedTwice) {
  IcecastServer server;
  TempDir inputs;
  TempDir out;
  TimecodedSource source(server, "/live.mp3", inputs.path(), 60);
  ASSERT_TRUE(source.ready());
  source.start();
  const std::vector<std::string> args = {brenloBinary(), server.url("/live.mp3"), "2"};

  Process first(args, out.path());
  ASSERT_TRUE(waitForSegments(first, 2, seconds(30)));
  // A second more of the station, so that the segment being filled holds it.
  const size_t sent = source.sent().size();
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (source.sent().size() < sent + 40 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  first.stop();
  ASSERT_EQ(-SIGTERM, first.status()) << first.err();
  ASSERT_EQ(1u, tails(first)) << first.out();
  std::vector<fs::path> before = segmentFiles(out.path());

  Process second(args, out.path());
  ASSERT_TRUE(waitForSegments(second, 1, seconds(30))) << second.out() << second.err();
  second.stop();
  std::set<fs::path> old(before.begin(), before.end());
  std::vector<fs::path> after;
  for (const fs::path& file : segmentFiles(out.path())) {
    if (old.count(file) == 0) after.push_back(file);
  }
  ASSERT_FALSE(after.empty());

  // Where the first process's audio ends in the source, and where the second
  // one's begins: after it, not before.
  const std::vector<int16_t> firstAudio = joined(before);
  const std::vector<int16_t> secondAudio = joined(after);
  ASSERT_GT(firstAudio.size(), kSkip + kProbe);
  long firstAt = locateProbe(firstAudio, firstAudio.size() - kProbe, source.reference());
  long secondAt = locateProbe(secondAudio, kSkip, source.reference());
  ASSERT_LE(0, firstAt) << "the first recording's end is not the source's audio";
  ASSERT_LE(0, secondAt) << "the second recording's start is not the source's audio";
  const long firstEnd = firstAt + static_cast<long>(kProbe);
  EXPECT_LE(firstEnd, secondAt - static_cast<long>(kSkip))
      << "the second process recorded again " << (firstEnd - (secondAt - long(kSkip))) / 44.1
      << " ms of the first one's audio";
}

}  // namespace
