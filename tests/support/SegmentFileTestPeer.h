// The tests' door into SegmentFile: the folder's sync call, swapped for one
// that fails as a disk that refuses to flush a folder does.
#ifndef BRENLO_SEGMENT_FILE_TEST_PEER_H
#define BRENLO_SEGMENT_FILE_TEST_PEER_H

#include "SegmentFile.h"

class SegmentFileTestPeer {
 public:
  using Sync = int (*)(int fd);

  // Puts `sync` in place of fsync(2) for folders for its scope.
  class FolderSync {
   public:
    explicit FolderSync(Sync sync) : saved_(SegmentFile::folderSync_) {
      SegmentFile::folderSync_ = sync;
    }
    ~FolderSync() { SegmentFile::folderSync_ = saved_; }
    FolderSync(const FolderSync&) = delete;
    FolderSync& operator=(const FolderSync&) = delete;

   private:
    Sync saved_;
  };
};

#endif
