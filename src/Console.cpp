#include "Console.h"

#include <unistd.h>

#include <cerrno>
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

}  // namespace

void out(const std::string& line) {
  writeLine(STDOUT_FILENO, line);
}

void err(const std::string& line) {
  writeLine(STDERR_FILENO, line);
}

}  // namespace console
