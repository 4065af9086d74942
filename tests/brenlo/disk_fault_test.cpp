// Disk faults under the segment writer: a full disk, a disk that fills in
// the middle of a segment, and a read-only folder, on a small tmpfs the test
// mounts (root only), in process and through the program. A segment the
// folder refuses is held in memory and written, in order, once the folder
// takes it again; the reason is said once; the bound drops the oldest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "LocalHttpServer.h"
#include "StreamRecorderTestPeer.h"
#include "TestSupport.h"
#include "Timeline.h"

using Peer = StreamRecorderTestPeer;
using namespace testsupport;
using std::chrono::seconds;

namespace {

constexpr size_t kDiskBytes = 1024 * 1024;
const char kCannotCreate[] =
    "ERROR: initializing encoder: FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR\n";

// The line that says writing fails: what failed, in which folder, and the
// system's reason.
std::string holdLine(const char* failed, const fs::path& folder, const char* reason) {
  return std::string("writing segments fails: ") + failed + " a file in " +
         fs::canonical(folder).string() + ": " + reason +
         "; they are held in memory (up to 512.0 MiB) and written once the folder takes them\n";
}
std::string fullDiskLines(const fs::path& folder) {
  return kSegmentFailed + holdLine("cannot write", folder, "No space left on device");
}
std::string worksAgain(size_t written, const char* seconds, const std::string& lost,
                       size_t reasonHeld) {
  auto segments = [](size_t n) { return std::to_string(n) + (n == 1 ? " segment" : " segments"); };
  return "writing segments works again: " + segments(written) + " held (" + seconds + ") written" +
         lost + "; the last reason held for " + segments(reasonHeld) + "\n";
}

uint64_t freeBytes(const fs::path& dir) {
  struct statvfs info {};
  if (statvfs(dir.c_str(), &info) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

// Fills the file system of `file` to the last byte, then gives back `leave`
// bytes (whole pages, as tmpfs counts them).
bool fill(const fs::path& file, off_t leave) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string block(64 * 1024, '\x5a');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  bool full = errno == ENOSPC;
  off_t size = lseek(fd, 0, SEEK_END);
  if (leave > 0 && ftruncate(fd, size - leave) != 0) full = false;
  close(fd);
  return full;
}

std::set<fs::path> flacFiles(const fs::path& dir) {
  auto files = segmentFiles(dir);
  return std::set<fs::path>(files.begin(), files.end());
}

// What a reader of the folder would find in each file, for failure messages.
std::string describe(const std::set<fs::path>& files) {
  std::ostringstream text;
  for (const auto& file : files) {
    FlacContents contents = decodeFlac(file);
    text << file.filename().string() << ": " << fs::file_size(file) << " bytes, "
         << (contents.decoded ? "decodes" : "does not decode") << ", STREAMINFO says "
         << contents.totalSamples << " samples, " << contents.samples.size()
         << " samples decoded\n";
  }
  return text.str();
}

class DiskFault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    isolateMounts();
    std::string options = "size=" + std::to_string(kDiskBytes);
    if (mount("tmpfs", disk_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      int error = errno;
      if (error == EPERM) GTEST_SKIP() << "mount(2) not permitted here: " << std::strerror(error);
      FAIL() << "mounting a tmpfs: " << std::strerror(error);
    }
    mounted_.push_back(disk_.path());
  }

  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
      if (umount2(it->c_str(), 0) != 0) umount2(it->c_str(), MNT_DETACH);
    }
  }

  bool remount(const fs::path& where, unsigned long flags) {
    std::string options = "size=" + std::to_string(kDiskBytes);
    const char* data = (flags & MS_BIND) ? nullptr : options.c_str();
    return mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | flags, data) == 0;
  }

  // `disk_` seen again through a second folder.
  bool bindView() {
    if (!mounted_.empty() && mounted_.back() == view_.path()) return true;
    if (mount(disk_.path().c_str(), view_.path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
    mounted_.push_back(view_.path());
    return true;
  }

  // That view, read-only.
  bool readOnlyView() {
    return bindView() && mount(nullptr, view_.path().c_str(), nullptr,
                               MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }

  fs::path filler() const { return disk_.path() / "filler"; }

 public:
  // The faults of the tables and their ends; public for them.
  bool fillDisk() { return fill(filler(), 0) && freeBytes(disk_.path()) == 0; }
  bool emptyDisk() { return fs::remove(filler()); }
  bool makeReadOnly() { return readOnlyView(); }
  bool makeWritable() { return remount(view_.path(), MS_BIND); }

 protected:
  // The disk, or the view of it that a fault makes read-only.
  fs::path recordingFolder(bool throughView) const {
    return throughView ? view_.path() : disk_.path();
  }

  static Peer::Recorder recorder() {
    OutputCapture quiet;
    return Peer::sized(1);
  }

  struct Printed {
    std::string out;
    std::string err;
  };

  // Hands one segment's samples to the recorder, which encodes them at once.
  static Printed encode(StreamRecorder& r, const std::vector<int16_t>& samples) {
    OutputCapture capture;
    int left = Peer::addToBuffer(r, toBytes(samples));
    capture.stop();
    EXPECT_EQ(0, left);
    return {capture.out(), capture.err()};
  }

  TempDir disk_;
  TempDir view_;
  TempDir inputs_;
  std::vector<fs::path> mounted_;
  std::vector<int16_t> lost_ = testSamples(kOneSecondSegmentSamples, 41);
  std::vector<int16_t> kept_ = testSamples(kOneSecondSegmentSamples, 42);
};

// ---- in process -----------------------------------------------------------

struct SpaceLeft {
  const char* name;
  off_t bytes;
};

void PrintTo(const SpaceLeft& c, std::ostream* os) {
  *os << c.name;
}

class DiskFull : public DiskFault, public ::testing::WithParamInterface<SpaceLeft> {};

// A segment that could not be written, at its start or part-way (noise takes
// about 90 KB, so 16 KiB holds the header and some frames), must not leave a
// file under a segment's name.
TEST_P(DiskFull, LeavesNoFileThatLooksLikeASegment) {
  auto r = recorder();
  WorkingDir cwd(disk_.path());
  ASSERT_TRUE(fill(filler(), GetParam().bytes));
  ASSERT_EQ(static_cast<uint64_t>(GetParam().bytes), freeBytes(disk_.path()));
  Printed failed = encode(*r, lost_);
  EXPECT_EQ("", failed.out);
  EXPECT_EQ(fullDiskLines(disk_.path()), failed.err);
  EXPECT_TRUE(flacFiles(disk_.path()).empty()) << describe(flacFiles(disk_.path()));
  EXPECT_EQ(1u, Peer::hold(*r).held());
}

INSTANTIATE_TEST_SUITE_P(Space, DiskFull,
                         ::testing::Values(SpaceLeft{"none", 0}, SpaceLeft{"16_KiB", 16 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk fills while libFLAC finishes the segment: all its pages but the
// last are free, and that page lies in the last frame (noise: about 8 KB),
// which only finish writes. finish fails, and the segment, whole but for its
// end, must not be published: it is held.
TEST_F(DiskFault, FillingWhileTheSegmentFinishesLeavesNoFile) {
  auto r = recorder();
  uintmax_t size = 0;
  {
    WorkingDir cwd(inputs_.path());
    ASSERT_EQ(kSegmentSucceeded, encode(*r, lost_).err);
    auto files = segmentFiles(inputs_.path());
    ASSERT_EQ(1u, files.size());
    size = fs::file_size(files[0]);
    fs::remove(files[0]);
  }
  const off_t page = sysconf(_SC_PAGESIZE);
  const off_t allButTheLastPage = (static_cast<off_t>(size) + page - 1) / page * page - page;
  WorkingDir cwd(disk_.path());
  ASSERT_TRUE(fill(filler(), allButTheLastPage));
  ASSERT_EQ(static_cast<uint64_t>(allButTheLastPage), freeBytes(disk_.path()));
  Printed failed = encode(*r, lost_);
  EXPECT_EQ("", failed.out);
  EXPECT_EQ("encoding: FAILED\n   state: FLAC__STREAM_ENCODER_CLIENT_ERROR\n" +
                holdLine("cannot write", disk_.path(), "No space left on device"),
            failed.err);
  EXPECT_TRUE(flacFiles(disk_.path()).empty()) << describe(flacFiles(disk_.path()));
}

// A fault of the folder and its end: what the failed segment prints, and
// where the program records.
struct Fault {
  const char* name;
  bool (*fault)(DiskFault& test);
  bool (*restore)(DiskFault& test);
  bool throughView;  // records into a read-only view of the disk instead of the disk
  const char* failedOut;
  std::string (*failedErr)(const fs::path& folder);  // of the recording folder
};

void PrintTo(const Fault& c, std::ostream* os) {
  *os << c.name;
}

const Fault kFullDisk{"full_disk",
                      [](DiskFault& t) { return t.fillDisk(); },
                      [](DiskFault& t) { return t.emptyDisk(); },
                      false,
                      "",
                      fullDiskLines};
// Root's permission override does not apply to a read-only mount.
const Fault kReadOnly{"read_only_folder",
                      [](DiskFault& t) { return t.makeReadOnly(); },
                      [](DiskFault& t) { return t.makeWritable(); },
                      true,
                      "-ERROR-\n",
                      [](const fs::path& folder) {
                        return kCannotCreate + kSegmentFailed +
                               holdLine("cannot create", folder, "Read-only file system");
                      }};

class FaultThenRestore : public DiskFault, public ::testing::WithParamInterface<Fault> {};

// The segment that meets the fault fails, leaves nothing and is held; once
// the folder is usable again the next segment writes it first, then itself.
TEST_P(FaultThenRestore, HoldsThatSegmentAndWritesItBeforeTheNext) {
  auto r = recorder();
  ASSERT_TRUE(GetParam().fault(*this));
  WorkingDir cwd(recordingFolder(GetParam().throughView));
  Printed failed = encode(*r, lost_);
  EXPECT_EQ(GetParam().failedOut, failed.out);
  EXPECT_EQ(GetParam().failedErr(recordingFolder(GetParam().throughView)), failed.err);
  std::set<fs::path> before = flacFiles(disk_.path());
  EXPECT_TRUE(before.empty()) << describe(before);
  ASSERT_TRUE(GetParam().restore(*this));
  Printed written = encode(*r, kept_);
  EXPECT_EQ("", written.out);
  EXPECT_EQ(worksAgain(1, "1.019 s", "", 1) + kSegmentSucceeded, written.err);
  std::vector<fs::path> files = segmentFiles(disk_.path());
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(lost_, decodeFlac(files[0]).samples);
  EXPECT_EQ(kept_, decodeFlac(files[1]).samples);
}

// The disk stays full for three segments: the reason is said once, the
// segments after the first are held without a line each, and once it frees
// all three are written before the next, in order, each once.
TEST_F(DiskFault, FullForSeveralSegmentsSaysItOnceAndWritesThemInOrder) {
  auto r = recorder();
  WorkingDir cwd(disk_.path());
  std::vector<std::vector<int16_t>> segments;
  for (uint32_t seed = 0; seed < 4; ++seed) {
    segments.push_back(testSamples(kOneSecondSegmentSamples, 50 + seed));
  }
  ASSERT_TRUE(fillDisk());
  std::string err;
  for (size_t i = 0; i < 3; ++i) err += encode(*r, segments[i]).err;
  EXPECT_EQ(fullDiskLines(disk_.path()), err);
  EXPECT_EQ(3u, Peer::hold(*r).held());
  EXPECT_TRUE(flacFiles(disk_.path()).empty()) << describe(flacFiles(disk_.path()));
  ASSERT_TRUE(emptyDisk());
  EXPECT_EQ(worksAgain(3, "3.056 s", "", 3) + kSegmentSucceeded, encode(*r, segments[3]).err);
  std::vector<fs::path> files = segmentFiles(disk_.path());
  ASSERT_EQ(4u, files.size()) << describe(flacFiles(disk_.path()));
  for (size_t i = 0; i < 4; ++i) {
    FlacContents contents = decodeFlac(files[i]);
    EXPECT_TRUE(contents.decoded);
    EXPECT_EQ(pcmMd5(contents.samples), contents.md5);
    EXPECT_EQ(segments[i], contents.samples) << files[i];
  }
}

// Held segments beyond the bound: the oldest is dropped, with its line; the
// newest is written once the disk frees, and the loss is said with it.
TEST_F(DiskFault, HeldBeyondTheBoundDropsTheOldest) {
  auto r = recorder();
  WorkingDir cwd(disk_.path());
  std::vector<std::vector<int16_t>> segments;
  for (uint32_t seed = 0; seed < 4; ++seed) {
    segments.push_back(testSamples(kOneSecondSegmentSamples, 60 + seed));
  }
  // Room for one held segment of these, not two.
  const size_t one =
      encodeFlacToMemory(toBytes(segments[0]).data(), static_cast<uint32_t>(2 * segments[0].size()))
          .size();
  ASSERT_LT(0u, one);
  Peer::hold(*r).setBound(one * 3 / 2);
  char bound[32];
  std::snprintf(bound, sizeof bound, "%.1f MiB", double(one * 3 / 2) / (1 << 20));
  ASSERT_TRUE(fillDisk());
  std::string err;
  for (size_t i = 0; i < 3; ++i) err += encode(*r, segments[i]).err;
  const std::string full = kSegmentFailed + "writing segments fails: cannot write a file in " +
                           fs::canonical(disk_.path()).string() +
                           ": No space left on device; they are held in memory (up to " + bound +
                           ") and written once the folder takes them\n";
  EXPECT_EQ(0u, err.find(full)) << err;
  EXPECT_EQ(2u, occurrences(err, std::string("the held segments passed ") + bound +
                                     ": the oldest, 1.019 s (0.1 MiB), is dropped\n"))
      << err;
  EXPECT_EQ(1u, Peer::hold(*r).held());
  ASSERT_TRUE(emptyDisk());
  EXPECT_EQ(worksAgain(1, "1.019 s", ", 2 segments (2.038 s) lost", 3) + kSegmentSucceeded,
            encode(*r, segments[3]).err);
  std::vector<fs::path> files = segmentFiles(disk_.path());
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(segments[2], decodeFlac(files[0]).samples);
  EXPECT_EQ(segments[3], decodeFlac(files[1]).samples);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultThenRestore, ::testing::Values(kFullDisk, kReadOnly),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- through the program ----------------------------------------------------

// The program records a WAV stream that the test feeds over HTTP a segment
// at a time, so the disk can change between two segments.
class DiskFaultProgram : public DiskFault, public ::testing::WithParamInterface<Fault> {
 protected:
  // Four segments of noise and half a second of silence, fed a segment at a
  // time.
  void startRecording(const fs::path& workDir) {
    for (uint32_t seed = 0; seed < 4; ++seed) {
      std::vector<int16_t> segment = testSamples(kOneSecondSegmentSamples, 70 + seed);
      all_.insert(all_.end(), segment.begin(), segment.end());
    }
    all_.resize(all_.size() + kOneSecondSegmentSamples / 2, 0);
    writeWav(inputs_.path() / "stream.wav", all_, 44100, 1);
    wav_ = readText(inputs_.path() / "stream.wav");
    server_ = std::make_unique<LocalHttpServer>(
        [this](LocalHttpServer::Connection& c, const std::string&) {
          if (!c.send("HTTP/1.0 200 OK\r\nContent-Type: audio/x-wav\r\n\r\n")) return;
          for (std::string chunk; feed_.next(c, chunk);) {
            if (!c.send(chunk)) return;
          }
        });
    process_ = std::make_unique<Process>(
        std::vector<std::string>{brenloBinary(), server_->url("/stream.wav"), "1"}, workDir);
  }

  // The WAV header (first) and the samples up to a tenth past segment `n`.
  void feedThrough(size_t n) {
    size_t end = 44 + 2 * (n * kOneSecondSegmentSamples + kOneSecondSegmentSamples / 10);
    if (n >= 4) end = wav_.size();
    feed_.push(wav_.substr(fed_, end - fed_));
    fed_ = end;
  }

  void TearDown() override {
    process_.reset();  // ends brenlo before its folder is unmounted
    server_.reset();
    DiskFault::TearDown();
  }

  std::vector<int16_t> all_;
  std::string wav_;
  size_t fed_ = 0;
  ChunkFeed feed_;
  std::unique_ptr<LocalHttpServer> server_;
  std::unique_ptr<Process> process_;
};

// The folder fails while brenlo records (the disk fills, or the folder turns
// read-only) and comes back: the two segments that met the fault are held,
// the reason said once; they land, in order, within seconds of its return,
// before the next; nothing is lost or recorded twice, and the stop's tail
// comes last.
TEST_P(DiskFaultProgram, HoldsTheSegmentsAndWritesThemOnceRestored) {
  const fs::path folder = recordingFolder(GetParam().throughView);
  if (GetParam().throughView) {
    ASSERT_TRUE(bindView());
  }
  startRecording(folder);
  feedThrough(1);
  ASSERT_TRUE(waitForSegments(*process_, 1, seconds(60)));
  ASSERT_TRUE(GetParam().fault(*this));
  feedThrough(3);
  const std::string failedErr = GetParam().failedErr(folder);
  ASSERT_TRUE(process_->waitForErr(kSegmentSucceeded + failedErr, seconds(60)))
      << process_->out() << process_->err();
  // Whether the third segment was full before the folder came back, and so
  // held behind the second, is not seen from outside: one or two are held.
  ASSERT_TRUE(GetParam().restore(*this));
  ASSERT_TRUE(process_->waitForErr("writing segments works again: ", seconds(30)))
      << process_->err();
  const std::string twoHeld = worksAgain(2, "2.038 s", "", 2);
  const bool both = process_->err().find(twoHeld) != std::string::npos;
  const std::string again = both ? twoHeld : worksAgain(1, "1.019 s", "", 1);
  feedThrough(4);
  ASSERT_TRUE(waitForSegments(*process_, both ? 2 : 3, seconds(60))) << process_->err();
  process_->stop();
  EXPECT_EQ(-SIGTERM, process_->status()) << process_->err();
  EXPECT_EQ(kSegmentSucceeded + failedErr + again + repeat(kSegmentSucceeded, both ? 2 : 3),
            process_->err());
  EXPECT_EQ(1u, occurrences(process_->err(), "writing segments fails"));
  std::vector<fs::path> files = segmentFiles(disk_.path());
  ASSERT_EQ(5u, files.size()) << describe(flacFiles(disk_.path()));
  EXPECT_TRUE(wholeSegments(disk_.path(), 4, kOneSecondSegmentSamples));
  EXPECT_TRUE(joinedSegments(disk_.path()) == all_);
  // The held segments' timeline lines came once they landed, in order.
  std::vector<std::string> named;
  for (const auto& entry : fs::directory_iterator(disk_.path())) {
    if (!timelineFileDay(entry.path().filename().string())) continue;
    for (const TimelineRecord& record : readTimelineFile(entry.path().string())) {
      named.push_back(record.segment);
    }
  }
  std::vector<std::string> expected;
  for (const fs::path& file : files) expected.push_back(file.filename().string());
  EXPECT_EQ(expected, named);
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFaultProgram, ::testing::Values(kFullDisk, kReadOnly),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
