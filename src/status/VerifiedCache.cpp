#include "VerifiedCache.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "AtomicFile.h"

VerifiedCache::VerifiedCache(std::string file) : file_(std::move(file)) {
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) known_.insert(line);
  }
}

std::string VerifiedCache::key(const std::string& path, long long size, long long mtimeNs) {
  return path + "\t" + std::to_string(size) + "\t" + std::to_string(mtimeNs);
}

bool VerifiedCache::inFolderRead(const std::string& key) const {
  for (const std::string& folder : foldersRead_) {
    if (key.compare(0, folder.size(), folder) == 0 &&
        key.find('/', folder.size()) == std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string VerifiedCache::save() const {
  std::string text;
  for (const std::string& entry : known_) {
    if (!kept_.count(entry) && !inFolderRead(entry)) text += entry + "\n";
  }
  for (const std::string& entry : kept_) text += entry + "\n";
  size_t slash = file_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string folder = file_.substr(0, slash);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return "cannot make " + folder;
    }
  }
  return writeFileAtomically(file_, text);
}

std::string VerifiedCache::defaultFile() {
  if (const char* cache = std::getenv("CACHE_DIRECTORY"); cache && *cache) {
    std::string first(cache);
    return first.substr(0, first.find(':')) + "/verified";
  }
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
    return std::string(xdg) + "/brenlo-status/verified";
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* user = getpwuid(getuid());
    home = user ? user->pw_dir : ".";
  }
  return std::string(home) + "/.cache/brenlo-status/verified";
}
