// Sizing of the segment buffer, accumulation of PCM and the handoff handler.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>

#include "StreamRecorderTestPeer.h"
#include "TestSupport.h"

using Peer = StreamRecorderTestPeer;
using namespace testsupport;

namespace {

// Drives a recorder through its test peer, with no pipeline behind it, and compares the buffer's
// size, fill level and write position with worked-out values. PCM goes in as blocks; whenever a
// segment is full it becomes a FLAC file, and what is left over starts the next one. The
// accumulation tests decode those files and compare them with the input, so lost, repeated or
// reordered samples show up. The handoff tests enter one step earlier, with a GstBuffer that has
// to be mapped first. Sizes are counted in frames of 1152 16-bit samples, 2304 bytes.
constexpr uint32_t kFrameBytes = 2304;

struct Sizing {
  int seconds;
  uint32_t frames;
  int recordTime;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Sizing.
void PrintTo(const Sizing& c, std::ostream* os) {
  *os << c.seconds << " s";
}

class SegmentSizing : public ::testing::TestWithParam<Sizing> {};

TEST_P(SegmentSizing, BufferIsWholeFramesCoveringTheDuration) {
  const Sizing& c = GetParam();
  OutputCapture capture;
  // The recorder prints its record time while it is being made, so the capture has to be running
  // already.
  Peer::Recorder recorder = Peer::sized(c.seconds);
  capture.stop();

  // One second is 88200 bytes, or 38.3 frames, rounded up to 39 frames and 89856 bytes. 32 s is
  // the case with nothing to round: 2822400 bytes are exactly 1225 frames.
  EXPECT_EQ(c.frames * kFrameBytes, Peer::bufferSize(*recorder));
  EXPECT_EQ(c.recordTime, Peer::recordTime(*recorder));
  EXPECT_EQ("record time: " + std::to_string(c.recordTime) + "\n", capture.out());
  EXPECT_EQ("", capture.err());
  EXPECT_EQ(0u, Peer::nBytes(*recorder));
  EXPECT_EQ(Peer::audioBuffer(*recorder), Peer::position(*recorder));
}

INSTANTIATE_TEST_SUITE_P(Durations, SegmentSizing,
                         ::testing::Values(Sizing{1, 39, 1}, Sizing{10, 383, 10},
                                           Sizing{32, 1225, 32}, Sizing{33, 1264, 33},
                                           Sizing{3600, 137813, 3600},
                                           Sizing{24347, 932034, 24347}),
                         [](const auto& info) { return std::to_string(info.param.seconds) + "s"; });

TEST(SegmentSizing, LargestDurationStaysBelowTwoGibibytes) {
  OutputCapture capture;
  Peer::Recorder recorder = Peer::sized(24347);
  capture.stop();
  // 932034 frames are 2147406336 bytes, 77312 short of 2^31. One second more needs 2147493600
  // bytes, which is past it, hence the limit of 24347.
  EXPECT_LT(uint64_t{Peer::bufferSize(*recorder)}, uint64_t{1} << 31);
}

class RefusedDuration : public ::testing::TestWithParam<int> {};

TEST_P(RefusedDuration, EndsWithStatusOneAndOneLine) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // bare fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int seconds = GetParam();
  // The pattern is anchored at both ends, so any further output on stderr fails the test. The
  // parentheses are escaped because they are literal text.
  EXPECT_EXIT(
      Peer::sized(seconds), ::testing::ExitedWithCode(1),
      "^invalid duration: " + std::to_string(seconds) + " \\(expected 1 to 24347 seconds\\)\n$");
}

INSTANTIATE_TEST_SUITE_P(OutOfRange, RefusedDuration,
                         ::testing::Values(0, -1, 24348, INT_MAX, INT_MIN), [](const auto& info) {
                           std::string name = std::to_string(info.param);
                           // Test names may not contain a minus sign, so -1 becomes minus1.
                           return name[0] == '-' ? "minus" + name.substr(1) : name;
                         });

// ---- accumulation -------------------------------------------------------

class Accumulation : public ::testing::Test {
 protected:
  void SetUp() override {
    OutputCapture quiet;
    // One second keeps the segments small: 89856 bytes, or 44928 samples.
    recorder_ = Peer::sized(1);
  }

