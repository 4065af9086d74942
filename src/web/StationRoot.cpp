/*
 * Opens the archive root once and reaches the station folders relative to that descriptor.
 * StationRoot::open() must succeed before the other methods are of use; openStation() and
 * stations() then put names through the same validStationName() check. Each Fd owns its descriptor
 * and hands it on by move.
 */
#include "StationRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "GlibHandles.h"

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    // release() empties other, so one descriptor is not closed twice.
    fd_ = other.release();
  }
  return *this;
}

bool validStationName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  // Must come before the loop: g_utf8_next_char() steps by the lead byte and could run past the
  // end on malformed text.
  if (!g_utf8_validate(name.data(), gssize(name.size()), nullptr)) return false;
  for (const char* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == '/' || c == '\\' || g_unichar_iscntrl(c)) return false;
  }
  return true;
}

std::optional<std::string> decodePathSegment(std::string_view segment) {
  std::string raw(segment);
  // NULL for a bad escape, an escaped "/" (the illegal set) or an escaped NUL.
  GText decoded(g_uri_unescape_segment(raw.c_str(), nullptr, "/"));
  if (!decoded) return std::nullopt;
  return std::string(decoded.get());
}

bool StationRoot::open(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the root " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  fd_ = Fd(fd);
  return true;
}

bool StationRoot::readable() const {
  // Opening "." anew gives a separate read position; a duplicate of fd_ would share it between
  // listings.
  int fd = openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  // readdir() returns null both at the end and on failure; errno, cleared first, tells them apart.
  errno = 0;
  readdir(dir);
  bool ok = errno == 0;
  closedir(dir);
  return ok;
}

Fd StationRoot::openStation(const std::string& name) const {
  if (!validStationName(name)) return Fd();
  return Fd(openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::vector<std::string> StationRoot::stations() const {
  std::vector<std::string> names;
  int fd = openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = fdopendir(fd);
  // fdopendir() takes over fd on success only, after which closedir() closes it.
  if (dir == nullptr) {
    close(fd);
    return names;
  }
  while (dirent* entry = readdir(dir)) {
    if (!validStationName(entry->d_name)) continue;
    struct stat st;
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      names.push_back(entry->d_name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string descriptorPath(int dirFd) {
  return "/proc/self/fd/" + std::to_string(dirFd);
}
