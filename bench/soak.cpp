// bench/soak: chaos on one machine, on loopback. A timecoded live source
// plays to a real Icecast; several brenlo instances record it (one through
// a relay whose connections can be cut, one into a small tmpfs that can be
// filled, when run as root); for the given minutes a seeded random schedule
// of events strikes them: the source dropped and back, Icecast restarted,
// the listener connection cut, the source stalled past Icecast's time-out,
// the disk full for 30 s, SIGSTOP/SIGCONT, SIGTERM and a restart. At the end
// it checks the segments and the timelines against the source's own clock:
// every segment whole (MD5 set and right, its sample count the timeline's),
// no programme audio recorded twice, a gap in the recording only where an
// event made one unavoidable, air times and each join's missing air time
// within 100 ms of the source's, and no growth of descriptors, threads or
// memory in the instance left alone.
// It prints one table and exits 1 when an invariant broke.
//
//   brenlo_soak [--minutes M] [--seed S] [--instances N] [--brenlo PROGRAM]
//               [--kinds KIND,...] [--logs DIR]
//
// --kinds strikes only the events named (as in the table), to look into one;
// --logs keeps each instance's console and the schedule in DIR.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IcecastServer.h"
#include "TestSupport.h"
#include "TimecodedSource.h"
#include "Timeline.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int kRate = 44100;
constexpr int kSegmentSeconds = 10;
constexpr int64_t kToleranceMicros = 100 * 1000;
constexpr size_t kDiskBytes = size_t(256) << 20;

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

enum Kind { sourceDrop, icecastRestart, listenerCut, sourceStall, diskFull, stopCont, termRestart };
constexpr int kKinds = 7;
const char* const kKindNames[kKinds] = {"source_drop",    "icecast_restart", "listener_cut",
                                        "source_stall",   "disk_full_30s",   "sigstop_sigcont",
                                        "sigterm_restart"};

struct Event {
  Kind kind;
  int instance = -1;  // -1: every instance
  int64_t start = 0;  // real µs
  int64_t end = 0;
  double unavoidable = 0;  // seconds no recorder could have kept
  size_t rssKiB = 0;       // of the instance left alone, once the event is over
};

struct Usage {
  size_t fds = 0;
  size_t threads = 0;
  size_t rssKiB = 0;
};

Usage usageOf(pid_t pid) {
  Usage usage;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++usage.fds;
  }
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::stoul(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) usage.rssKiB = std::stoul(line.substr(6));
  }
  return usage;
}

struct Instance {
  fs::path folder;
  std::string url;
  bool viaRelay = false;
  bool smallDisk = false;
  bool leftAlone = false;  // no signals: its resources are watched
  std::unique_ptr<Process> process;
  std::vector<std::string> logs;  // out and err of the processes that ended
};

struct Options {
  int minutes = 60;
  uint32_t seed = 1;
  int instances = 3;
  std::string brenlo = brenloBinary();
  std::vector<Kind> kinds;  // empty: every kind
  std::string logs;
};

bool parseKinds(const std::string& list, std::vector<Kind>& kinds) {
  std::istringstream in(list);
  for (std::string name; std::getline(in, name, ',');) {
    const char* const* found = std::find(kKindNames, kKindNames + kKinds, name);
    if (found == kKindNames + kKinds) return false;
    kinds.push_back(static_cast<Kind>(found - kKindNames));
  }
  return !kinds.empty();
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--minutes") {
      options.minutes = std::atoi(argv[++i]);
    } else if (arg == "--seed") {
      options.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--instances") {
      options.instances = std::atoi(argv[++i]);
    } else if (arg == "--brenlo") {
      options.brenlo = argv[++i];
    } else if (arg == "--kinds") {
      if (!parseKinds(argv[++i], options.kinds)) return false;
    } else if (arg == "--logs") {
      options.logs = argv[++i];
    } else {
      return false;
    }
  }
  return options.minutes > 0 && options.instances >= 3;
}

