/*
 * Maps the command line to a retention run or to placing, releasing or listing holds, and the
 * outcome to an exit code. Arguments are checked before a folder is opened. A run settles the keep
 * time for each folder and hands it to runRetention, while the hold commands open the
 * StationFolder themselves. Runs and listings go on past a folder that fails and return the
 * failure at the end.
 */
#include "RetentionCommands.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Console.h"
#include "Escape.h"
#include "HoldTime.h"
#include "Holds.h"
#include "Retention.h"
#include "RetentionConfig.h"
#include "StationFolder.h"
#include "StationFolders.h"

namespace {

constexpr const char* kUsage =
    "usage: brenlo-retention [--dry-run] [--keep DAYS] [--config DIR] [FOLDER...]\n"
    "       brenlo-retention hold FOLDER FROM TO REASON\n"
    "       brenlo-retention release FOLDER ID\n"
    "       brenlo-retention holds [FOLDER...]";

// Returns the exit code, so that a caller can end with it. `why` is printed as given, which is why
// parseRunArgs escapes the option it names.
int usage(const std::string& why) {
  console::err("brenlo-retention: " + why);
  console::err(kUsage, console::Priority::info);
  return retentionUsage;
}

// Wall-clock time since the Unix epoch, the same scale as the air times of holds.
int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Trailing slashes go first, so "/a/b/" gives "b" and not an empty name; keepDaysFor looks up the
// station's settings by this name.
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folders named, or every station folder; false when the root cannot be read.
bool foldersToTreat(const std::vector<std::string>& named, std::vector<std::string>& folders) {
  // Named folders are not checked here; one that cannot be opened is reported when its turn comes.
  if (!named.empty()) {
    folders = named;
    return true;
  }
  std::string error;
  if (stationFolders(kStationsRoot, folders, error)) return true;
  console::err("brenlo-retention: " + escapeText(error));
  return false;
}

struct RunArgs {
  bool dryRun = false;
  // Unset leaves the keep time to the configuration.
  std::optional<long> keepDays;
  std::string configFolder = kConfigFolder;
  // Empty means every station folder.
  std::vector<std::string> folders;
};

// Fills `args` and returns "" or what is wrong. Options and folders may be mixed; after "--" every
// word is a folder, even one starting with '-'.
std::string parseRunArgs(int argc, char** argv, RunArgs& args) {
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (optionsEnd || word.empty() || word[0] != '-') {
      args.folders.push_back(word);
    } else if (word == "--") {
      optionsEnd = true;
    } else if (word == "--dry-run") {
      args.dryRun = true;
    } else if (word == "--keep" && i + 1 < argc) {
      // Steps over the value, so that the loop does not take it for a folder.
      args.keepDays = parseKeepDays(argv[++i]);
      if (!args.keepDays) return "--keep takes a whole number of days from 1";
    } else if (word == "--config" && i + 1 < argc) {
      args.configFolder = argv[++i];
    } else if (word == "--keep" || word == "--config") {
      // Reached only when the option is the last word, since the branches above need a word after
      // it.
      return word + " needs a value";
    } else {
      return "unknown option " + escapeText(word);
    }
  }
  return "";
}

// The keep time of the station at `folder`: --keep, else its own .conf,
// else its section of retention.conf, else the global one. False on a
// configuration error.
bool keepDaysFor(const RunArgs& args, const RetentionConfig& config, const std::string& folder,
                 std::optional<long>& days) {
  // Comes before any configuration is read for the station, so that --keep works whatever is in
  // there.
  if (args.keepDays) {
    days = args.keepDays;
    return true;
  }
  std::string station = baseName(folder);
  std::string error;
  if (!stationKeepDays(args.configFolder, station, days, error)) {
    console::err("brenlo-retention: " + escapeText(error));
    return false;
  }
  // Still empty when the station has no setting of its own.
  if (days) return true;
  auto section = config.stationDays.find(station);
  days =
      section != config.stationDays.end() ? std::optional<long>(section->second) : config.keepDays;
  return true;
}

int runCommand(int argc, char** argv) {
  RunArgs args;
  if (std::string error = parseRunArgs(argc, argv, args); !error.empty()) return usage(error);
  RetentionConfig config;
  std::string error;
  // With --keep the configuration is not read, as keepDaysFor would not use it. Without it, an
  // unreadable one ends the command before any folder is touched.
  if (!args.keepDays && !readRetentionConfig(args.configFolder, config, error)) {
    console::err("brenlo-retention: " + escapeText(error) + "; nothing deleted");
    return retentionFailed;
  }
  std::vector<std::string> folders;
  if (!foldersToTreat(args.folders, folders)) return retentionFailed;
  bool failed = false;
  RunOptions options;
  options.dryRun = args.dryRun;
  // Taken once, so that each station is judged against the same moment however long the ones
  // before it take.
  options.nowMillis = nowMillis();
  for (const std::string& folder : folders) {
    std::optional<long> days;
    if (!keepDaysFor(args, config, folder, days)) {
      failed = true;
      continue;
    }
    // Not a failure: the folder is skipped and the exit code stays as it was.
    if (!days) {
      console::out(escapeText(baseName(folder)) +
                   ": no keep time (KEEP_DAYS) set; nothing deleted");
      continue;
    }
    options.keepDays = *days;
    // The run stands left of ||, so that it still takes place after an earlier folder has failed.
    failed = runRetention(folder, options).failed || failed;
  }
  return failed ? retentionFailed : retentionOk;
}

