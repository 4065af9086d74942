// brenlo-status [--verify] [--check [-w AGE[,MISSED]] [-c AGE[,MISSED]] |
// --prometheus FILE] [FOLDER...]: whether every station is recording, from
// its folder of segments alone.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "Reports.h"
#include "StationFolders.h"
#include "StationStatus.h"
#include "VerifiedCache.h"

namespace {

constexpr const char* kUsage =
    "usage: brenlo-status [--verify] [--check [-w AGE[,MISSED]] [-c AGE[,MISSED]] |\n"
    "                     --prometheus FILE] [FOLDER...]";

struct Options {
  bool verify = false;
  bool check = false;
  bool thresholds = false;  // -w or -c given
  CheckThresholds checkThresholds;
  std::string prometheusFile;
  std::vector<std::string> folders;
  std::string error;  // a usage error
};

// Parsing goes on after an error, so `check` is set even when --check follows the faulty word;
// main needs it to choose the form of the error. If there are several errors, the last one found
// in the loop is reported.
Options parseOptions(int argc, char** argv) {
  Options options;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // An empty word and a lone "-" count as folders, as does everything after "--".
    if (optionsEnd || word.empty() || word[0] != '-' || word == "-") {
      options.folders.push_back(word);
    } else if (word == "--") {
      optionsEnd = true;
    } else if (word == "--verify") {
      options.verify = true;
    } else if (word == "--check") {
      options.check = true;
    } else if ((word == "-w" || word == "-c") && i + 1 < argc) {
      options.thresholds = true;
      // The increment consumes the operand, so it is not read as a folder. The second argument
      // tells -c from -w.
      std::string error = parseThresholds(argv[++i], word == "-c", options.checkThresholds);
      if (!error.empty()) options.error = word + ": " + error;
    } else if (word == "-w" || word == "-c") {
      options.error = word + " needs a range";
    } else if (word == "--prometheus" && i + 1 < argc && argv[i + 1][0] != '\0') {
      options.prometheusFile = argv[++i];
    } else if (word == "--prometheus") {
      options.error = "--prometheus needs a FILE";
    } else {
      options.error = "unknown option " + word;
    }
  }
  // The combinations are checked after the loop because options may come in any order; an error
  // found earlier is not overwritten.
  if (options.error.empty() && options.check && !options.prometheusFile.empty()) {
    options.error = "--check and --prometheus exclude each other";
  }
  if (options.error.empty() && options.thresholds && !options.check) {
    options.error = "-w and -c go with --check";
  }
  return options;
}

// The report in the form asked for; its exit status.
int report(const Options& options, const std::vector<StationStatus>& stations) {
  // Each form has its own exit status: --check returns that of its result, --prometheus 1 when the
  // file cannot be written, and the table 0 whatever the stations' states.
  if (options.check) {
    CheckResult result = checkReport(stations, options.checkThresholds);
    std::fputs(result.line.c_str(), stdout);
    return result.status;
  }
  if (!options.prometheusFile.empty()) {
    std::string error =
        writeFileAtomically(options.prometheusFile, prometheusReport(stations, options.verify));
    if (!error.empty()) std::fprintf(stderr, "brenlo-status: %s\n", error.c_str());
    return error.empty() ? 0 : 1;
  }
  std::fputs(tableReport(stations).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  if (!options.error.empty()) {
    // With --check the error also goes to standard output, where the check's result line is
    // otherwise printed.
    if (options.check) std::fputs(checkUnknownReport(options.error).line.c_str(), stdout);
    std::fprintf(stderr, "brenlo-status: %s\n%s\n", options.error.c_str(), kUsage);
    return checkUnknown;
  }
  std::vector<std::string> folders = options.folders;
  std::string error;
  // The default root is listed only when no folder was given. A root without folders is not an
  // error and gives a report on no stations.
  if (folders.empty() && !stationFolders(kStationsRoot, folders, error)) {
    if (options.check) std::fputs(checkUnknownReport(error).line.c_str(), stdout);
    std::fprintf(stderr, "brenlo-status: %s\n", error.c_str());
    return options.check ? checkUnknown : 1;
  }

  std::optional<VerifiedCache> cache;
  if (options.verify) cache.emplace(VerifiedCache::defaultFile());
  StatusOptions statusOptions;
  // Taken once, so that all stations are judged against the same moment.
  statusOptions.now = static_cast<long long>(std::time(nullptr));
  // Points into `cache`, which must stay in place until the last readStation returns.
  statusOptions.verify = cache ? &*cache : nullptr;
  std::vector<StationStatus> stations;
  for (const std::string& folder : folders) stations.push_back(readStation(folder, statusOptions));
  // Saved after the last station, when the cache knows every folder and segment of this run. A
  // failure here is a warning and does not change the exit status, as the next run merely decodes
  // more.
  if (cache) {
    std::string saveError = cache->save();
    if (!saveError.empty()) {
      std::fprintf(stderr, "brenlo-status: cannot keep the list of verified segments: %s\n",
                   saveError.c_str());
    }
  }
  return report(options, stations);
}