// Where a stretch of recorded audio lies in the source's loop: an index of
// every 4-sample key of the loop, then a check of 256 samples to within 2
// (two decodes of the same frames differ by 1 in scattered samples).
class Locator {
 public:
  explicit Locator(const std::vector<int16_t>& loop) : loop_(loop) {
    for (uint32_t i = 0; i + 4 <= loop.size(); ++i) index_.push_back({key(&loop[i]), i});
    std::sort(index_.begin(), index_.end());
  }
  // The loop sample that recorded[at] is, or -1.
  long find(const std::vector<int16_t>& recorded, size_t at) const {
    if (at + kCheck > recorded.size()) return -1;
    auto range = std::equal_range(index_.begin(), index_.end(),
                                  std::make_pair(key(&recorded[at]), uint32_t{0}),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    long found = -1;
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second + kCheck > loop_.size()) continue;
      size_t i = 0;
      while (i < kCheck && std::abs(loop_[it->second + i] - recorded[at + i]) <= 2) ++i;
      if (i < kCheck) continue;
      if (found >= 0) return -1;
      found = it->second;
    }
    return found;
  }

 private:
  static constexpr size_t kCheck = 256;
  static uint64_t key(const int16_t* s) {
    uint64_t k = 0;
    for (int i = 0; i < 4; ++i) k = (k << 16) | static_cast<uint16_t>(s[i]);
    return k;
  }
  const std::vector<int16_t>& loop_;
  std::vector<std::pair<uint64_t, uint32_t>> index_;
};

// One piece of a segment between joins, on the source's clock.
struct Piece {
  int64_t air = 0;  // µs, as the timeline says
  uint64_t samples = 0;
  int uncertaintyMicros = 0;
  std::string segment;
  std::optional<double> missing;  // the join it begins with says this much is missing
  bool located = false;
  int64_t sourceAir = 0;  // µs: when the source played its first sample
};

// Where a piece begins in its segment, and what the timeline says of it.
struct PieceStart {
  uint64_t offset = 0;
  int64_t air = 0;
  std::optional<double> missing;
};

class Soak {
 public:
  explicit Soak(const Options& options) : options_(options), random_(options.seed) {}

  int run();

 private:
  void startInstances();
  void startBrenlo(Instance& instance);
  void stopBrenlo(Instance& instance);
  bool mountSmallDisk(const fs::path& folder);
  void strike(Kind kind);
  // The mount may refuse a source for a moment after a restart.
  void startSource() {
    for (int attempt = 0;; ++attempt) {
      try {
        source_->start();
        return;
      } catch (const std::runtime_error&) {
        if (attempt == 20) throw;
        sleepFor(0.5);
      }
    }
  }
  std::vector<Kind> kinds() const;
  void keepLogs(const fs::path& dir) const;
  void check();
  void checkInstance(size_t index, const Instance& instance);
  void locate(Piece& piece, const std::vector<int16_t>& samples, uint64_t begin, uint64_t end,
              const Locator& locator);
  void checkMissing(const std::string& name, const Piece& before, const Piece& after);
  void broke(const std::string& what) {
    ++broken_;
    if (broken_ <= 40) std::printf("BROKEN: %s\n", what.c_str());
  }
  void sleepFor(double secondsToWait) {
    std::this_thread::sleep_for(milliseconds(static_cast<int64_t>(secondsToWait * 1000)));
  }
  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }

  Options options_;
  std::mt19937 random_;
  TempDir root_;
  std::unique_ptr<IcecastServer> server_;
  std::unique_ptr<TimecodedSource> source_;
  std::unique_ptr<TcpRelay> relay_;
  std::vector<Instance> instances_;
  std::vector<fs::path> mounted_;
  std::vector<Event> events_;
  Usage early_;
  Usage late_;
  size_t broken_ = 0;
  double lostByKind_[kKinds] = {};
  double unexplainedLost_ = 0;
  int64_t worstAirError_ = 0;
  size_t segments_ = 0;
  size_t located_ = 0;
  size_t joinsChecked_ = 0;
  int64_t worstMissingError_ = 0;
  size_t lossesAtStart_ = 0;  // gaps at a process's first join, which knows no previous audio
};