  // Hands `block` over with the console captured.
  int add(const std::vector<unsigned char>& block) {
    OutputCapture capture;
    int result = Peer::addToBuffer(*recorder_, block);
    capture.stop();
    // Adds up the stderr of all the calls in a test, so a message from an earlier block is not
    // missed.
    err_ += capture.err();
    return result;
  }

  uint32_t segmentBytes() const { return Peer::bufferSize(*recorder_); }
  // Holds between calls: the write position is the buffer's start plus the fill level, and the
  // level stays below the size because a full segment is written out within the call that fills
  // it.
  void expectInvariant() const {
    EXPECT_EQ(Peer::audioBuffer(*recorder_) + Peer::nBytes(*recorder_), Peer::position(*recorder_));
    EXPECT_LT(Peer::nBytes(*recorder_), Peer::bufferSize(*recorder_));
  }

  TempDir dir_;
  // Built from dir_, so it must be declared after it; destruction then runs in the reverse order,
  // the recorder first.
  WorkingDir cwd_{dir_.path()};
  Peer::Recorder recorder_;
  std::string err_;
};

TEST_F(Accumulation, BlockThatLeavesRoomIsOnlyStored) {
  std::vector<unsigned char> block = toBytes(testSamples(1000, 1));
  EXPECT_EQ(2000, add(block));
  EXPECT_EQ(0, std::memcmp(block.data(), Peer::audioBuffer(*recorder_), block.size()));
  EXPECT_TRUE(segmentFiles(dir_.path()).empty());
  expectInvariant();
}

TEST_F(Accumulation, BlockThatFillsExactlyWritesOneSegmentAndResets) {
  std::vector<int16_t> samples = testSamples(segmentBytes() / 2, 2);
  std::vector<unsigned char> bytes = toBytes(samples);
  std::vector<unsigned char> first(bytes.begin(), bytes.begin() + 5000);
  std::vector<unsigned char> rest(bytes.begin() + 5000, bytes.end());
  EXPECT_EQ(5000, add(first));
  // The remaining 84856 bytes bring the level to exactly 89856, so the segment is written and the
  // returned level is 0, not the full size.
  EXPECT_EQ(0, add(rest));

  auto files = segmentFiles(dir_.path());
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(samples, decodeFlac(files[0]).samples);
  // Covers both calls: a single success report means that the first 5000 bytes started no encode.
  EXPECT_EQ("encoding: succeeded\n   state: FLAC__STREAM_ENCODER_UNINITIALIZED\n", err_);
  // The buffer starts over.
  EXPECT_EQ(0u, Peer::nBytes(*recorder_));
  expectInvariant();
}

TEST_F(Accumulation, EmptyAndNegativeBlocksChangeNothing) {
  std::vector<unsigned char> block = toBytes(testSamples(10, 3));
  add(block);
  EXPECT_EQ(20, add({}));
  unsigned char byte = 0x55;
  OutputCapture capture;
  // A nonzero byte, so that a copy made despite the negative length would show at index 20, the
  // first free position.
  EXPECT_EQ(20, Peer::addToBuffer(*recorder_, &byte, -1));
  EXPECT_EQ(20, Peer::addToBuffer(*recorder_, &byte, INT_MIN));
  capture.stop();
  EXPECT_EQ(20u, Peer::nBytes(*recorder_));
  EXPECT_EQ(0, Peer::audioBuffer(*recorder_)[20]);
  expectInvariant();
}

TEST_F(Accumulation, FrameSizedBlocksFillEverySegmentExactly) {
  const uint32_t frames = segmentBytes() / kFrameBytes;  // 39 for one second
  // 118 frames: three segments of 39, and one frame that stays in the buffer.
  std::vector<int16_t> samples = testSamples(3 * frames * 1152 + 1152, 4);
  std::vector<unsigned char> bytes = toBytes(samples);
  for (size_t offset = 0; offset < bytes.size(); offset += kFrameBytes) {
    std::vector<unsigned char> frame(bytes.begin() + offset, bytes.begin() + offset + kFrameBytes);
    int filled = add(frame);
    size_t blocks = offset / kFrameBytes + 1;
    // The level grows by 2304 a block and returns to 0 at blocks 39, 78 and 117; block 118 leaves
    // 2304.
    EXPECT_EQ(blocks % frames == 0 ? 0 : (blocks % frames) * kFrameBytes, uint32_t(filled));
  }
  auto files = segmentFiles(dir_.path());
  ASSERT_EQ(3u, files.size());
  for (const auto& file : files) EXPECT_EQ(frames * 1152, decodeFlac(file).totalSamples);
  std::vector<int16_t> joined = joinedSegments(dir_.path());
  EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.end() - 1152), joined);
  EXPECT_EQ(kFrameBytes, Peer::nBytes(*recorder_));
}

