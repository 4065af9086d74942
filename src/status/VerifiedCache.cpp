/*
 * Remembers the peaks of segments already found whole, in a text file read at construction and
 * rewritten by save(). Entries from the file stay in known_, while those confirmed in this run go
 * to kept_ and the folders visited to foldersRead_. save() merges the three, so it must come after
 * every folder has been read.
 */
#include "VerifiedCache.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AtomicFile.h"

VerifiedCache::VerifiedCache(std::string file) : file_(std::move(file)) {
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    // The key contains tabs itself, so the peak is what follows the last one.
    size_t tab = line.rfind('\t');
    if (tab == std::string::npos) continue;
    known_[line.substr(0, tab)] = std::atoi(line.c_str() + tab + 1);
  }
}

std::optional<int> VerifiedCache::peak(const std::string& key) const {
  auto found = known_.find(key);
  if (found == known_.end()) return std::nullopt;
  return found->second;
}

std::string VerifiedCache::key(const std::string& path, long long size, long long mtimeNs) {
  return path + "\t" + std::to_string(size) + "\t" + std::to_string(mtimeNs);
}

bool VerifiedCache::inFolderRead(const std::string& key) const {
  for (const std::string& folder : foldersRead_) {
    // Each folder ends in "/", so "/a/b/" does not match "/a/bc/1.flac". A further slash means the
    // file lies in a deeper folder, which this run may not have read.
    if (key.compare(0, folder.size(), folder) == 0 &&
        key.find('/', folder.size()) == std::string::npos) {
      return true;
    }
  }
  return false;
}

// Whether the file an entry of a folder not read this run names is still
// there; an entry that cannot be checked is kept.
bool VerifiedCache::stillThere(const std::string& key) {
  struct stat st;
  return stat(key.substr(0, key.find('\t')).c_str(), &st) == 0 || errno != ENOENT;
}

std::string VerifiedCache::save() const {
  std::string text;
  for (const auto& [key, peak] : known_) {
    // Kept entries are written below, so they are skipped here to avoid a second line. An entry of
    // a folder that was read but not kept is dropped: its file is gone, changed or no longer
    // verifies.
    if (!kept_.count(key) && !inFolderRead(key) && stillThere(key)) {
      text += key + "\t" + std::to_string(peak) + "\n";
    }
  }
  for (const auto& [key, peak] : kept_) text += key + "\t" + std::to_string(peak) + "\n";
  std::error_code error;
  std::filesystem::path folder = std::filesystem::path(file_).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  if (error) return "cannot make " + folder.string() + ": " + error.message();
  return writeFileAtomically(file_, text);
}

std::string VerifiedCache::defaultFile() {
  if (const char* cache = std::getenv("CACHE_DIRECTORY"); cache && *cache) {
    std::string first(cache);
    // systemd separates several cache directories with colons, and the first is used. Without a
    // colon, find returns npos and the whole value is taken.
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
