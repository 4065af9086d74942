// BurstOverlap: what a connection repeats of the end of the last one is
// dropped, whatever blocks the bytes come in, and an Ogg stream's header
// pages, which begin every connection, always pass; anything else passes
// whole and in order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// ---- Ogg: each connection begins with the stream's header pages ----------

// An Ogg page of `body` (at most 255 * 255 bytes) with the given granule
// position; the CRC is left 0, which nothing here checks.
std::string oggPage(const std::string& body, uint64_t granule, bool firstOfStream,
                    uint32_t sequence) {
  std::string page = "OggS";
  page += '\0';
  page += static_cast<char>(firstOfStream ? 0x02 : 0x00);
  for (int i = 0; i < 8; ++i) page += static_cast<char>((granule >> (8 * i)) & 0xFF);
  page += std::string("\x01\x02\x03\x04", 4);  // serial number
  for (int i = 0; i < 4; ++i) page += static_cast<char>((sequence >> (8 * i)) & 0xFF);
  page += std::string(4, '\0');  // CRC
  std::string lacing(body.size() / 255, static_cast<char>(255));
  lacing += static_cast<char>(body.size() % 255);
  page += static_cast<char>(lacing.size());
  return page + lacing + body;
}

class OggBlocks : public Blocks {
 protected:
  // Header pages as a Vorbis stream has them: the identification header on
  // the first-of-stream page, then the comment and the setup header, which
  // runs on over a page with no packet end (granule position -1).
  const std::string headers_ = oggPage(randomBytes(30, 1), 0, true, 0) +
                               oggPage(randomBytes(4000, 2), ~uint64_t(0), false, 1) +
                               oggPage(randomBytes(900, 3), 0, false, 2);
  // Audio pages, each its own bytes, with rising granule positions.
  std::vector<std::string> pages_ = audioPages(120);

  static std::vector<std::string> audioPages(uint32_t count) {
    std::vector<std::string> pages;
    for (uint32_t i = 0; i < count; ++i) {
      pages.push_back(oggPage(randomBytes(4000 + 37 * i, 100 + i), 4096 * (i + 1), false, 3 + i));
    }
    return pages;
  }
  std::string audio(size_t from, size_t to) const {
    std::string bytes;
    for (size_t i = from; i < to; ++i) bytes += pages_[i];
    return bytes;
  }
  std::string connectOgg(size_t from, size_t to) {
    overlap_.nextConnection(true);
    return passed(overlap_, headers_ + audio(from, to), GetParam());
  }
};

// Icecast sends a new listener the headers, then its burst from a page
// boundary: the headers pass, the pages already recorded do not.
TEST_P(OggBlocks, TheBurstAfterTheHeadersIsDroppedAndTheHeadersPass) {
  ASSERT_EQ(headers_ + audio(0, 60), connectOgg(0, 60));
  EXPECT_EQ(headers_ + audio(60, 100), connectOgg(45, 100));
  EXPECT_EQ(audio(45, 60).size(), overlap_.droppedBytes());
}

TEST_P(OggBlocks, NewAudioAfterTheHeadersPassesWhole) {
  connectOgg(0, 40);
  EXPECT_EQ(headers_ + audio(70, 100), connectOgg(70, 100));
  EXPECT_EQ(0u, overlap_.droppedBytes());
}

// A connection that joins an Ogg stream between pages has no headers of
// its own: its first bytes are compared as they are.
TEST_P(OggBlocks, AStreamJoinedBetweenPagesIsComparedFromItsFirstByte) {
  connectOgg(0, 50);
  overlap_.nextConnection(true);
  EXPECT_EQ(audio(50, 80), passed(overlap_, audio(30, 80), GetParam()));
}

// Pages without audio that never end are given up on, and pass whole.
TEST_P(OggBlocks, EndlessHeaderPagesPassWhole) {
  connectOgg(0, 50);
  std::string headersOnly;
  for (uint32_t i = 0; headersOnly.size() <= BurstOverlap::kLongestOggHeaders; ++i) {
    headersOnly += oggPage(randomBytes(5000, 500 + i), 0, i == 0, i);
  }
  headersOnly += audio(40, 60);
  overlap_.nextConnection(true);
  EXPECT_EQ(headersOnly, passed(overlap_, headersOnly, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, OggBlocks, ::testing::Values(7, 100, 4096, 65536, 1u << 20),
                         [](const auto& info) { return "of_" + std::to_string(info.param); });

INSTANTIATE_TEST_SUITE_P(Sizes, Blocks, ::testing::Values(7, 100, 4096, 65536, 1u << 20),
                         [](const auto& info) { return "of_" + std::to_string(info.param); });

}  // namespace