TEST_F(Accumulation, BlockSpanningSeveralSegmentsCarriesItsRemainder) {
  const uint32_t size = segmentBytes();
  // 180712 bytes in a single call: two segments of 89856 and a remainder of 1000.
  std::vector<int16_t> samples = testSamples((2 * size + 1000) / 2, 5);
  EXPECT_EQ(1000, add(toBytes(samples)));
  auto files = segmentFiles(dir_.path());
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.begin() + 2 * size / 2),
            joinedSegments(dir_.path()));
  // The carried remainder sits at the start of the next segment.
  EXPECT_EQ(0,
            std::memcmp(toBytes(samples).data() + 2 * size, Peer::audioBuffer(*recorder_), 1000));
  expectInvariant();
}

// Random block sizes from 0 to three segments: every byte lands once, in order,
// and every file holds exactly one segment, even when many finish in one second.
TEST_F(Accumulation, RandomBlocksJoinIntoTheInputStream) {
  const uint32_t size = segmentBytes();
  std::mt19937 generator(20261231);
  std::uniform_int_distribution<uint32_t> blockSize(0, 3 * size);
  // Twelve segments and 777 samples more, so 1554 bytes must be left in the buffer at the end.
  std::vector<unsigned char> stream = toBytes(testSamples(12 * size / 2 + 777, 6));
  size_t offset = 0;
  while (offset < stream.size()) {
    // The last block is cut to what the stream still has.
    size_t length = std::min<size_t>(blockSize(generator), stream.size() - offset);
    std::vector<unsigned char> block(stream.begin() + offset, stream.begin() + offset + length);
    add(block);
    offset += length;
    expectInvariant();
  }
  auto files = segmentFiles(dir_.path());
  ASSERT_EQ(12u, files.size());
  for (const auto& file : files) {
    FlacContents contents = decodeFlac(file);
    EXPECT_TRUE(contents.decoded) << file;
    EXPECT_EQ(size / 2, contents.samples.size()) << file;
  }
  std::vector<unsigned char> joined = toBytes(joinedSegments(dir_.path()));
  // Compares only as many bytes as the files hold; the length check that follows rules out a short
  // result.
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), stream.begin()));
  EXPECT_EQ(12u * size, joined.size());
  EXPECT_EQ(stream.size() - joined.size(), Peer::nBytes(*recorder_));
}

// ---- handoff ------------------------------------------------------------

