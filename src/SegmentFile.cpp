#include "SegmentFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

std::string segmentFileName(std::time_t second, unsigned long long suffix, const char* extension) {
  std::string name = std::to_string(static_cast<long long>(second));
  if (suffix != 0) name += "-" + std::to_string(suffix);
  return name + extension;
}

SegmentFile::SegmentFile(Naming naming) {
  folder_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) {
    error_ = errno;
    return;
  }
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

std::string SegmentFile::linkFirstFreeName(std::time_t second, const char* extension) const {
  for (unsigned long long suffix = 0;; ++suffix) {
    std::string name = segmentFileName(second, suffix, extension);
    if (linkAs(name)) return name;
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
  std::string name = linkFirstFreeName(second, extension);
  if (name.empty()) error_ = errno;
  discard();  // closes the file, and drops its hidden name if it has one
  if (name.empty()) return "";
  // One sync of the folder makes the new name, and the hidden one's removal,
  // durable.
  if (fsync(folder_) != 0) {
    error_ = errno;
    unlinkat(folder_, name.c_str(), 0);
    return "";
  }
  return name;
}

void SegmentFile::discard() {
  if (stream_ == nullptr) return;
  std::fclose(stream_);
  stream_ = nullptr;
  if (!hiddenName_.empty()) unlinkat(folder_, hiddenName_.c_str(), 0);
  hiddenName_.clear();
}
