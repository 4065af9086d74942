#include "Console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace console {

namespace {

// One write for the whole line where the descriptor takes it; the lock keeps
// a line that needs several (a full pipe) from being split by another thread.
void writeLine(int fd, const std::string& line) {
  static std::mutex mutex;
  const std::string whole = line + '\n';
  std::lock_guard<std::mutex> lock(mutex);
  const char* next = whole.data();
  size_t left = whole.size();
  while (left > 0) {
    ssize_t written = write(fd, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    next += written;
    left -= static_cast<size_t>(written);
  }
}

// $JOURNAL_STREAM is "DEVICE:INODE", both decimal; the descriptor is the
// journal only while it is still that very stream (it may have been
// redirected since systemd set the variable).
bool isJournal(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  char rest = 0;
  if (std::sscanf(named, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  return static_cast<uintmax_t>(info.st_dev) == device &&
         static_cast<uintmax_t>(info.st_ino) == inode;
}

}  // namespace

std::string journalPrefix(int fd, Priority priority) {
  if (priority == Priority::info || !isJournal(fd)) return "";
  return priority == Priority::error ? "<3>" : "<4>";
}

void out(const std::string& line, Priority priority) {
  writeLine(STDOUT_FILENO, journalPrefix(STDOUT_FILENO, priority) + line);
}

void err(const std::string& line, Priority priority) {
  writeLine(STDERR_FILENO, journalPrefix(STDERR_FILENO, priority) + line);
}

}  // namespace console
