// A segment file on its way into the working directory. It is written under
// no name at all (an unnamed O_TMPFILE file) or, where the file system has no
// such files, under a hidden name ".brenlo-PID-N.part" that never ends in a
// segment's extension. publish() gives it its segment name only once every
// byte is on disk, and never replaces a file, so a reader of the folder sees
// either a whole segment or none, through a crash or a power cut too. Where
// the file system refuses hard links (vfat, exFAT), the hidden name is
// renamed to the segment's name instead of linked.
#ifndef BRENLO_SEGMENT_FILE_H
#define BRENLO_SEGMENT_FILE_H

#include <cstdio>
#include <ctime>
#include <string>

#include "SegmentName.h"

class SegmentFile {
  friend class SegmentFileTestPeer;

 public:
  enum class Naming {
    unnamedIfPossible,  // O_TMPFILE, else a hidden name
    hidden,             // a hidden name only, as where there is no O_TMPFILE
    hiddenRenamed,      // a hidden name, renamed when published, as where links are refused
  };

  // Creates the file in the working directory; stream() is null when it
  // cannot be created.
  explicit SegmentFile(Naming naming = Naming::unnamedIfPossible);
  // A file that was not published is discarded.
  ~SegmentFile();
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;

  FILE* stream() const { return stream_; }
  // The errno of the step that failed last (making the file, or a step of
  // publish()); 0 when none did.
  int error() const { return error_; }

  // Flushes and syncs the file, names it the first free one of T, T-1, T-2,
  // ... followed by `extension` (T = `second`), and syncs the folder. Returns
  // the name, or "" when the file could not be synced or named; the file is
  // then discarded. A folder that will not sync keeps the name: the file is
  // on disk, and only its name may not be yet (folderSyncError() says why).
  std::string publish(std::time_t second, const char* extension);
  // The errno of the folder sync that failed after every try of the last
  // publish(), or 0. The next publish in the folder syncs it again.
  int folderSyncError() const { return folderSyncError_; }

 private:
  bool openUnnamed();
  bool openHidden();
  bool nameAs(const std::string& name);
  bool linkAs(const std::string& name) const;
  bool renameAs(const std::string& name);
  bool renameIfFree(const std::string& name);
  std::string nameFirstFreeName(std::time_t second, const char* extension);
  void discard();
  void syncFolder();

  // fsync(2) of the folder; a test puts a failing one in its place.
  static int (*folderSync_)(int fd);

  int folder_ = -1;         // the working directory when the file was made
  FILE* stream_ = nullptr;  // owns the file's descriptor
  std::string hiddenName_;  // empty for an unnamed file, and once renamed
  bool linkable_ = true;    // false once the file system refused to link it
  int error_ = 0;
  int folderSyncError_ = 0;
};

#endif
