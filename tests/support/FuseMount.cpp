/*
 * Gives tests a real file system without hard links: a disk image formatted as vfat or exFAT and
 * mounted through a FUSE daemon. The constructor takes the steps in order and stops at the first
 * that does not work, leaving the reason in `problem_`; `cannotRun_` marks those that lie with the
 * machine. mountLinkless turns this into a skip, a failure or a mount whose lack of hard links has
 * been confirmed.
 */
#include "FuseMount.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace testsupport {

namespace {

using std::chrono::seconds;

constexpr uintmax_t kImageBytes = 32 * 1024 * 1024;

const char* kindName(FuseMount::Kind kind) {
  return kind == FuseMount::Kind::vfat ? "vfat" : "exFAT";
}

// Whether /proc/self/mountinfo lists a FUSE file system at `where`.
bool fuseMountedAt(const fs::path& where) {
  std::istringstream table(readText("/proc/self/mountinfo"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    // The number of optional fields before the dash varies, so the type is found by the separator
    // and not by counting. Comparing four characters accepts "fuseblk" and "fuse.name" as well as
    // "fuse".
    size_t dash = line.find(" - ");
    if (point == where.string() && dash != std::string::npos &&
        line.compare(dash + 3, 4, "fuse") == 0) {
      return true;
    }
  }
  return false;
}

// Whether making a hard link in `dir` fails the way it does where the file
// system has none (EPERM); `error` says what happened otherwise.
bool refusesHardLinks(const fs::path& dir, std::string& error) {
  fs::path probe = dir / ".link-probe";
  fs::path second = dir / ".link-probe-2";
  writeFile(probe, "probe");
  bool refused = link(probe.c_str(), second.c_str()) != 0 && errno == EPERM;
  error = refused ? "" : std::string("link(2) gave: ") + std::strerror(errno);
  // The second name exists only if the link was made, so failing to remove it is no error.
  std::error_code ignored;
  fs::remove(second, ignored);
  fs::remove(probe, ignored);
  return refused;
}

}  // namespace

FuseMount::FuseMount(Kind kind) : mountPoint_(dir_.path() / "mnt") {
  if (geteuid() != 0) {
    skip("mounting needs root");
    return;
  }
  // Opened rather than looked up, because the device node can exist and still refuse to open.
  int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    skip(std::string("FUSE cannot run here: /dev/fuse: ") + std::strerror(errno));
    return;
  }
  close(fuse);
  isolateMounts();
  fs::create_directory(mountPoint_);
  if (!makeImage(kind)) return;
  if (kind == Kind::exfat && !attachLoopDevice()) return;
  if (!startDaemon(kind) || !checkMounted(kind)) return;
  // Detached while in use, the loop device goes once the daemon lets it go.
  if (!loopDevice_.empty() && runTool({"losetup", "--detach", loopDevice_}, seconds(10))) {
    loopDevice_.clear();
  }
}

// Also runs after a constructor that stopped halfway, so each step first checks that there is
// something to undo. A mount that is still busy is detached lazily with -z.
FuseMount::~FuseMount() {
  if (fuseMountedAt(mountPoint_) && !runTool({"fusermount", "-u", mountPoint_}, seconds(10))) {
    runTool({"fusermount", "-u", "-z", mountPoint_}, seconds(10));
  }
  if (!loopDevice_.empty()) runTool({"losetup", "--detach", loopDevice_}, seconds(10));
}

bool FuseMount::makeImage(Kind kind) {
  image_ = dir_.path() / "disk.img";
  writeFile(image_, "");
  // Growing an empty file sets its size without writing 32 MiB of data.
  fs::resize_file(image_, kImageBytes);
  const char* tool = kind == Kind::vfat ? "mkfs.vfat" : "mkfs.exfat";
  if (!runTool({tool, image_.string()}, seconds(30))) fail(std::string(tool) + " failed");
  return problem_.empty();
}

// exfat-fuse mounts block devices only.
bool FuseMount::attachLoopDevice() {
  RunResult attached =
      run({"losetup", "--find", "--show", image_.string()}, dir_.path(), seconds(30));
  if (!attached.exited || attached.status != 0) {
    skip("no loop device for exfat-fuse: " + attached.err);
    return false;
  }
  loopDevice_ = attached.out.substr(0, attached.out.find('\n'));
  return true;
}

// Each tool mounts, then leaves its daemon running in the background; the
// daemon ends when the file system is unmounted.
bool FuseMount::startDaemon(Kind kind) {
  std::vector<std::string> args;
  if (kind == Kind::vfat) {
    args = {"fusefat", "-o", "rw+", image_.string(), mountPoint_.string()};
  } else {
    args = {"mount.exfat-fuse", loopDevice_, mountPoint_.string()};
  }
  RunResult mounted = run(args, dir_.path(), seconds(30));
  if (!mounted.exited || mounted.status != 0) {
    fail(args[0] + " failed (" + std::to_string(mounted.status) + "): " + mounted.err);
  }
  return problem_.empty();
}

bool FuseMount::checkMounted(Kind kind) {
  if (!fuseMountedAt(mountPoint_))
    fail(std::string("no FUSE ") + kindName(kind) + " mount at " + mountPoint_.string());
  return problem_.empty();
}

void FuseMount::skip(const std::string& why) {
  problem_ = why;
  cannotRun_ = true;
}

// Leaves `cannotRun_` alone, which is how mountLinkless tells a failure from a skip.
void FuseMount::fail(const std::string& why) {
  problem_ = why;
}

::testing::AssertionResult mountLinkless(FuseMount::Kind kind, std::unique_ptr<FuseMount>& mount,
                                         std::string& skip) {
  // The caller owns the mount and must keep it while using the path, since destroying it unmounts.
  mount = std::make_unique<FuseMount>(kind);
  if (mount->cannotRun()) {
    // Success is returned here too, so callers must look at `skip` before they use the mount.
    skip = mount->problem();
    return ::testing::AssertionSuccess();
  }
  if (!mount->problem().empty()) return ::testing::AssertionFailure() << mount->problem();
  std::string why;
  if (!refusesHardLinks(mount->path(), why)) return ::testing::AssertionFailure() << why;
  return ::testing::AssertionSuccess();
}

}  // namespace testsupport
