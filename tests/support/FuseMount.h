// File systems that refuse hard links and O_TMPFILE, as vfat and exFAT do: a
// FAT or exFAT image made in a temporary folder and mounted
// through FUSE (fusefat; exfat-fuse on a loop device) in the test's own
// mount namespace, and unmounted again at the end of its scope.
#ifndef BRENLO_FUSE_MOUNT_H
#define BRENLO_FUSE_MOUNT_H

#include <memory>
#include <string>

#include "TestSupport.h"

namespace testsupport {

class FuseMount {
 public:
  enum class Kind { vfat, exfat };

  explicit FuseMount(Kind kind);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Empty once mounted. Otherwise why not: cannotRun() tells whether that is
  // this machine (no root, no FUSE, no loop device), else it is a failure.
  const std::string& problem() const { return problem_; }
  bool cannotRun() const { return cannotRun_; }
  const fs::path& path() const { return mountPoint_; }

 private:
  bool makeImage(Kind kind);
  bool attachLoopDevice();
  bool startDaemon(Kind kind);
  bool checkMounted(Kind kind);
  void skip(const std::string& why);
  void fail(const std::string& why);

  TempDir dir_;  // first, so that it is removed only after the unmount
  fs::path image_;
  fs::path mountPoint_;
  std::string loopDevice_;
  std::unique_ptr<Process> daemon_;
  std::string problem_;
  bool cannotRun_ = false;
};

// Mounts a FUSE file system of `kind` for a test's SetUp, and checks that it
// refuses hard links. `skip` says why not when this machine cannot run FUSE;
// a failure when the mount or the check fails.
::testing::AssertionResult mountLinkless(FuseMount::Kind kind, std::unique_ptr<FuseMount>& mount,
                                         std::string& skip);

}  // namespace testsupport

#endif
