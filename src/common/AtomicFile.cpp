/*
 * Fills a temporary sibling of the target, then renames it into place, syncing the data before the
 * rename and the folder after it. The rename runs only if every earlier step succeeded. Failures
 * travel through errno, which the message helper turns into the returned text.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::string failure(const std::string& what, const std::string& file) {
  return what + " " + file + ": " + std::strerror(errno);
}

// The mask can only be read by setting it, so it is put back at once; 022 gives 0644.
mode_t creationMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// A short write resumes at `done`; an interrupted one is retried.
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string writeFileAtomically(const std::string& file, const std::string& text) {
  size_t slash = file.rfind('/');
  // Keeps the slash: "a/b.prom" gives "a/" and the temporary "a/.b.prom.XXXXXX", as rename cannot
  // cross file systems.
  std::string folder = slash == std::string::npos ? "" : file.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  // Hidden and not ending in the file's own extension, so that no reader of
  // "*.prom" picks up the half-written file.
  std::string temporary = folder + "." + base + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return failure("cannot create a file beside", file);
  temporary = name.data();
  std::string error;
  // mkstemp creates the file as 0600, hence the fchmod.
  if (fchmod(fd, creationMode()) != 0 || !writeAll(fd, text) || fsync(fd) != 0) {
    error = failure("cannot write", temporary);
  }
  // Closes even after a failure, but the first error is kept.
  if (close(fd) != 0 && error.empty()) error = failure("cannot write", temporary);
  if (error.empty() && std::rename(temporary.c_str(), file.c_str()) != 0) {
    error = failure("cannot rename to", file);
  }
  if (!error.empty()) {
    unlink(temporary.c_str());
    return error;
  }
  // The rename is durable only once the folder that holds both names is.
  if (!syncFolder(folder.empty() ? "." : folder)) return failure("cannot sync the folder of", file);
  return "";
}

bool syncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  // close may overwrite errno, which the caller reports.
  int error = errno;
  close(fd);
  errno = error;
  return synced;
}