bool Soak::mountSmallDisk(const fs::path& folder) {
  if (geteuid() != 0) return false;
  isolateMounts();
  std::string options = "size=" + std::to_string(kDiskBytes);
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
  mounted_.push_back(folder);
  return true;
}

void Soak::startBrenlo(Instance& instance) {
  if (instance.process) {
    instance.logs.push_back(instance.process->out() + instance.process->err());
  }
  instance.process = std::make_unique<Process>(
      std::vector<std::string>{options_.brenlo, instance.url, std::to_string(kSegmentSeconds)},
      instance.folder);
}

void Soak::stopBrenlo(Instance& instance) {
  if (!instance.process) return;
  kill(instance.process->pid(), SIGTERM);
  if (!instance.process->waitExit(seconds(120))) {
    broke(instance.folder.filename().string() + ": did not end within 120 s of SIGTERM");
  }
  instance.process->stop();
}

void Soak::startInstances() {
  for (int i = 0; i < options_.instances; ++i) {
    Instance instance;
    instance.folder = root_.path() / ("station" + std::to_string(i));
    fs::create_directory(instance.folder);
    instance.viaRelay = i == 0;
    instance.leftAlone = i == 2;
    instance.smallDisk = i == 1 && mountSmallDisk(instance.folder);
    instance.url = instance.viaRelay
                       ? "http://127.0.0.1:" + std::to_string(relay_->port()) + "/live.mp3"
                       : server_->url("/live.mp3");
    instances_.push_back(std::move(instance));
  }
  for (Instance& instance : instances_) startBrenlo(instance);
}

std::vector<Kind> Soak::kinds() const {
  std::vector<Kind> all = {sourceDrop,  icecastRestart, listenerCut,
                           sourceStall, stopCont,       termRestart};
  if (instances_[1].smallDisk) all.push_back(diskFull);
  if (options_.kinds.empty()) return all;
  std::vector<Kind> chosen;
  for (Kind kind : options_.kinds) {
    if (std::find(all.begin(), all.end(), kind) != all.end()) chosen.push_back(kind);
  }
  return chosen;
}

// Fills the small disk to its last byte; the filler goes 30 s later.
bool fillDisk(const fs::path& filler) {
  std::ofstream out(filler, std::ios::binary);
  std::string block(1 << 20, '\x5a');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
  return true;
}

void Soak::strike(Kind kind) {
  Event event{kind};
  event.start = nowMicros();
  switch (kind) {
    case sourceDrop: {
      source_->stop();
      sleepFor(uniform(3, 15));
      startSource();
      break;
    }
    case sourceStall: {
      // Past Icecast's source time-out (10 s): the server has dropped the
      // source, which notices only when it sends again, so it connects anew,
      // as an encoder that comes back does.
      source_->pause();
      sleepFor(uniform(11, 16));
      source_->stop();
      startSource();
      break;
    }
    case icecastRestart: {
      server_->restart();
      source_->stop();
      startSource();
      break;
    }
    case listenerCut:
      event.instance = 0;
      relay_->cut();
      break;
    case diskFull: {
      event.instance = 1;
      fs::path filler = instances_[1].folder / "filler";
      fillDisk(filler);
      sleepFor(30);
      fs::remove(filler);
      break;
    }
    case stopCont: {
      event.instance = std::uniform_int_distribution<int>(0, 1)(random_);
      pid_t pid = instances_[static_cast<size_t>(event.instance)].process->pid();
      kill(pid, SIGSTOP);
      sleepFor(uniform(2, 10));
      kill(pid, SIGCONT);
      break;
    }
    case termRestart: {
      event.instance = std::uniform_int_distribution<int>(0, 1)(random_);
      Instance& instance = instances_[static_cast<size_t>(event.instance)];
      stopBrenlo(instance);
      startBrenlo(instance);
      // Down from the tail until the new process hears the stream again.
      instance.process->waitForOut("\tLink succeeded", seconds(30));
      break;
    }
  }
  event.end = nowMicros();
  // Off the air, or a process that could not listen: no recorder keeps that.
  // A stopped process is not deaf: its audio waits in the socket and in
  // Icecast's queue (512 KiB, 32 s of this stream, longer than any stop).
  bool offAir = kind == sourceDrop || kind == sourceStall || kind == icecastRestart;
  bool deaf = kind == termRestart;
  if (offAir || deaf) event.unavoidable = double(event.end - event.start) / 1e6;
  event.rssKiB = usageOf(instances_[2].process->pid()).rssKiB;
  events_.push_back(event);
}

