// web_archive_fixture DIR: makes the archive brenlo-web's tests serve, once
// for all of them (a CTest fixture), in DIR/root:
//   live/  recorded by brenlo from a live MP3 mount on the tests' Icecast
//          server in 1-second segments, with an outage: the source is
//          stopped for 6 s and started again; DIR/live-outage.txt holds the
//          Unix milliseconds of the stop and of the new start.
//   dst/   Sunday 2026-03-29, 23 hours in Europe/Berlin: real segments of
//          30 minutes (the recorder's FLAC encoder, digital silence)
//          from 00:00 to 24:00 local time but for an hour away from 13:00,
//          with timeline lines written by the project's own writer: air
//          times, a join after the hour away, and titles.
//   fall/  Sunday 2026-10-25, 25 hours: three segments around the second 02:00.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "FlacSegmentEncoder.h"
#include "IcecastServer.h"
#include "StatusSupport.h"
#include "Timeline.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

const std::vector<std::string> kLiveHead = {"audiotestsrc",
                                            "wave=pink-noise",
                                            "!",
                                            "audio/x-raw,rate=44100,channels=1",
                                            "!",
                                            "lamemp3enc",
                                            "target=bitrate",
                                            "bitrate=128",
                                            "cbr=true",
                                            "!",
                                            "mpegaudioparse"};

int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool recordLive(const fs::path& root, const fs::path& outageFile) {
  IcecastServer server;
  auto source = server.startSource("/live.mp3", kLiveHead);
  fs::path folder = root / "live";
  fs::create_directory(folder);
  Process recorder({brenloBinary(), server.url("/live.mp3"), "1"}, folder);
  if (!waitForSegments(recorder, 6, seconds(60))) return false;
  int64_t stopped = wallMillis();
  source->stop();
  if (!recorder.waitForOut("End of stream\n", seconds(30))) return false;
  size_t atDrop = completedSegments(recorder);
  std::this_thread::sleep_for(seconds(6));
  int64_t restarted = wallMillis();
  source = server.startSource("/live.mp3", kLiveHead);
  if (!waitForSegments(recorder, atDrop + 8, seconds(60))) return false;
  recorder.stop();
  std::ofstream(outageFile) << stopped << " " << restarted << "\n";
  return true;
}

// Segments of `seconds` each whose audio ends at the instants `ends` (Unix
// seconds), with a timeline line for each; `titles` are put in the segment
// they fall in, and a join where a segment follows a gap.
void writeTimedSegments(const fs::path& folder, const std::vector<int64_t>& ends, int seconds,
                        const std::vector<std::pair<int64_t, std::string>>& titles) {
  fs::create_directory(folder);
  size_t samples = size_t(seconds) * 44100;
  std::vector<long long> names(ends.begin(), ends.end());
  std::vector<std::string> files = writeSegments(folder, names, samples, int16_t(0));
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; i < files.size(); ++i) {
    TimelineRecord record;
    record.segment = files[i];
    record.samples = samples;
    record.clock = AirClock::air;
    int64_t begin = (ends[i] - seconds) * 1000;
    record.airMillis = begin;
    record.uncertaintyMillis = 40;
    bool afterGap = i > 0 && ends[i] - ends[i - 1] > seconds;
    if (i == 0 || afterGap) {
      TimelineJoin join;
      join.offset = 0;
      join.airMillis = begin;
      join.cause = i == 0 ? JoinCause::start : JoinCause::outage;
      if (afterGap) join.missingSeconds = double(ends[i] - ends[i - 1] - seconds);
      record.joins.push_back(join);
    }
    for (const auto& title : titles) {
      if (title.first * 1000 >= begin && title.first * 1000 < begin + seconds * 1000) {
        record.titles.push_back(
            {uint64_t(title.first * 1000 - begin) * 44100 / 1000, title.second});
      }
    }
    std::string error = appendTimelineLine(fd, record, ends[i]);
    if (!error.empty()) std::cerr << "timeline: " << error << "\n";
  }
  close(fd);
}

void writeDstDays(const fs::path& root) {
  // 2026-03-29 00:00 CET is 2026-03-28T23:00Z; the day ends 2026-03-29T22:00Z.
  const int64_t dayStart = 1774738800;
  std::vector<int64_t> ends;
  for (int64_t end = dayStart + 1800; end <= dayStart + 23 * 3600; end += 1800) {
    // 13:00 to 14:00 CEST (11:00Z to 12:00Z) is away.
    if (end > 1774782000 && end <= 1774785600) continue;
    ends.push_back(end);
  }
  writeTimedSegments(root / "dst", ends, 1800,
                     {{dayStart + 2 * 3600 + 600, "Morning news"},
                      {dayStart + 9 * 3600 + 300, "Artist \"Name\" - <Song> & more"},
                      {dayStart + 16 * 3600, "Evening show"}});
  // 2026-10-25: 02:00 CEST (00:00Z) to 02:00 CET (01:00Z) and on.
  writeTimedSegments(root / "fall", {1792890000, 1792891800, 1792893600}, 1800, {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: web_archive_fixture DIR\n";
    return 2;
  }
  fs::path dir = argv[1];
  fs::remove_all(dir);
  fs::create_directories(dir / "root");
  // The live recording waits on real time while the days are encoded.
  bool recorded = false;
  std::thread live([&] { recorded = recordLive(dir / "root", dir / "live-outage.txt"); });
  writeDstDays(dir / "root");
  live.join();
  if (!recorded) {
    std::cerr << "the live recording failed\n";
    return 1;
  }
  std::cout << "archive ready in " << (dir / "root").string() << "\n";
  return 0;
}