int holdCommand(int argc, char** argv) {
  // The program, the word "hold" and four arguments make six.
  if (argc != 6) return usage("hold takes FOLDER FROM TO REASON");
  std::string error;
  std::optional<int64_t> from = parseHoldTime(argv[3], error);
  if (!from) return usage("FROM: " + error);
  std::optional<int64_t> to = parseHoldEnd(argv[4], *from, error);
  if (!to) return usage("TO: " + error);
  // Both ends are included, so TO equal to FROM is a valid hold of one millisecond.
  if (*to < *from) return usage("TO is before FROM");
  if (argv[5][0] == '\0') return usage("a hold needs a REASON");
  StationFolder folder(argv[2]);
  if (folder.fd() < 0) {
    console::err("brenlo-retention: cannot open " + escapeText(argv[2]) + ": " + folder.error());
    return retentionFailed;
  }
  Hold hold;
  hold.fromMillis = *from;
  hold.toMillis = *to;
  hold.placedMillis = nowMillis();
  Actor actor = currentActor();
  hold.by = actor.user;
  hold.sudoUser = actor.sudoUser;
  hold.reason = argv[5];
  // The id in `hold` is still 0 here; placeHold picks the real one under the folder's lock.
  unsigned long id = placeHold(folder, hold, error);
  if (id == 0) {
    console::err("brenlo-retention: " + escapeText(error));
    return retentionFailed;
  }
  // Only the number goes to standard output, so that a script can keep it for a later release.
  std::printf("%lu\n", id);
  return retentionOk;
}

int releaseCommand(int argc, char** argv) {
  if (argc != 4) return usage("release takes FOLDER ID");
  char* end = nullptr;
  unsigned long id = std::strtoul(argv[3], &end, 10);
  // strtoul stops at the first character it cannot use, so "3x" leaves `end` at 'x' and is
  // refused. 0 is no hold's number, as placeHold returns it for failure.
  if (argv[3][0] == '\0' || *end != '\0' || id == 0) return usage("ID is a hold's number");
  StationFolder folder(argv[2]);
  // releaseHold is called only when the folder could be opened; either way an empty `error` means
  // success.
  std::string error = folder.fd() < 0
                          ? "cannot open " + std::string(argv[2]) + ": " + folder.error()
                          : releaseHold(folder, id, nowMillis(), currentActor());
  if (!error.empty()) {
    console::err("brenlo-retention: " + escapeText(error));
    return retentionFailed;
  }
  return retentionOk;
}

// "root", or "root (sudo alice)".
std::string actorText(const std::string& user, const std::string& sudoUser) {
  return sudoUser.empty() ? user : user + " (sudo " + sudoUser + ")";
}

// One tab-separated line; the order of its fields must match the header in holdsCommand.
std::string holdRow(const std::string& station, const Hold& hold) {
  std::string state = "in force";
  if (!hold.inForce()) {
    // releasedMillis has a value here, since inForce() is false only when it is set.
    state = "released " + formatUtcMillis(*hold.releasedMillis) + " by " +
            actorText(hold.releasedBy, hold.releasedSudoUser);
  }
  return escapeText(station) + "\t" + std::to_string(hold.id) + "\t" +
         formatUtcMillis(hold.fromMillis) + "\t" + formatUtcMillis(hold.toMillis) + "\t" +
         formatUtcMillis(hold.placedMillis) + "\t" + escapeText(actorText(hold.by, hold.sudoUser)) +
         "\t" + escapeText(state) + "\t" + escapeText(hold.reason);
}

int holdsCommand(int argc, char** argv) {
  // Called only when argv[1] is "holds", so argc is at least 2 and the range is at worst empty.
  std::vector<std::string> named(argv + 2, argv + argc);
  std::vector<std::string> folders;
  if (!foldersToTreat(named, folders)) return retentionFailed;
  bool failed = false;
  std::string text = "# STATION\tID\tFROM\tTO\tPLACED\tBY\tSTATE\tREASON\n";
  for (const std::string& path : folders) {
    StationFolder folder(path);
    std::vector<Hold> holds;
    // Starts as the folder's own error, because readHolds is not called when the folder could not
    // be opened.
    std::string error = folder.error();
    if (folder.fd() < 0 || !readHolds(folder, holds, error)) {
      console::err("brenlo-retention: " + escapeText(path) + ": " + escapeText(error));
      failed = true;
      continue;
    }
    for (const Hold& hold : holds) text += holdRow(baseName(path), hold) + "\n";
  }
  // Rows of the folders that could be read are printed even when others failed, and the header
  // even when there are no holds.
  std::fputs(text.c_str(), stdout);
  return failed ? retentionFailed : retentionOk;
}

}  // namespace

int retentionMain(int argc, char** argv) {
  // Without arguments the command is empty and falls through to a run over every station. A folder
  // called "hold" can be given as "./hold" or after "--".
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "hold") return holdCommand(argc, argv);
  if (command == "release") return releaseCommand(argc, argv);
  if (command == "holds") return holdsCommand(argc, argv);
  return runCommand(argc, argv);
}