int Soak::run() {
  server_ = std::make_unique<IcecastServer>();
  source_ = std::make_unique<TimecodedSource>(*server_, "/live.mp3", root_.path(), 120);
  if (!source_->ready()) {
    std::printf("the timecoded source could not be made\n");
    return 2;
  }
  source_->start();
  relay_ = std::make_unique<TcpRelay>(server_->port());
  startInstances();

  const int64_t begin = nowMicros();
  const int64_t until = begin + int64_t(options_.minutes) * 60 * 1000000;
  // At least 100 events in an hour, at the same pace in shorter runs.
  const double meanGap = 60.0 * options_.minutes / std::max(10.0, options_.minutes * 110.0 / 60.0);
  const std::vector<Kind> available = kinds();
  if (available.empty()) {
    std::printf("none of the kinds asked for can be struck here\n");
    return 2;
  }
  bool sampledEarly = false;
  while (nowMicros() < until) {
    sleepFor(uniform(0.3, 1.0) * meanGap);
    if (!sampledEarly && nowMicros() - begin > 45 * 1000000) {
      early_ = usageOf(instances_[2].process->pid());
      sampledEarly = true;
    }
    if (nowMicros() >= until - 20 * 1000000) break;
    Kind kind = available[std::uniform_int_distribution<size_t>(0, available.size() - 1)(random_)];
    strike(kind);
  }
  sleepFor(15);  // the last event's reconnects settle
  late_ = usageOf(instances_[2].process->pid());
  for (Instance& instance : instances_) stopBrenlo(instance);
  if (!options_.logs.empty()) keepLogs(options_.logs);
  check();
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  return broken_ == 0 ? 0 : 1;
}

// Each instance's console, process by process, and the schedule, with real
// times in µs, to lay beside the timelines.
void Soak::keepLogs(const fs::path& dir) const {
  fs::create_directories(dir);
  for (const Instance& instance : instances_) {
    std::ofstream log(dir / (instance.folder.filename().string() + ".log"));
    for (const std::string& earlier : instance.logs) log << earlier << "--- restarted\n";
    if (instance.process) log << instance.process->out() << instance.process->err();
  }
  std::ofstream schedule(dir / "events.txt");
  for (const Event& e : events_) {
    schedule << kKindNames[e.kind] << " instance=" << e.instance << " start=" << e.start
             << " end=" << e.end << " unavoidable=" << e.unavoidable
             << " left_alone_rss_kib=" << e.rssKiB << "\n";
  }
}

// The event that a loss beginning at real time `micros` for `instance`
// comes from: of those whose window holds it, the last to begin; or -1.
long eventAt(const std::vector<Event>& events, int64_t micros, int instance) {
  long found = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.instance >= 0 && e.instance != instance) continue;
    // A reconnect takes a few seconds after the event's end.
    if (micros >= e.start - 2000000 && micros <= e.end + 15000000) found = static_cast<long>(i);
  }
  return found;
}

// When the source played the piece's first sample, from a stretch a few
// frames in (past a decoder's start-up) found in the source's loop.
void Soak::locate(Piece& piece, const std::vector<int16_t>& samples, uint64_t begin, uint64_t end,
                  const Locator& locator) {
  size_t probe = static_cast<size_t>(begin) + 4 * 1152;
  if (probe + 256 > static_cast<size_t>(end)) return;
  long at = locator.find(samples, probe);
  if (at < 0) return;
  // The loop repeats: the occurrence nearest the timeline's time.
  int64_t into = static_cast<int64_t>(probe - begin) * 1000000 / kRate;
  int64_t told = piece.air + into;
  uint64_t loop = source_->reference().size();
  uint64_t guess = source_->sampleAt(told);
  uint64_t base = guess - guess % loop;
  int64_t best = INT64_MAX;
  for (uint64_t k : {base + at - (base >= loop ? loop : 0), base + at, base + at + loop}) {
    int64_t error = told - source_->onAirMicros(k);
    if (std::llabs(error) < std::llabs(best)) best = error;
  }
  ++located_;
  piece.located = true;
  piece.sourceAir = told - best - into;
}

