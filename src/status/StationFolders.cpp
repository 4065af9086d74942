#include "StationFolders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

bool stationFolders(const std::string& root, std::vector<std::string>& folders,
                    std::string& error) {
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) {
    error = "cannot read " + root + ": " + std::strerror(errno);
    return false;
  }
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = root + "/" + entry->d_name;
    struct stat st;
    // stat, not lstat: the link to the private folder counts as a folder; a
    // link whose target cannot be reached is a station too, reported missing.
    bool folder = stat(path.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) : entry->d_type == DT_LNK;
    if (folder) folders.push_back(path);
    errno = 0;
  }
  int readError = errno;
  closedir(dir);
  if (readError != 0) {
    error = "cannot read " + root + ": " + std::strerror(readError);
    return false;
  }
  std::sort(folders.begin(), folders.end());
  return true;
}
