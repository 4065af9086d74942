// One station's status, read from its folder alone: the segment names, the
// STREAMINFO of the newest segment, the sizes of the last day's segments and
// the free space, the timeline lines of the oldest and the newest segment,
// brenlo-retention's holds and the state of its last run; with
// verification, every segment not verified before is decoded too.
#ifndef BRENLO_STATUS_STATION_STATUS_H
#define BRENLO_STATUS_STATION_STATUS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Holds.h"
#include "SegmentName.h"

class VerifiedCache;

enum class State { recording, late, waiting, missing };
const char* stateName(State state);

// A station is recording while its newest segment is at most one segment
// length plus this many seconds old: room for the encode, which names a
// segment before it is written (4.9 s for an hour), a reconnect that costs
// a few seconds, and a check run once a minute.
constexpr long long kLateMarginSeconds = 60;
// Names are whole seconds, so consecutive segments are named up to a second
// further apart than their length; a spacing beyond one length plus this
// counts as missed audio.
constexpr double kNameToleranceSeconds = 2.0;
constexpr long long kDaySeconds = 24 * 60 * 60;
// With verification, a station whose newest segments, over at least
// kSilentSeconds, all peak below kSilentPeak (of 32767: about -66 dBFS) is
// silent, as one is whose studio link failed.
constexpr int kSilentPeak = 16;
constexpr double kSilentSeconds = 60;

struct Finding {
  std::string file;
  std::string what;
};

struct StationStatus {
  std::string name;    // the folder's base name
  std::string folder;  // as given
  State state = State::missing;
  std::string folderError;  // why a missing station's folder could not be read

  size_t segments = 0;
  double segmentSeconds = 0;  // 0 while no segment could be read
  std::string newest;         // the newest segment's file name
  long long newestSecond = 0;
  long long ageSeconds = 0;
  double missedSeconds = 0;  // over the last 24 hours

  std::optional<uint64_t> freeBytes;
  std::optional<double> daysLeft;

  // What brenlo-retention keeps: the air time of the oldest segment's first
  // sample and the days from it to the newest one's last; the holds in
  // force; its last run and last run without a failure.
  std::optional<int64_t> oldestAirMillis;
  std::optional<double> keptDays;
  std::vector<Hold> holds;
  std::string holdsError;  // why holds.txt could not be read
  std::optional<int64_t> retentionRunMillis;
  std::optional<int64_t> retentionSuccessMillis;

  std::vector<Finding> broken;   // files named like segments that are not whole segments
  std::vector<Finding> strange;  // names ending in ".flac" that are not a Unix time
  bool verified = false;         // every segment was checked (--verify)
  bool silent = false;           // with verification: the newest segments are silence
  int silentPeak = 0;            // the loudest sample of those
};

struct StatusOptions {
  long long now = 0;
  VerifiedCache* verify = nullptr;  // decode new segments when set
};

StationStatus readStation(const std::string& folder, const StatusOptions& options);

// Audio not recorded over the 24 hours before `now`: for each name in that
// window (a name after `now` is none), the spacing from the name before it beyond one segment
// length, if more than the tolerance. Names of one second (T, T-1, ...) are 0 apart. `names` are
// sorted.
double missedAudio(const std::vector<SegmentName>& names, double segmentSeconds, long long now);

#endif