// A join's missing air time against what the source's clock says is
// missing between the pieces around it.
void Soak::checkMissing(const std::string& name, const Piece& before, const Piece& after) {
  if (!after.missing || !before.located || !after.located) return;
  int64_t truth = after.sourceAir - (before.sourceAir + int64_t(before.samples) * 1000000 / kRate);
  int64_t error = static_cast<int64_t>(std::llround(*after.missing * 1e6)) - truth;
  ++joinsChecked_;
  worstMissingError_ = std::max<int64_t>(worstMissingError_, std::llabs(error));
  if (std::llabs(error) > kToleranceMicros) {
    broke(name + "/" + after.segment + ": the join says " + std::to_string(*after.missing) +
          " s missing, the source " + std::to_string(double(truth) / 1e6) + " s");
  }
}

void Soak::checkInstance(size_t index, const Instance& instance) {
  const std::string name = instance.folder.filename().string();
  std::map<std::string, TimelineRecord> lines;
  for (const TimelineRecord& record : timelineOf(instance.folder)) lines[record.segment] = record;
  std::vector<Piece> pieces;
  Locator locator(source_->reference());
  for (const fs::path& file : segmentFiles(instance.folder)) {
    ++segments_;
    FlacContents contents = decodeFlac(file);
    const std::string segment = file.filename().string();
    if (!contents.decoded || contents.md5 == kUnsetMd5 ||
        contents.md5 != pcmMd5(contents.samples) ||
        contents.totalSamples != contents.samples.size()) {
      broke(name + "/" + segment + ": not a whole segment");
      continue;
    }
    auto line = lines.find(segment);
    if (line == lines.end()) {
      broke(name + "/" + segment + ": no timeline line");
      continue;
    }
    const TimelineRecord& record = line->second;
    if (record.samples != contents.totalSamples) {
      broke(name + "/" + segment + ": " + std::to_string(contents.totalSamples) +
            " samples, the timeline says " + std::to_string(record.samples));
    }
    // Pieces between joins, and the source's own air time of a sample in each.
    std::vector<PieceStart> starts = {{0, record.airMillis * 1000, std::nullopt}};
    for (const TimelineJoin& join : record.joins) {
      if (join.offset == 0) {
        starts[0] = {0, join.airMillis * 1000, join.missingSeconds};
      } else {
        starts.push_back({join.offset, join.airMillis * 1000, join.missingSeconds});
      }
    }
    for (size_t p = 0; p < starts.size(); ++p) {
      uint64_t end = p + 1 < starts.size() ? starts[p + 1].offset : record.samples;
      Piece piece{starts[p].air, end - starts[p].offset, record.uncertaintyMillis * 1000, segment,
                  starts[p].missing};
      locate(piece, contents.samples, starts[p].offset, end, locator);
      if (piece.located) {
        int64_t error = piece.air - piece.sourceAir;
        worstAirError_ = std::max<int64_t>(worstAirError_, std::llabs(error));
        if (std::llabs(error) > kToleranceMicros + piece.uncertaintyMicros) {
          broke(name + "/" + segment + ": air time off by " + std::to_string(error / 1000) + " ms");
        }
      }
      pieces.push_back(piece);
    }
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.air < b.air; });
  for (size_t i = 1; i < pieces.size(); ++i) {
    int64_t prevEnd = pieces[i - 1].air + int64_t(pieces[i - 1].samples) * 1000000 / kRate;
    int64_t gap = pieces[i].air - prevEnd;
    int64_t slack =
        kToleranceMicros + pieces[i].uncertaintyMicros + pieces[i - 1].uncertaintyMicros;
    checkMissing(name, pieces[i - 1], pieces[i]);
    if (gap > slack && !pieces[i].missing) ++lossesAtStart_;
    if (gap < -slack) {
      broke(name + ": " + std::to_string(-gap / 1000) + " ms recorded twice before " +
            pieces[i].segment);
    } else if (gap > slack) {
      long e = eventAt(events_, prevEnd, static_cast<int>(index));
      if (e < 0) {
        unexplainedLost_ += double(gap) / 1e6;
        broke(name + ": " + std::to_string(gap / 1000) + " ms missing before " + pieces[i].segment +
              " where no event was");
      } else {
        lostByKind_[events_[static_cast<size_t>(e)].kind] += double(gap) / 1e6;
      }
    }
  }
}

