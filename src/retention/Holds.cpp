/*
 * Keeps a station's legal holds in one text file, a logfmt line per hold. Placing and releasing
 * follow the same path: lock the folder, read every hold, change the list in memory and replace
 * the whole file atomically. One unreadable line fails the read and so stops any rewrite, which
 * would otherwise drop that hold.
 */
#include "Holds.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "AtomicFile.h"
#include "Logfmt.h"
#include "StationFolder.h"
#include "Timeline.h"

namespace {

const char kHeader[] =
    "# brenlo-retention's legal holds: a segment whose air span touches a hold\n"
    "# that is not released is never deleted. Times are UTC. Change it with\n"
    "# brenlo-retention hold and release, not by hand.\n";

// None for a missing key and for a malformed time alike; a caller that must tell them apart has to
// look for the key itself.
std::optional<int64_t> timeField(const std::map<std::string, std::string>& pairs, const char* key) {
  auto found = pairs.find(key);
  if (found == pairs.end()) return std::nullopt;
  return parseUtcMillis(found->second);
}

std::string field(const std::map<std::string, std::string>& pairs, const char* key) {
  auto found = pairs.find(key);
  return found == pairs.end() ? "" : found->second;
}

// The whole file, or none with errno set; an absent file is empty.
std::optional<std::string> readAll(int folderFd, const char* name) {
  // O_NOFOLLOW makes a symlink in the file's place an error instead of reading what it points to.
  int fd = openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::string();
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  ssize_t n = 0;
  // A read interrupted by a signal (EINTR) is tried again; the loop ends at 0, the end of the
  // file, or on a real error.
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, size_t(n));
  }
  // close may change errno, which the caller turns into its message.
  int error = errno;
  close(fd);
  if (n < 0) {
    errno = error;
    return std::nullopt;
  }
  return text;
}

std::string holdsText(const std::vector<Hold>& holds) {
  std::string text = kHeader;
  for (const Hold& hold : holds) text += formatHoldLine(hold);
  return text;
}

// The text is made from the parsed holds alone, so comments or extra keys added by hand do not
// survive a change.
std::string writeHolds(const StationFolder& folder, const std::vector<Hold>& holds) {
  return writeFileAtomically(folder.path() + "/" + kHoldsFile, holdsText(holds));
}

}  // namespace

// The inverse of parseHoldLine. The optional keys are left out when empty, and the release keys
// appear only once the hold is released.
std::string formatHoldLine(const Hold& hold) {
  std::string line = "id=" + std::to_string(hold.id) + " from=" + formatUtcMillis(hold.fromMillis) +
                     " to=" + formatUtcMillis(hold.toMillis) +
                     " placed=" + formatUtcMillis(hold.placedMillis) + " " +
                     logfmtPair("by", hold.by);
  if (!hold.sudoUser.empty()) line += " " + logfmtPair("sudo_user", hold.sudoUser);
  line += " " + logfmtPair("reason", hold.reason);
  if (hold.releasedMillis) {
    line += " released=" + formatUtcMillis(*hold.releasedMillis) + " " +
            logfmtPair("released_by", hold.releasedBy);
    if (!hold.releasedSudoUser.empty()) {
      line += " " + logfmtPair("released_sudo_user", hold.releasedSudoUser);
    }
  }
  return line + "\n";
}

std::optional<Hold> parseHoldLine(const std::string& line) {
  std::optional<std::map<std::string, std::string>> pairs = parseLogfmt(line);
  if (!pairs) return std::nullopt;
  Hold hold;
  std::string id = field(*pairs, "id");
  char* end = nullptr;
  hold.id = std::strtoul(id.c_str(), &end, 10);
  std::optional<int64_t> from = timeField(*pairs, "from");
  std::optional<int64_t> to = timeField(*pairs, "to");
  std::optional<int64_t> placed = timeField(*pairs, "placed");
  // The whole id must be a number: for "12x" `end` stops at the x and the line is refused. Id 0 is
  // refused because placeHold returns 0 for failure.
  if (id.empty() || *end != '\0' || hold.id == 0 || !from || !to || !placed) return std::nullopt;
  hold.fromMillis = *from;
  hold.toMillis = *to;
  hold.placedMillis = *placed;
  hold.by = field(*pairs, "by");
  hold.sudoUser = field(*pairs, "sudo_user");
  hold.reason = field(*pairs, "reason");
  // A release time that is present but unreadable rejects the line; ignoring it would make a
  // released hold look unreleased.
  if (pairs->count("released")) {
    hold.releasedMillis = timeField(*pairs, "released");
    if (!hold.releasedMillis) return std::nullopt;
    hold.releasedBy = field(*pairs, "released_by");
    hold.releasedSudoUser = field(*pairs, "released_sudo_user");
  }
  return hold;
}

// On failure `holds` may already contain the lines before the bad one, so callers must not use it
// then.
bool readHolds(const StationFolder& folder, std::vector<Hold>& holds, std::string& error) {
  std::optional<std::string> text = readAll(folder.fd(), kHoldsFile);
  if (!text) {
    error = std::string("cannot read ") + kHoldsFile + ": " + std::strerror(errno);
    return false;
  }
  size_t start = 0;
  for (size_t number = 1; start < text->size(); ++number) {
    size_t end = text->find('\n', start);
    std::string line = text->substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? text->size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::optional<Hold> hold = parseHoldLine(line);
    if (!hold) {
      // A hold that cannot be read might be the one that keeps a segment.
      error = std::string(kHoldsFile) + " line " + std::to_string(number) + " is not a hold";
      return false;
    }
    holds.push_back(*hold);
  }
  return true;
}

// Uses the effective user, by number when it has no passwd entry. Under sudo that is the target
// user, so SUDO_USER adds who ran it; an empty value counts as unset.
Actor currentActor() {
  Actor actor;
  const passwd* user = getpwuid(geteuid());
  actor.user = user ? user->pw_name : std::to_string(geteuid());
  if (const char* sudo = std::getenv("SUDO_USER"); sudo && *sudo) actor.sudoUser = sudo;
  return actor;
}

unsigned long placeHold(StationFolder& folder, Hold hold, std::string& error) {
  // Locked before the read, because both the new id and the rewritten file are derived from what
  // is read.
  folder.lock();
  std::vector<Hold> holds;
  if (!readHolds(folder, holds, error)) return 0;
  unsigned long last = 0;
  for (const Hold& other : holds) last = std::max(last, other.id);
  // One above the highest id, released holds included, since they stay in the file: ids 1, 2 and 5
  // give 6, an empty file gives 1. An id set by the caller is overwritten.
  hold.id = last + 1;
  holds.push_back(hold);
  error = writeHolds(folder, holds);
  return error.empty() ? hold.id : 0;
}

// Marks the hold instead of removing it, so the file keeps who placed and who released it.
std::string releaseHold(StationFolder& folder, unsigned long id, int64_t nowMillis,
                        const Actor& actor) {
  folder.lock();
  std::vector<Hold> holds;
  std::string error;
  if (!readHolds(folder, holds, error)) return error;
  auto hold = std::find_if(holds.begin(), holds.end(), [id](const Hold& h) { return h.id == id; });
  if (hold == holds.end()) return "no hold " + std::to_string(id);
  // A second release is refused, which preserves the first one's time and user.
  if (!hold->inForce()) return "hold " + std::to_string(id) + " was released before";
  hold->releasedMillis = nowMillis;
  hold->releasedBy = actor.user;
  hold->releasedSudoUser = actor.sudoUser;
  return writeHolds(folder, holds);
}
