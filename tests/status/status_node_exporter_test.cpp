// brenlo-status's metrics file as Debian's prometheus-node-exporter reads
// it: the exporter runs on 127.0.0.1 with its textfile collector on the
// folder the file is written to, and is scraped over HTTP.
#include <gtest/gtest.h>

#include <ctime>
#include <iostream>
#include <thread>

#include "Holds.h"
#include "Loopback.h"
#include "Retention.h"
#include "StationFolder.h"
#include "StatusSupport.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const char kNodeExporter[] = "/usr/bin/prometheus-node-exporter";

// The exporter with the textfile collector alone, on a free port; its
// /metrics body once it answers. Another process may take the port first,
// so a few are tried.
class NodeExporter {
 public:
  explicit NodeExporter(const fs::path& textfileFolder, const fs::path& workDir) {
    for (int attempt = 0; attempt < 5 && !exporter_; ++attempt) {
      port_ = freeLoopbackPort();
      auto exporter = std::make_unique<Process>(
          std::vector<std::string>{kNodeExporter,
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                   "--collector.disable-defaults", "--collector.textfile",
                                   "--collector.textfile.directory=" + textfileFolder.string()},
          workDir);
      auto deadline = std::chrono::steady_clock::now() + seconds(20);
      while (std::chrono::steady_clock::now() < deadline && exporter->running()) {
        if (scrape().find("node_textfile_scrape_error") != std::string::npos) {
          exporter_ = std::move(exporter);
          break;
        }
        std::this_thread::sleep_for(milliseconds(50));
      }
      if (!exporter_) log_ += exporter->out() + exporter->err();
    }
  }
  bool started() const { return exporter_ != nullptr; }
  const std::string& log() const { return log_; }
  std::string scrape() const { return loopbackHttpGet(port_, "/metrics", seconds(5)); }

 private:
  int port_ = 0;
  std::unique_ptr<Process> exporter_;
  std::string log_;
};

