#include "SegmentFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

// What linkat says where the file system has no hard links: EPERM, as
// linkat(2) documents and vfat and exFAT give; EOPNOTSUPP and ENOSYS are how
// a file system says it lacks an operation.
bool linksRefused(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// What renameat2 says where the kernel or the file system cannot rename
// without replacing: FUSE file systems on libfuse 2 (fusefat, exfat-fuse)
// give EINVAL.
bool noReplaceRefused(int error) {
  return error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

// A folder sync that failed may succeed at once on a second try (an
// interrupted or briefly refused flush); more than a few is no use.
constexpr int kFolderSyncTries = 3;

}  // namespace

int (*SegmentFile::folderSync_)(int fd) = fsync;

SegmentFile::SegmentFile(Naming naming) {
  folder_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) {
    error_ = errno;
    return;
  }
  linkable_ = naming != Naming::hiddenRenamed;
  bool unnamed = naming == Naming::unnamedIfPossible && openUnnamed();
  if (!unnamed && !openHidden()) {
    error_ = errno;
    close(folder_);
    folder_ = -1;
  }
}

SegmentFile::~SegmentFile() {
  discard();
  if (folder_ >= 0) close(folder_);
}

bool SegmentFile::openUnnamed() {
  int fd = openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  stream_ = fdopen(fd, "w+b");
  if (stream_ == nullptr) close(fd);
  return stream_ != nullptr;
}

// For file systems without O_TMPFILE. The name is new to this run, so
// discarding it never removes a file that someone else made.
bool SegmentFile::openHidden() {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name =
        ".brenlo-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".part";
    int fd = openat(folder_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return false;
    stream_ = fdopen(fd, "w+b");
    if (stream_ == nullptr) {
      close(fd);
      unlinkat(folder_, name.c_str(), 0);
      return false;
    }
    hiddenName_ = name;
    return true;
  }
  return false;
}

// Gives the file `name` as a second link; fails with EEXIST rather than
// replace anything.
bool SegmentFile::linkAs(const std::string& name) const {
  if (!hiddenName_.empty())
    return linkat(folder_, hiddenName_.c_str(), folder_, name.c_str(), 0) == 0;
  // An unnamed file is linked through /proc; AT_EMPTY_PATH, which needs a
  // capability, is the fall-back where /proc is not mounted.
  std::string self = "/proc/self/fd/" + std::to_string(fileno(stream_));
  if (linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return linkat(fileno(stream_), "", folder_, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Gives the file `name`, by a link or, where links are refused, by renaming
// its hidden name; fails with EEXIST rather than replace anything.
bool SegmentFile::nameAs(const std::string& name) {
  if (linkable_) {
    if (linkAs(name)) return true;
    if (hiddenName_.empty() || !linksRefused(errno)) return false;
    linkable_ = false;
  }
  return renameAs(name);
}

bool SegmentFile::renameAs(const std::string& name) {
  if (renameat2(folder_, hiddenName_.c_str(), folder_, name.c_str(), RENAME_NOREPLACE) == 0) {
    hiddenName_.clear();
    return true;
  }
  return noReplaceRefused(errno) && renameIfFree(name);
}

// Where nothing renames without replacing, the name is checked and taken
// under an exclusive lock of the folder, which every brenlo writing there
// takes too. A file system that cannot lock a folder still gets the check.
bool SegmentFile::renameIfFree(const std::string& name) {
  bool locked = flock(folder_, LOCK_EX) == 0;
  struct stat existing {};
  bool taken = fstatat(folder_, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  bool isFree = !taken && errno == ENOENT;
  bool renamed = isFree && renameat(folder_, hiddenName_.c_str(), folder_, name.c_str()) == 0;
  int error = taken ? EEXIST : errno;
  if (locked) flock(folder_, LOCK_UN);
  if (renamed) hiddenName_.clear();
  errno = error;
  return renamed;
}

std::string SegmentFile::nameFirstFreeName(std::time_t second, const char* extension) {
  for (unsigned long long suffix = 0;; ++suffix) {
    std::string name = segmentFileName(second, suffix, extension);
    if (nameAs(name)) return name;
    if (errno != EEXIST) return "";
  }
}

std::string SegmentFile::publish(std::time_t second, const char* extension) {
  if (stream_ == nullptr) return "";
  if (std::fflush(stream_) != 0 || fsync(fileno(stream_)) != 0) {
    error_ = errno;
    discard();
    return "";
  }
  std::string name = nameFirstFreeName(second, extension);
  if (name.empty()) error_ = errno;
  discard();  // closes the file, and drops its hidden name if it still has one
  if (name.empty()) return "";
  syncFolder();
  return name;
}

// One sync of the folder makes the new name, and the hidden one's removal or
// rename, durable. The file itself is synced already: removing it because
// its name might not survive a power cut would lose it for certain, so it is
// kept whatever the folder's sync says.
void SegmentFile::syncFolder() {
  folderSyncError_ = 0;
  for (int attempt = 0; attempt < kFolderSyncTries; ++attempt) {
    if (folderSync_(folder_) == 0) {
      folderSyncError_ = 0;
      return;
    }
    folderSyncError_ = errno;
  }
}

void SegmentFile::discard() {
  if (stream_ == nullptr) return;
  std::fclose(stream_);
  stream_ = nullptr;
  if (!hiddenName_.empty()) unlinkat(folder_, hiddenName_.c_str(), 0);
  hiddenName_.clear();
}
