// Legal holds: spans of air time whose segments brenlo-retention never
// deletes, kept in "holds.txt" beside a station's segments (a name no
// segment can take), so that they live as long as the recordings, through
// restarts and package upgrades. The file is for people and scripts alike:
// a '#' header, then one line per hold in logfmt,
//   id=3 from=2026-11-10T00:00:00.000Z to=2026-11-12T00:00:00.000Z
//   placed=2026-12-31T19:40:00.000Z by=root sudo_user=alice reason="complaint 17"
// and, once released, released=... released_by=... (released_sudo_user=...) on the same line, so
// the file keeps who held and who released what. It is replaced as a whole (written beside, synced,
// renamed, the folder synced) under the folder's lock, which a retention run holds while it
// deletes.
#ifndef BRENLO_RETENTION_HOLDS_H
#define BRENLO_RETENTION_HOLDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr const char* kHoldsFile = "holds.txt";

struct Hold {
  unsigned long id = 0;
  int64_t fromMillis = 0;  // air time, ms since the Unix epoch, ends included
  int64_t toMillis = 0;
  int64_t placedMillis = 0;
  std::string by;        // the user who placed it
  std::string sudoUser;  // $SUDO_USER then, when set
  std::string reason;
  std::optional<int64_t> releasedMillis;
  std::string releasedBy;
  std::string releasedSudoUser;

  bool inForce() const { return !releasedMillis; }
  // Whether the air span [start, end] (ms) touches the hold.
  bool touches(int64_t startMillis, int64_t endMillis) const {
    return startMillis <= toMillis && endMillis >= fromMillis;
  }
};

std::string formatHoldLine(const Hold& hold);  // with its line end
std::optional<Hold> parseHoldLine(const std::string& line);

// Every hold in `folder`'s file, released ones too; none when there is no
// file. False, with `error` set, when the file exists but cannot be read or
// holds a line that is not a hold (then nothing may be deleted there).
class StationFolder;
bool readHolds(const StationFolder& folder, std::vector<Hold>& holds, std::string& error);

// Who runs this: the effective user's name (its number where it has none)
// and $SUDO_USER when set.
struct Actor {
  std::string user;
  std::string sudoUser;
};
Actor currentActor();

// Adds a hold under the folder's lock, with the next free id; that id, or 0
// with `error` set.
unsigned long placeHold(StationFolder& folder, Hold hold, std::string& error);
// Marks hold `id` released; "" or what failed (no such hold, already released).
std::string releaseHold(StationFolder& folder, unsigned long id, int64_t nowMillis,
                        const Actor& actor);

#endif