TEST(NodeExporterTextfile, ScrapesEveryStationsMetricsWithoutError) {
  ASSERT_TRUE(fs::exists(kNodeExporter)) << "install prometheus-node-exporter";
  TempDir dir;
  const fs::path textfile = dir.path() / "node-exporter";
  fs::create_directory(textfile);
  const long long now = static_cast<long long>(std::time(nullptr));
  const fs::path recording = dir.path() / "recording";
  const fs::path late = dir.path() / "late";
  const fs::path waiting = dir.path() / "waiting";
  const fs::path bad = dir.path() / "bad";
  // A label value with what the text format escapes, and a name that is not
  // UTF-8, which the format cannot carry as it is.
  const fs::path quoted = dir.path() / "say \"hi\" \\";
  const fs::path notUtf8 = dir.path() / "caf\xe9 fm";
  for (const fs::path& folder : {recording, late, waiting, bad, quoted, notUtf8}) {
    fs::create_directory(folder);
  }
  writeSegments(notUtf8, {now - 1});
  writeSegments(quoted, {now - 1});
  writeRecordedSegments(recording, {now - 40, now - 30, now - 3, now - 2});
  // A hold, and a retention run that deletes nothing here.
  Hold hold;
  hold.fromMillis = (now - 40) * 1000;
  hold.toMillis = (now - 30) * 1000;
  hold.placedMillis = (now - 5) * 1000;
  hold.by = "root";
  hold.reason = "complaint";
  std::string holdError;
  {
    StationFolder folder(recording.string());
    ASSERT_EQ(1u, placeHold(folder, hold, holdError)) << holdError;
  }
  RunOptions retention;
  retention.keepDays = 42;
  retention.nowMillis = now * 1000;
  ASSERT_FALSE(runRetention(recording.string(), retention).failed);
  writeSegments(late, {now - 7200});
  std::vector<std::string> badNames = writeSegments(bad, {now - 3, now - 2});
  fs::resize_file(bad / badNames[0], fs::file_size(bad / badNames[0]) / 2);

  const fs::path metricsFile = textfile / "brenlo.prom";
  RunResult written =
      runStatus({"--verify", "--prometheus", metricsFile.string(), recording.string(),
                 late.string(), waiting.string(), bad.string(), quoted.string(), notUtf8.string(),
                 (dir.path() / "missing").string()},
                {"XDG_CACHE_HOME=" + (dir.path() / "cache").string()});
  ASSERT_TRUE(written.exited && written.status == 0) << written.err;
  EXPECT_EQ(std::vector<fs::path>{metricsFile},
            std::vector<fs::path>(fs::directory_iterator(textfile), fs::directory_iterator()))
      << "the temporary file stayed";
  EXPECT_EQ(fs::perms(0644), fs::status(metricsFile).permissions() & fs::perms::mask);

  NodeExporter exporter(textfile, dir.path());
  ASSERT_TRUE(exporter.started()) << exporter.log();
  std::string body = exporter.scrape();
  std::map<std::string, double> scraped = metricSamples(body.substr(body.find("\r\n\r\n") + 4));
  ASSERT_EQ(1u, scraped.count("node_textfile_scrape_error")) << body;
  EXPECT_EQ(0, scraped["node_textfile_scrape_error"]) << body;

  // Every sample written is served as written.
  std::map<std::string, double> file = metricSamples(readText(metricsFile));
  for (const auto& [name, value] : file) {
    ASSERT_EQ(1u, scraped.count(name)) << name;
    EXPECT_EQ(value, scraped[name]) << name;
  }
  // And says what the folders hold.
  auto at = [&scraped](const std::string& metric, const std::string& station) {
    std::string name = metric + "{station=\"" + station + "\"}";
    return scraped.count(name) ? scraped[name] : -1.0;
  };
  EXPECT_EQ(1, at("brenlo_up", "recording"));
  EXPECT_EQ(0, at("brenlo_up", "late"));
  EXPECT_EQ(0, at("brenlo_up", "waiting"));
  EXPECT_EQ(0, at("brenlo_up", "missing"));
  EXPECT_EQ(1, at("brenlo_up", "bad"));
  EXPECT_EQ(1, at("brenlo_up", "say \\\"hi\\\" \\\\"));
  // Shown with brenlo's escapes (\xe9), whose backslash the format escapes.
  EXPECT_EQ(1, at("brenlo_up", "caf\\\\xe9 fm"));
  EXPECT_EQ(1, at("brenlo_holds", "recording"));
  EXPECT_EQ(0, at("brenlo_holds", "late"));
  EXPECT_EQ(double(now - 5),
            scraped["brenlo_hold_placed_timestamp_seconds{hold=\"1\",station=\"recording\"}"]);
  EXPECT_EQ(double(now), at("brenlo_retention_last_run_timestamp_seconds", "recording"));
  EXPECT_EQ(double(now), at("brenlo_retention_last_success_timestamp_seconds", "recording"));
  EXPECT_EQ(-1, at("brenlo_retention_last_run_timestamp_seconds", "late"));
  // The oldest segment's first sample, from its timeline line.
  EXPECT_DOUBLE_EQ(double(now - 40) - 1.019,
                   at("brenlo_oldest_segment_timestamp_seconds", "recording"));
  EXPECT_DOUBLE_EQ((38 + 1.019) / 86400, at("brenlo_kept_days", "recording"));
  EXPECT_EQ(at("brenlo_bad_files", "bad"), at("brenlo_errors", "bad"));
  EXPECT_EQ(1, at("brenlo_bad_files", "bad"));
  EXPECT_GT(at("brenlo_disk_days_left", "recording"), 0);
  EXPECT_EQ(4, at("brenlo_segments", "recording"));
  EXPECT_EQ(0, at("brenlo_segments", "waiting"));
  EXPECT_EQ(-1, at("brenlo_segments", "missing"));
  EXPECT_EQ(double(now - 2), at("brenlo_last_segment_timestamp_seconds", "recording"));
  EXPECT_EQ(double(now - 7200), at("brenlo_last_segment_timestamp_seconds", "late"));
  EXPECT_DOUBLE_EQ(double(kOneSecondSegmentSamples) / 44100,
                   at("brenlo_segment_length_seconds", "recording"));
  // Names 10 and 27 s apart, each less one segment.
  EXPECT_NEAR(37 - 2 * double(kOneSecondSegmentSamples) / 44100,
              at("brenlo_missed_audio_seconds", "recording"), 1e-9);
  EXPECT_EQ(0, at("brenlo_bad_segments", "recording"));
  EXPECT_EQ(1, at("brenlo_bad_segments", "bad"));
  EXPECT_EQ(0, at("brenlo_silent", "recording"));
  EXPECT_GT(at("brenlo_free_bytes", "recording"), 0);
  std::cout << readText(metricsFile);
}

// promtool's own check of the text format and its conventions. The two
// metrics whose names count days, as operators asked for them, are what its
// lint flags (it wants base units); anything else fails.
TEST(PromtoolCheckMetrics, FindsNothingButTheDayUnits) {
  TempDir dir;
  const long long now = static_cast<long long>(std::time(nullptr));
  const fs::path station = dir.path() / "caf\xe9 \"fm\"\n";
  fs::create_directory(station);
  writeRecordedSegments(station, {now - 3, now - 2});
  const fs::path metricsFile = dir.path() / "brenlo.prom";
  RunResult written =
      runStatus({"--verify", "--prometheus", metricsFile.string(), station.string()},
                {"XDG_CACHE_HOME=" + (dir.path() / "cache").string()});
  ASSERT_EQ(0, written.status) << written.err;
  RunResult check =
      run({"/bin/sh", "-c", "exec promtool check metrics < \"$0\"", metricsFile.string()},
          dir.path(), seconds(60));
  ASSERT_TRUE(check.exited);
  std::cout << readText(metricsFile);
  EXPECT_EQ(
      "brenlo_disk_days_left use base unit \"seconds\" instead of \"days\"\n"
      "brenlo_kept_days use base unit \"seconds\" instead of \"days\"\n",
      check.out + check.err);
}

}  // namespace
