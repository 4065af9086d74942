/*
 * Resolves and opens a station folder once, and holds its lock for as long as the descriptor is
 * open.
 */
#include "StationFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

StationFolder::StationFolder(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    error_ = std::strerror(errno);
    return;
  }
  path_ = resolved;
  // The resolved path ends in no link, so O_NOFOLLOW fails only if one has taken its place since.
  fd_ = open(resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) error_ = std::strerror(errno);
}

StationFolder::~StationFolder() {
  if (fd_ >= 0) close(fd_);  // closing drops the lock
}

void StationFolder::lock() {
  // A signal may interrupt the wait, which then starts again; another failure ends the loop.
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}
