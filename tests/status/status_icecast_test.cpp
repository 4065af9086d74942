// brenlo-status on folders that brenlo itself wrote from a live Icecast
// mount: one recorded through a source drop, one recorded after it.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "IcecastServer.h"
#include "StatusSupport.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

// A live MP3 source: noise encoded as it plays, without end.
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
// Within brenlo's five quick tries, one a second, so the outage is what the
// recording misses, give or take a try and the server's burst.
constexpr auto kOutage = seconds(4);

std::unique_ptr<Process> record(const std::string& url, const fs::path& dir) {
  fs::create_directory(dir);
  return std::make_unique<Process>(std::vector<std::string>{brenloBinary(), url, "1"}, dir);
}

TEST(StatusOfIcecastRecordings, ShowBothRecordingAndTheAudioTheDropCost) {
  IcecastServer server;
  auto source = server.startSource("/live.mp3", kLiveHead);
  const std::string url = server.url("/live.mp3");
  TempDir root;
  const fs::path dropped = root.path() / "dropped";
  const fs::path steady = root.path() / "steady";
  auto droppedRecorder = record(url, dropped);
  ASSERT_TRUE(waitForSegments(*droppedRecorder, 4, seconds(60)));

  auto sourceGone = std::chrono::steady_clock::now();
  source->stop();
  ASSERT_TRUE(droppedRecorder->waitForOut("End of stream\n", seconds(30)))
      << droppedRecorder->out();
  const size_t atDrop = completedSegments(*droppedRecorder);
  std::this_thread::sleep_until(sourceGone + kOutage);
  source = server.startSource("/live.mp3", kLiveHead);
  double outage =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sourceGone).count();

  auto steadyRecorder = record(url, steady);
  ASSERT_TRUE(waitForSegments(*droppedRecorder, atDrop + 5, seconds(60)));
  ASSERT_TRUE(waitForSegments(*steadyRecorder, 4, seconds(60)));
  // Stopped, so that the folders hold still while they are compared; the
  // newest segments are a second old.
  droppedRecorder->stop();
  steadyRecorder->stop();

  RunResult table = runStatus({dropped.string(), steady.string()});
  ASSERT_TRUE(table.exited && table.status == 0) << table.out << table.err;
  std::cout << table.out;
  RunResult check = runStatus({"--check", dropped.string(), steady.string()});
  std::cout << check.out;
  EXPECT_EQ(0, check.status) << check.out;
  EXPECT_EQ(0u, check.out.find("BRENLO OK - 2 of 2 stations recording | dropped_age="))
      << check.out;
  const fs::path metricsFile = root.path() / "brenlo.prom";
  RunResult prometheus =
      runStatus({"--prometheus", metricsFile.string(), dropped.string(), steady.string()});
  ASSERT_EQ(0, prometheus.status) << prometheus.err;

  std::map<std::string, double> metrics = metricSamples(readText(metricsFile));
  for (const char* station : {"dropped", "steady"}) {
    std::string label = std::string("{station=\"") + station + "\"}";
    EXPECT_EQ(1, metrics["brenlo_up" + label]) << station;
    EXPECT_DOUBLE_EQ(double(kOneSecondSegmentSamples) / 44100,
                     metrics["brenlo_segment_length_seconds" + label]);
    std::vector<fs::path> files = segmentFiles(root.path() / station);
    EXPECT_EQ(double(files.size()), metrics["brenlo_segments" + label]) << station;
    EXPECT_EQ(std::stod(files.back().stem().string()),
              metrics["brenlo_last_segment_timestamp_seconds" + label]);
  }
  EXPECT_EQ(0, metrics["brenlo_missed_audio_seconds{station=\"steady\"}"]);
  double missed = metrics["brenlo_missed_audio_seconds{station=\"dropped\"}"];
  std::cout << "outage " << outage << " s, missed " << missed << " s" << std::endl;
  EXPECT_NEAR(outage, missed, 3.0);
}

}  // namespace
