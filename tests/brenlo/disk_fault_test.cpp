// Disk faults under the segment writer: a full disk, a disk that fills in
// the middle of a segment, and a read-only folder, on a small tmpfs the test
// mounts (root only), in process and through the program.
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

using Peer = StreamRecorderTestPeer;
using namespace testsupport;
using std::chrono::seconds;

namespace {

constexpr size_t kDiskBytes = 1024 * 1024;
const char kCannotCreate[] =
    "ERROR: initializing encoder: FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR\n";

// The cause line a failed segment ends with: what failed, in which folder,
// and the system's reason.
std::string folderCause(const char* failed, const fs::path& folder, const char* reason) {
  return std::string("  cause: ") + failed + " a file in " + fs::canonical(folder).string() + ": " +
         reason + "\n";
}
std::string fullDiskLines(const fs::path& folder) {
  return kSegmentFailed + folderCause("cannot write", folder, "No space left on device");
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

// Of `after`, the files not in `before`.
std::vector<fs::path> added(const std::set<fs::path>& before, const std::set<fs::path>& after) {
  std::vector<fs::path> files;
  for (const auto& file : after) {
    if (before.count(file) == 0) files.push_back(file);
  }
  return files;
}

// `files` are exactly one segment, which decodes to exactly `samples`.
void expectSingleSegment(const std::vector<fs::path>& files, const std::vector<int16_t>& samples) {
  ASSERT_EQ(1u, files.size());
  FlacContents contents = decodeFlac(files[0]);
  EXPECT_TRUE(contents.decoded);
  EXPECT_EQ(samples, contents.samples);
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

  // `disk_` seen again through a second folder, read-only.
  bool readOnlyView() {
    if (mount(disk_.path().c_str(), view_.path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
    mounted_.push_back(view_.path());
    return mount(nullptr, view_.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                 nullptr) == 0;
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
}

INSTANTIATE_TEST_SUITE_P(Space, DiskFull,
                         ::testing::Values(SpaceLeft{"none", 0}, SpaceLeft{"16_KiB", 16 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk fills while libFLAC finishes the segment: all its pages but the
// last are free, and that page lies in the last frame (noise: about 8 KB),
// which only finish writes. finish fails, and the segment, whole but for its
// end, must not be published.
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
  EXPECT_EQ("encoding: FAILED\n   state: FLAC__STREAM_ENCODER_CLIENT_ERROR\n", failed.err);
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
                               folderCause("cannot create", folder, "Read-only file system");
                      }};

class FaultThenRestore : public DiskFault, public ::testing::WithParamInterface<Fault> {};

// The segment that meets the fault fails and leaves nothing; once the folder
// is usable again the next segment is written whole.
TEST_P(FaultThenRestore, FailsThatSegmentAndWritesTheNext) {
  auto r = recorder();
  ASSERT_TRUE(GetParam().fault(*this));
  WorkingDir cwd(recordingFolder(GetParam().throughView));
  Printed failed = encode(*r, lost_);
  EXPECT_EQ(GetParam().failedOut, failed.out);
  EXPECT_EQ(GetParam().failedErr(recordingFolder(GetParam().throughView)), failed.err);
  std::set<fs::path> before = flacFiles(disk_.path());
  ASSERT_TRUE(GetParam().restore(*this));
  Printed written = encode(*r, kept_);
  EXPECT_EQ("", written.out);
  EXPECT_EQ(kSegmentSucceeded, written.err);
  expectSingleSegment(added(before, flacFiles(disk_.path())), kept_);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultThenRestore, ::testing::Values(kFullDisk, kReadOnly),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- through the program ----------------------------------------------------

// The program records a WAV stream that the test feeds over HTTP a segment
// at a time, so the disk can change between two segments.
class DiskFaultProgram : public DiskFault, public ::testing::WithParamInterface<Fault> {
 protected:
  void startRecording(const fs::path& workDir) {
    std::vector<int16_t> all = lost_;
    all.insert(all.end(), kept_.begin(), kept_.end());
    all.resize(all.size() + kOneSecondSegmentSamples / 2,
               0);  // more than enough to push both through
    writeWav(inputs_.path() / "stream.wav", all, 44100, 1);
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

  // The WAV header, the first segment and a tenth of the next.
  void feedFirstSegment() {
    feed_.push(wav_.substr(0, 44 + 2 * (kOneSecondSegmentSamples * 11 / 10)));
  }
  void feedTheRest() { feed_.push(wav_.substr(44 + 2 * (kOneSecondSegmentSamples * 11 / 10))); }

  void TearDown() override {
    process_.reset();  // ends brenlo before its folder is unmounted
    server_.reset();
    DiskFault::TearDown();
  }

  std::string wav_;
  ChunkFeed feed_;
  std::unique_ptr<LocalHttpServer> server_;
  std::unique_ptr<Process> process_;
};

TEST_P(DiskFaultProgram, FailsThatSegmentAndWritesTheNextOnceRestored) {
  ASSERT_TRUE(GetParam().fault(*this));
  const std::string failedErr = GetParam().failedErr(recordingFolder(GetParam().throughView));
  startRecording(recordingFolder(GetParam().throughView));
  feedFirstSegment();
  ASSERT_TRUE(process_->waitForErr(failedErr, seconds(60))) << process_->out() << process_->err();
  EXPECT_NE(std::string::npos, process_->out().find(std::string("\tLink succeeded audio/x-raw\n") +
                                                    GetParam().failedOut))
      << process_->out();
  std::set<fs::path> before = flacFiles(disk_.path());
  EXPECT_TRUE(before.empty()) << describe(before);

  ASSERT_TRUE(GetParam().restore(*this));
  feedTheRest();
  ASSERT_TRUE(process_->waitForErr(failedErr + kSegmentSucceeded, seconds(60))) << process_->err();
  expectSingleSegment(added(before, flacFiles(disk_.path())), kept_);
  // The stop writes the rest, the silence after `kept_`, as the tail.
  process_->stop();
  EXPECT_EQ(-SIGTERM, process_->status()) << process_->err();
  EXPECT_EQ(failedErr + repeat(kSegmentSucceeded, 2), process_->err());
  std::vector<fs::path> files = added(before, flacFiles(disk_.path()));
  ASSERT_EQ(2u, files.size());
  FlacContents tail = decodeFlac(segmentFiles(disk_.path()).back());
  EXPECT_TRUE(tail.decoded);
  EXPECT_LT(0u, tail.samples.size());
  EXPECT_GE(kOneSecondSegmentSamples / 2, tail.samples.size());
  EXPECT_EQ(std::vector<int16_t>(tail.samples.size(), 0), tail.samples);
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFaultProgram, ::testing::Values(kFullDisk, kReadOnly),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