void Soak::check() {
  for (size_t i = 0; i < instances_.size(); ++i) checkInstance(i, instances_[i]);
  // Resources of the instance left alone, after its first 45 s and at the end.
  if (late_.fds > early_.fds + 4) {
    broke("descriptors grew from " + std::to_string(early_.fds) + " to " +
          std::to_string(late_.fds));
  }
  if (late_.threads > early_.threads + 4) {
    broke("threads grew from " + std::to_string(early_.threads) + " to " +
          std::to_string(late_.threads));
  }
  if (late_.rssKiB > early_.rssKiB + early_.rssKiB / 2 + 8192) {
    broke("memory grew from " + std::to_string(early_.rssKiB) + " KiB to " +
          std::to_string(late_.rssKiB) + " KiB");
  }
  int counts[kKinds] = {};
  double unavoidable[kKinds] = {};
  for (const Event& e : events_) {
    ++counts[e.kind];
    // Each instance hears an outage of the source; a signal strikes one.
    unavoidable[e.kind] += e.unavoidable * (e.instance < 0 ? double(instances_.size()) : 1.0);
  }
  std::printf("\n%-18s %6s %14s %18s\n", "EVENT", "COUNT", "LOST (s)", "UNAVOIDABLE (s)");
  for (int k = 0; k < kKinds; ++k) {
    std::printf("%-18s %6d %14.1f %18.1f\n", kKindNames[k], counts[k], lostByKind_[k],
                unavoidable[k]);
  }
  std::printf("%-18s %6s %14.1f %18s\n", "no event", "-", unexplainedLost_, "0.0");
  // A few seconds per event for the reconnect that follows it.
  for (int k = 0; k < kKinds; ++k) {
    if (lostByKind_[k] > unavoidable[k] + 3.0 * counts[k] + 0.5) {
      broke(std::string(kKindNames[k]) + ": lost " + std::to_string(lostByKind_[k]) +
            " s, more than it made unavoidable");
    }
  }
  std::printf("\n%zu events, %zu segments, %zu pieces located; worst air-time error %.1f ms\n",
              events_.size(), segments_, located_, double(worstAirError_) / 1000);
  std::printf(
      "%zu joins' missing air time checked against the source; worst error %.1f ms; "
      "%zu losses at a process start (no missing to check)\n",
      joinsChecked_, double(worstMissingError_) / 1000, lossesAtStart_);
  std::printf("left-alone instance: fds %zu -> %zu, threads %zu -> %zu, RSS %zu -> %zu KiB\n",
              early_.fds, late_.fds, early_.threads, late_.threads, early_.rssKiB, late_.rssKiB);
  std::printf("disk-full events: %s\n", instances_[1].smallDisk
                                            ? "on a 256 MiB tmpfs"
                                            : "skipped (mounting a tmpfs needs root)");
  std::printf("%s: %zu broken invariants\n", broken_ ? "FAIL" : "PASS", broken_);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: brenlo_soak [--minutes M] [--seed S] [--instances N>=3] [--brenlo "
                 "PROGRAM] [--kinds KIND,...] [--logs DIR]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    Soak soak(options);
    return soak.run();
  } catch (const std::exception& error) {
    std::printf("FAIL: %s\n", error.what());
    return 1;
  }
}
