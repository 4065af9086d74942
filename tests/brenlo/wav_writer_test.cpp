// Writing a block of PCM as a canonical WAV file.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>

#include "StreamRecorderTestPeer.h"
#include "TestSupport.h"

using Peer = StreamRecorderTestPeer;
using namespace testsupport;

namespace {

// Builds the 44 header bytes by hand, low byte first. The RIFF size leaves out the first 8 bytes
// of the file: for 2304 bytes of audio it is 2340, while the data size stays 2304.
std::vector<unsigned char> expectedHeader(uint32_t length) {
  auto le = [](uint32_t v, int width) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < width; ++i) bytes.push_back((v >> (8 * i)) & 0xFF);
    return bytes;
  };
  std::vector<unsigned char> header;
  auto put = [&header](const std::vector<unsigned char>& part) {
    header.insert(header.end(), part.begin(), part.end());
  };
  auto text = [](const char* s) { return std::vector<unsigned char>(s, s + 4); };
  put(text("RIFF"));
  put(le(length + 36, 4));
  put(text("WAVE"));
  put(text("fmt "));
  // The fmt chunk: 16 bytes long, PCM, one channel, 0xAC44 = 44100 samples a second, 0x15888 =
  // 88200 bytes a second, 2 bytes a frame, 16 bits a sample.
  put({16, 0, 0, 0, 1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 0x01, 0, 2, 0, 16, 0});
  put(text("data"));
  put(le(length, 4));
  return header;
}

class WavWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    OutputCapture quiet;
    recorder_ = Peer::sized(1);
  }

  int save(unsigned char* data, int length) {
    OutputCapture capture;
    int result = Peer::saveWav(*recorder_, data, length);
    capture.stop();
    out_ = capture.out();
    return result;
  }

  TempDir dir_;
  WorkingDir cwd_{dir_.path()};
  Peer::Recorder recorder_;
  std::string out_;
};

class WavLength : public WavWriter, public ::testing::WithParamInterface<int> {};

TEST_P(WavLength, HeaderThenTheBlockUnchanged) {
  const int length = GetParam();
  // One sample more than half the length covers odd lengths too: 2305 takes 1153 samples, 2306
  // bytes, which the resize cuts to 2305.
  std::vector<unsigned char> block = toBytes(testSamples(length / 2 + 1, length));
  block.resize(length);
  // The name is the second of the save, which may change during the call, so it is held between
  // two clock readings.
  std::time_t before = std::time(nullptr);
  EXPECT_EQ(0, save(block.data(), length));
  std::time_t after = std::time(nullptr);
  EXPECT_EQ("saveWav:" + std::to_string(length) + "\n", out_);

  auto files = segmentFiles(dir_.path(), ".wav");
  ASSERT_EQ(1u, files.size());
  long long named = std::stoll(files[0].stem().string());
  EXPECT_GE(named, before);
  EXPECT_LE(named, after);
  std::vector<unsigned char> expected = expectedHeader(length);
  expected.insert(expected.end(), block.begin(), block.end());
  EXPECT_EQ(expected, readFile(files[0]));
}

INSTANTIATE_TEST_SUITE_P(Lengths, WavLength, ::testing::Values(0, 2304, 2305, 1),
                         [](const auto& info) { return std::to_string(info.param) + "bytes"; });

TEST_F(WavWriter, ExistingFileOfTheSameNameIsLeftUntouched) {
  std::time_t now = std::time(nullptr);
  const std::string longer(5000, 'x');
  // The clock may move on before the save runs, so the names of the next 30 seconds are taken too.
  for (std::time_t t = now - 1; t <= now + 30; ++t) writeFile(std::to_string(t) + ".wav", longer);
  std::vector<unsigned char> block = toBytes(testSamples(100, 21));
  save(block.data(), static_cast<int>(block.size()));

  int written = 0;
  for (const auto& file : segmentFiles(dir_.path(), ".wav")) {
    // The planted names are digits only, so a stem with -1 is the file this save made.
    if (file.stem().string().find("-1") != std::string::npos) {
      ++written;
      EXPECT_EQ(44 + block.size(), fs::file_size(file));
    } else {
      EXPECT_EQ(longer, readText(file));
    }
  }
  EXPECT_EQ(1, written);
}

// Lengths outside 0 .. 2^31 - 37 write nothing and never touch the block.
TEST_F(WavWriter, LengthOutOfRangeWritesNothing) {
  // INT_MAX - 35 is the first length too large: with the header's 36 it makes 2^31. A refusal
  // returns 0 as a success does, so only the empty folder shows that nothing was written.
  for (int length : {-1, INT_MIN, INT_MAX - 35, INT_MAX}) {
    EXPECT_EQ(0, save(nullptr, length));
    EXPECT_EQ("saveWav:" + std::to_string(length) + "\n", out_);
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
