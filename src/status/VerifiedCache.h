// The segments that --verify found whole, kept in a small text file so that
// the next run decodes only new files. A line per segment: its path, size
// and modification time in nanoseconds (so that a file replaced under the
// same name is verified again), then the peak of its samples, tab-separated.
#ifndef BRENLO_STATUS_VERIFIED_CACHE_H
#define BRENLO_STATUS_VERIFIED_CACHE_H

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class VerifiedCache {
 public:
  // Reads `file`; a missing or unreadable one is an empty cache.
  explicit VerifiedCache(std::string file);

  static std::string key(const std::string& path, long long size, long long mtimeNs);
  // The peak of a segment verified before.
  std::optional<int> peak(const std::string& key) const;
  // Marks a segment seen whole in this run; only these are saved, along with
  // known entries of folders this run did not read whose files are still
  // there.
  void keep(const std::string& key, int peak) { kept_[key] = peak; }
  void folderRead(const std::string& folder) { foldersRead_.push_back(folder + "/"); }

  // Writes the file atomically (a temporary name beside it, then rename),
  // making its folder when missing. Returns "" or what failed.
  std::string save() const;

  // $CACHE_DIRECTORY/verified (set by systemd's CacheDirectory=), else
  // $XDG_CACHE_HOME/brenlo-status/verified, else ~/.cache/brenlo-status/verified.
  static std::string defaultFile();

 private:
  bool inFolderRead(const std::string& key) const;
  static bool stillThere(const std::string& key);

  std::string file_;
  std::unordered_map<std::string, int> known_;
  std::unordered_map<std::string, int> kept_;
  std::vector<std::string> foldersRead_;
};

#endif