// An allocator whose memory refuses every map, as memory from a device that
// went away would.
struct UnmappableAllocator {
  // GObject casts between the type and its parent rely on the parent struct being the first
  // member, here and in the class struct.
  GstAllocator parent;
};
struct UnmappableAllocatorClass {
  GstAllocatorClass parent_class;
};
// Generates unmappable_allocator_get_type and refers to the class_init and init functions below by
// name, so their prefix has to match.
G_DEFINE_TYPE(UnmappableAllocator, unmappable_allocator, GST_TYPE_ALLOCATOR)

gpointer refuseMap(GstMemory*, gsize, GstMapFlags) {
  // A null result from mem_map is how an allocator tells GStreamer that the map failed.
  return nullptr;
}
void noUnmap(GstMemory*) {}
void freeMemory(GstAllocator*, GstMemory* memory) {
  // Pairs with the g_new0 in unmappableBuffer; it runs when the last reference to the memory is
  // dropped.
  g_free(memory);
}

void unmappable_allocator_class_init(UnmappableAllocatorClass* klass) {
  GST_ALLOCATOR_CLASS(klass)->free = freeMemory;
}

void unmappable_allocator_init(UnmappableAllocator* allocator) {
  GstAllocator* base = GST_ALLOCATOR(allocator);
  base->mem_type = "unmappable";
  base->mem_map = refuseMap;
  base->mem_unmap = noUnmap;
  // Marks the allocator as one with its own way of allocating: its memory is built by hand below,
  // and the class sets no alloc function.
  GST_OBJECT_FLAG_SET(allocator, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

GstBuffer* unmappableBuffer(gsize size) {
  GstAllocator* allocator = GST_ALLOCATOR(g_object_new(unmappable_allocator_get_type(), nullptr));
  GstMemory* memory = g_new0(GstMemory, 1);
  gst_memory_init(memory, GstMemoryFlags(0), allocator, nullptr, size, 0, 0, size);
  gst_object_unref(allocator);  // the memory holds its own reference
  GstBuffer* buffer = gst_buffer_new();
  // The buffer takes over the memory, so the caller has just the returned buffer to unref.
  gst_buffer_append_memory(buffer, memory);
  return buffer;
}

class Handoff : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before any buffer is made; calling it again for each test is harmless.
    gst_init(nullptr, nullptr);
    OutputCapture quiet;
    recorder_ = Peer::sized(1);
  }
  Peer::Recorder recorder_;
};

TEST_F(Handoff, MappedBufferIsAppended) {
  std::vector<unsigned char> bytes = toBytes(testSamples(300, 7));
  // Makes a copy, so bytes stays independent of the buffer and can serve as the expected value.
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  OutputCapture capture;
  EXPECT_EQ(0, Peer::handoff(*recorder_, buffer));
  capture.stop();
  EXPECT_EQ("", capture.out());
  EXPECT_EQ(600u, Peer::nBytes(*recorder_));
  EXPECT_EQ(0, std::memcmp(bytes.data(), Peer::audioBuffer(*recorder_), bytes.size()));
  gst_buffer_unref(buffer);
}

TEST_F(Handoff, UnmappableBufferIsReportedAndSkipped) {
  std::vector<unsigned char> first = toBytes(testSamples(50, 8));
  Peer::addToBuffer(*recorder_, first);
  // As large as the block before it, so counting it by mistake would give 200 bytes instead of
  // 100.
  GstBuffer* buffer = unmappableBuffer(first.size());

  OutputCapture capture;
  EXPECT_EQ(0, Peer::handoff(*recorder_, buffer));
  capture.stop();
  EXPECT_EQ("ERROR: MAPPING IS NOT VALID\n", capture.out());
  EXPECT_EQ(100u, Peer::nBytes(*recorder_));
  gst_buffer_unref(buffer);

  // The next block is handled normally.
  GstBuffer* next = gst_buffer_new_memdup(first.data(), first.size());
  Peer::handoff(*recorder_, next);
  gst_buffer_unref(next);
  EXPECT_EQ(200u, Peer::nBytes(*recorder_));
}

}  // namespace
