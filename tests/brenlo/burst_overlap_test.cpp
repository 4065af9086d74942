// BurstOverlap: what a connection repeats of the end of the last one is
// dropped, whatever blocks the bytes come in; anything else passes whole and
// in order.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "BurstOverlap.h"

namespace {

std::string randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// What goes on to the decoder of `bytes` sent in blocks of `block`.
std::string passed(BurstOverlap& overlap, const std::string& bytes, size_t block) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += block) {
    std::string part = bytes.substr(at, block);
    BurstOverlap::Outcome outcome =
        overlap.take(reinterpret_cast<const uint8_t*>(part.data()), part.size());
    if (outcome.action == BurstOverlap::Action::pass) out += part;
    if (outcome.action == BurstOverlap::Action::replace) out += outcome.bytes;
  }
  return out;
}

class Blocks : public ::testing::TestWithParam<size_t> {
 protected:
  // The station's stream; connections deliver parts of it.
  const std::string stream_ = randomBytes(1024 * 1024, 7);
  BurstOverlap overlap_;

  // The first connection has no tail to compare with; the later ones do.
  std::string connect(size_t from, size_t to, bool compare = true) {
    overlap_.nextConnection(compare);
    return passed(overlap_, stream_.substr(from, to - from), GetParam());
  }
};

TEST_P(Blocks, ABurstOfTheLastSecondsIsDroppedAndTheStreamGoesOnWhereItStopped) {
  ASSERT_EQ(stream_.substr(0, 200000), connect(0, 200000));
  EXPECT_EQ(stream_.substr(200000, 150000), connect(135000, 350000));
  EXPECT_EQ(65000u, overlap_.droppedBytes());
  EXPECT_EQ(350000u, overlap_.passedBytes());
}

TEST_P(Blocks, AConnectionWithNewAudioPassesWhole) {
  connect(0, 100000);
  EXPECT_EQ(stream_.substr(150000, 90000), connect(150000, 240000));
  EXPECT_EQ(0u, overlap_.droppedBytes());
}

// Bytes that begin like a stretch of the tail but do not run on to its end
// are no repeat: they pass, in order, once they differ.
TEST_P(Blocks, ABeginningThatMatchesButDoesNotReachTheEndPasses) {
  connect(0, 100000);
  std::string alike = stream_.substr(40000, 30000) + randomBytes(50000, 9);
  overlap_.nextConnection(true);
  EXPECT_EQ(alike, passed(overlap_, alike, GetParam()));
  EXPECT_EQ(0u, overlap_.droppedBytes());
}

// A stalled source's mount sends each new listener the same last seconds:
// all of it is dropped, and a later connection still goes on from the end.
TEST_P(Blocks, TheSameBurstAgainIsDroppedWhole) {
  connect(0, 100000);
  EXPECT_EQ("", connect(60000, 100000));
  EXPECT_EQ(40000u, overlap_.droppedBytes());
  EXPECT_EQ("", connect(70000, 100000));
  EXPECT_EQ(stream_.substr(100000, 20000), connect(80000, 120000));
  EXPECT_EQ(20000u, overlap_.droppedBytes());
}

// Only the last kTailBytes are kept: a repeat of more is not recognised.
TEST_P(Blocks, ARepeatOlderThanTheTailPasses) {
  connect(0, BurstOverlap::kTailBytes + 100000);
  EXPECT_EQ(stream_.substr(90000, 5000), connect(90000, 95000));
  EXPECT_EQ(0u, overlap_.droppedBytes());
}

// A live playlist fetched twice within one of its fragments is the same
// text; its fragments carry sequence numbers of their own.
TEST_P(Blocks, PlaylistsAreNotCompared) {
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n" + std::string(2000, 'x') + "\n";
  overlap_.nextConnection(true);
  passed(overlap_, playlist, GetParam());
  overlap_.nextConnection(true);
  EXPECT_EQ(playlist, passed(overlap_, playlist, GetParam()));
}

// A source that is never connected again (a file) is not compared.
TEST_P(Blocks, NothingIsComparedWithoutReconnects) {
  overlap_.nextConnection(false);
  passed(overlap_, stream_.substr(0, 100000), GetParam());
  EXPECT_EQ(stream_.substr(60000, 40000), connect(60000, 100000));
  EXPECT_EQ(40000u, overlap_.passedBytes());
}

// A server's short answer, sent again to each try, is no repeated audio:
// the next one gets it whole.
TEST_P(Blocks, ShortAnswersAreNotCompared) {
  const std::string answer = "[playlist]\nFile1=http://127.0.0.1:1/live.mp3\nNumberOfEntries=1\n";
  for (int attempt = 0; attempt < 100; ++attempt) {
    overlap_.nextConnection(true);
    ASSERT_EQ(answer, passed(overlap_, answer, GetParam())) << "attempt " << attempt;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Blocks, ::testing::Values(7, 100, 4096, 65536, 1u << 20),
                         [](const auto& info) { return "of_" + std::to_string(info.param); });

}  // namespace
