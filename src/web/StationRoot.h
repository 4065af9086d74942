// The archive's root, opened once, and the stations in it. Only folders
// directly under the root are stations: a name from a request is checked
// (no "/", no NUL, no leading dot, no control characters, valid UTF-8) and
// then opened relative to the root's descriptor without following a link,
// so that no request reaches a file outside the root. No path is ever built
// from a request.
#ifndef BRENLO_WEB_STATION_ROOT_H
#define BRENLO_WEB_STATION_ROOT_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A descriptor closed with its scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Whether `name` may name a station: 1 to 255 bytes of valid UTF-8, no "/",
// NUL or control character, and not starting with ".".
bool validStationName(std::string_view name);

// One path segment of a request, percent-decoded; none when it holds an
// invalid escape, an encoded "/" or NUL.
std::optional<std::string> decodePathSegment(std::string_view segment);

class StationRoot {
 public:
  // False, with `error` set, when `path` is not a readable folder.
  bool open(const std::string& path, std::string& error);
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Whether the root can still be listed (for /healthz).
  bool readable() const;

  // The station folder `name`, opened without following a link; an invalid
  // Fd when `name` is not a valid name or not a folder directly under the root.
  Fd openStation(const std::string& name) const;
  // The stations, sorted by name: folders directly under the root, links and
  // hidden names left out.
  std::vector<std::string> stations() const;

 private:
  std::string path_;
  Fd fd_;
};

// A path that reaches the folder open as `dirFd` through /proc/self/fd, for
// code that takes a folder's path: it names the folder that was opened, so
// a rename or a swapped link in between cannot move it elsewhere.
std::string descriptorPath(int dirFd);

#endif
