// A station folder opened for brenlo-retention: the path resolved once
// (/var/lib/brenlo/NAME is systemd's link to /var/lib/private/brenlo/NAME),
// then opened without following a link, so that every name inside is
// looked at, removed and replaced relative to that one folder and a link
// inside it is never followed. The lock is the folder's flock(LOCK_EX)
// that brenlo takes while it gives a segment a name where it cannot rename
// without replacing.
#ifndef BRENLO_RETENTION_STATION_FOLDER_H
#define BRENLO_RETENTION_STATION_FOLDER_H

#include <string>

class StationFolder {
 public:
  // fd() is -1 and error() says why when the folder cannot be opened.
  explicit StationFolder(const std::string& path);
  ~StationFolder();
  StationFolder(const StationFolder&) = delete;
  StationFolder& operator=(const StationFolder&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }  // resolved
  const std::string& error() const { return error_; }

  // Blocks until the folder is locked; a file system that cannot lock a
  // folder leaves it unlocked, as brenlo does. Released with the object.
  void lock();

 private:
  int fd_ = -1;
  std::string path_;
  std::string error_;
};

#endif
