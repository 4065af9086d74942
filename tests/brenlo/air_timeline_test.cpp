// The timeline brenlo writes beside its segments: for a live Icecast mount,
// the air time of every segment and every join within 100 ms of when the
// source played it, through a listener cut (whose reconnect burst is not
// recorded twice), a source outage, a server restart and brenlo itself
// frozen (no stall, nothing lost); file sources on
// their own clock; titles at the sample they arrived; and after SIGKILL, no
// line without its segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <thread>

#include "IcecastPutSource.h"
#include "IcecastServer.h"
#include "Stretches.h"
#include "TestSupport.h"
#include "TimecodedSource.h"
#include "Timeline.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int kRate = 44100;
constexpr size_t kFrame = 1152;
constexpr int64_t kToleranceMillis = 100;

// ---- a live mount ------------------------------------------------------------

struct Interruption {
  const char* name;
  // What happens while the second segment is being filled.
  void (*interrupt)(IcecastServer& server, TimecodedSource& source, TcpRelay& relay,
                    pid_t recorder);
  std::vector<JoinCause> causes;  // of the joins, in order
  double outageAtLeast;           // the air time the source was away, at least; 0 for none
  const char* segmentSeconds = "10";
  // Also right: a server back within brenlo's first retry is a reconnect.
  std::vector<JoinCause> orCauses = {};
};

void playsOn(IcecastServer&, TimecodedSource&, TcpRelay&, pid_t) {}

void listenerCut(IcecastServer&, TimecodedSource&, TcpRelay& relay, pid_t) {
  relay.cut();
}

void sourceAwayFor20s(IcecastServer&, TimecodedSource& source, TcpRelay&, pid_t) {
  source.stop();
  std::this_thread::sleep_for(seconds(20));  // the outage
  source.start();
}

// A frozen encoder: the mount stays, so each reconnect after the stall gets
// the same burst of the last seconds again.
void sourceFrozenFor8s(IcecastServer&, TimecodedSource& source, TcpRelay&, pid_t) {
  source.pause();
  std::this_thread::sleep_for(seconds(8));  // the freeze, within Icecast's 10-s source time-out
  source.resume();
}

void serverRestarted(IcecastServer& server, TimecodedSource& source, TcpRelay&, pid_t) {
  server.restart();
  source.start();
}

// brenlo itself frozen (SIGSTOP, a suspended machine): the stream waits in
// the socket, so it is no stall and nothing is lost.
void recorderFrozenFor5s(IcecastServer&, TimecodedSource&, TcpRelay&, pid_t recorder) {
  kill(recorder, SIGSTOP);
  std::this_thread::sleep_for(seconds(5));  // the freeze
  kill(recorder, SIGCONT);
}

void PrintTo(const Interruption& c, std::ostream* os) {
  *os << c.name;
}

class LiveTimeline : public ::testing::TestWithParam<Interruption> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<IcecastServer>();
    source_ = std::make_unique<TimecodedSource>(*server_, "/live.mp3", inputs_.path(), 150);
    ASSERT_TRUE(source_->ready());
    relay_ = std::make_unique<TcpRelay>(server_->port());
  }

  // Waits until the source has played `seconds` since its start.
  void waitUntilPlayed(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (!source_->sent().empty() &&
           static_cast<double>(source_->sent().back().frame * kFrame) / kRate < seconds &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  TempDir inputs_;
  TempDir out_;
  std::unique_ptr<IcecastServer> server_;
  std::unique_ptr<TimecodedSource> source_;
  std::unique_ptr<TcpRelay> relay_;
};

// Every segment's first sample and every join were on air within 100 ms of
// what the timeline says; no audio is in the archive twice, none is
// missing but what the source never sent, and the joins say how much that
// was.
TEST_P(LiveTimeline, AirTimesAreWithin100msOfTheSourceAndNothingIsRecordedTwice) {
  source_->start();
  waitUntilPlayed(6);  // past the burst a new listener is sent
  const std::string url = "http://127.0.0.1:" + std::to_string(relay_->port()) + "/live.mp3";
  Process brenlo({brenloBinary(), url, GetParam().segmentSeconds}, out_.path());
  ASSERT_TRUE(waitForSegments(brenlo, 1, seconds(40))) << brenlo.out() << brenlo.err();
  const double played = static_cast<double>(source_->sent().back().frame * kFrame) / kRate;
  waitUntilPlayed(played + 4);
  GetParam().interrupt(*server_, *source_, *relay_, brenlo.pid());
  const size_t atReturn = completedSegments(brenlo);
  ASSERT_TRUE(waitForSegments(brenlo, atReturn + 2, seconds(60))) << brenlo.out() << brenlo.err();
  // The lines of the last segments wait, at most, for their estimate.
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (timelineOf(out_.path()).size() < completedSegments(brenlo) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  brenlo.stop();

  std::vector<fs::path> files = segmentFiles(out_.path());
  std::vector<TimelineRecord> records = timelineOf(out_.path());
  ASSERT_EQ(files.size(), records.size())
      << readText(out_.path() / fs::path(timelineFileName(std::time(nullptr))));
  std::vector<int16_t> recorded;
  std::vector<size_t> segmentStart;
  for (size_t s = 0; s < files.size(); ++s) {
    FlacContents contents = decodeFlac(files[s]);
    ASSERT_TRUE(contents.decoded) << files[s];
    EXPECT_EQ(files[s].filename().string(), records[s].segment);
    EXPECT_EQ(contents.totalSamples, records[s].samples) << records[s].segment;
    EXPECT_EQ(AirClock::air, records[s].clock);
    segmentStart.push_back(recorded.size());
    recorded.insert(recorded.end(), contents.samples.begin(), contents.samples.end());
  }
  std::string why;
  std::vector<Stretch> stretches = stretchesOf(recorded, source_->reference(), &why);
  ASSERT_FALSE(stretches.empty()) << why;
  EXPECT_EQ(recorded.size(), stretches.back().end);
  auto stretchAt = [&stretches](size_t sample) {
    for (const Stretch& s : stretches) {
      if (sample >= s.begin && sample < s.end) return s;
    }
    return stretches.back();
  };
  auto truthMillis = [this](long refSample) {
    return source_->onAirMicros(static_cast<uint64_t>(refSample)) / 1000;
  };

  Errors segments, joins, missing, dropped;
  std::vector<JoinCause> causes;
  std::vector<TimelineJoin> allJoins;
  for (size_t s = 0; s < records.size(); ++s) {
    const Stretch stretch = stretchAt(segmentStart[s]);
    int64_t error =
        records[s].airMillis - truthMillis(static_cast<long>(segmentStart[s]) + stretch.shift);
    segments.add(error);
    EXPECT_LE(std::abs(error), kToleranceMillis) << records[s].segment;
    EXPECT_GT(records[s].uncertaintyMillis, 0);
    for (const TimelineJoin& join : records[s].joins) {
      size_t at = segmentStart[s] + join.offset;
      causes.push_back(join.cause);
      allJoins.push_back(join);
      const Stretch after = stretchAt(at);
      EXPECT_LE(std::max(at, after.begin) - std::min(at, after.begin), kFrame)
          << "the join at " << at << " is not where the audio changes (" << after.begin << ")";
      int64_t joinError = join.airMillis - truthMillis(static_cast<long>(at) + after.shift);
      joins.add(joinError);
      EXPECT_LE(std::abs(joinError), kToleranceMillis) << records[s].segment << " +" << join.offset;
    }
  }
  if (causes != GetParam().orCauses) {
    EXPECT_EQ(GetParam().causes, causes);
  }
  // Each change of stretch is a join; what lies between two stretches is no
  // repeat, is missing only where the source was away, and is what the join
  // says is missing.
  ASSERT_EQ(stretches.size(), allJoins.size());
  for (size_t i = 1; i < stretches.size(); ++i) {
    long gap = stretches[i].refBegin() - stretches[i - 1].refEnd();
    EXPECT_GE(gap, 0) << (-gap) << " samples recorded twice at archive sample "
                      << stretches[i].begin;
    if (GetParam().outageAtLeast == 0) {
      EXPECT_LE(gap, kRate / 10) << gap << " samples lost at archive sample " << stretches[i].begin;
    } else {
      EXPECT_GE(gap, static_cast<long>(GetParam().outageAtLeast * kRate));
    }
    ASSERT_TRUE(allJoins[i].missingSeconds.has_value());
    int64_t error = static_cast<int64_t>(*allJoins[i].missingSeconds * 1000) - gap * 1000 / kRate;
    missing.add(error);
    EXPECT_LE(std::abs(error), kToleranceMillis) << "missing " << *allJoins[i].missingSeconds
                                                 << " s, the source's gap " << gap << " samples";
    dropped.add(static_cast<int64_t>(allJoins[i].droppedSeconds * 1000));
  }
  EXPECT_FALSE(allJoins.front().missingSeconds.has_value());
  if (GetParam().outageAtLeast > 0) {
    EXPECT_EQ(2u, stretches.size());
  }
  if (GetParam().interrupt == listenerCut) {  // Icecast's burst repeats what was heard
    EXPECT_GT(allJoins.back().droppedSeconds, 1.0);
  }
  std::cout << GetParam().name << ": " << records.size() << " segments; segment air time error "
            << segments.summary() << "; join air time error " << joins.summary()
            << "; missing air time error " << missing.summary() << "; dropped " << dropped.summary()
            << "; the source sent at most " << source_->latestMicros() / 1000 << " ms late"
            << std::endl;
  for (const TimelineRecord& record : records) std::cout << formatTimelineLine(record);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveTimeline,
    ::testing::Values(
        Interruption{"steady", playsOn, {JoinCause::start}, 0},
        Interruption{"listener_cut", listenerCut, {JoinCause::start, JoinCause::reconnect}, 0},
        Interruption{
            "source_away_20_s", sourceAwayFor20s, {JoinCause::start, JoinCause::outage}, 20},
        Interruption{"icecast_restarted",
                     serverRestarted,
                     {JoinCause::start, JoinCause::outage},
                     0.1,
                     "10",
                     {JoinCause::start, JoinCause::reconnect}},
        Interruption{
            "source_frozen_8_s", sourceFrozenFor8s, {JoinCause::start, JoinCause::stall}, 5},
        Interruption{"recorder_frozen_5_s", recorderFrozenFor5s, {JoinCause::start}, 0},
        // Segments that a connect burst fills at once: their lines wait
        // until the estimate has settled.
        Interruption{"one_second_segments_through_a_cut",
                     listenerCut,
                     {JoinCause::start, JoinCause::reconnect},
                     0,
                     "1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- a file's own clock -----------------------------------------------------

class FileTimeline : public ::testing::Test {
 protected:
  TempDir inputs_;
  TempDir out_;
};

// A file's audio was never on air: its times count from the file's start,
// and say so; the title its tags carry is at its first sample.
TEST_F(FileTimeline, LinesSayClockFileAndCountFromTheFilesStart) {
  fs::path mp3 = inputs_.path() / "show.mp3";
  ASSERT_TRUE(
      gstLaunch("audiotestsrc wave=pink-noise num-buffers=1000 ! "
                "audio/x-raw,rate=44100,channels=1 ! lamemp3enc ! "
                "taginject tags=title=Morning-show ! id3v2mux ! filesink location=" +
                mp3.string()));
  Process brenlo({brenloBinary(), fileUri(mp3), "2"}, out_.path());
  ASSERT_TRUE(brenlo.waitForOut("End of stream\n", seconds(60))) << brenlo.out() << brenlo.err();
  brenlo.stop();
  std::vector<fs::path> files = segmentFiles(out_.path());
  std::vector<TimelineRecord> records = timelineOf(out_.path());
  ASSERT_GE(files.size(), 5u);
  ASSERT_EQ(files.size(), records.size());
  uint64_t before = 0;
  for (size_t s = 0; s < files.size(); ++s) {
    SCOPED_TRACE(records[s].segment);
    EXPECT_EQ(files[s].filename().string(), records[s].segment);
    EXPECT_EQ(AirClock::file, records[s].clock);
    EXPECT_EQ(static_cast<int64_t>((before * 1000 + kRate / 2) / kRate), records[s].airMillis);
    EXPECT_EQ(0, records[s].uncertaintyMillis);
    EXPECT_EQ(decodeFlac(files[s]).totalSamples, records[s].samples);
    before += records[s].samples;
    EXPECT_EQ(s == 0 ? 1u : 0u, records[s].joins.size());
    EXPECT_EQ(s == 0 ? 1u : 0u, records[s].titles.size());
  }
  ASSERT_EQ(1u, records[0].joins.size());
  EXPECT_EQ(JoinCause::start, records[0].joins[0].cause);
  EXPECT_EQ(0u, records[0].joins[0].offset);
  EXPECT_EQ(0, records[0].joins[0].airMillis);
  EXPECT_FALSE(records[0].joins[0].missingSeconds.has_value());
  ASSERT_EQ(1u, records[0].titles.size());
  EXPECT_EQ(0u, records[0].titles[0].offset);
  EXPECT_EQ("Morning-show", records[0].titles[0].text);
}

// ---- titles from a mount ------------------------------------------------------

// Icecast's StreamTitle reaches the timeline at the sample that was on air
// when the station set it (ICY metadata comes every 16000 bytes, 1 s here).
TEST(IcyTitles, AppearAtTheSampleOnAirWhenTheyWereSet) {
  TempDir inputs, out;
  IcecastServer server;
  TimecodedSource source(server, "/titled.mp3", inputs.path(), 60);
  ASSERT_TRUE(source.ready());
  source.start();
  Process brenlo({brenloBinary(), server.url("/titled.mp3"), "3"}, out.path());
  ASSERT_TRUE(waitForSegments(brenlo, 2, seconds(30))) << brenlo.out() << brenlo.err();
  const std::vector<std::string> titles = {"Artist - First", "Second \"quoted\" \\ title"};
  std::vector<int64_t> setAt;
  for (const std::string& title : titles) {
    setAt.push_back(source.onAirMicros(0) / 1000 +
                    static_cast<int64_t>(
                        source.sampleAt(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()) *
                        1000 / kRate));
    ASSERT_TRUE(setIcecastTitle(server, "/titled.mp3", title));
    ASSERT_TRUE(waitForSegments(brenlo, completedSegments(brenlo) + 2, seconds(30)));
  }
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (timelineOf(out.path()).size() < completedSegments(brenlo) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  brenlo.stop();
  std::vector<std::pair<std::string, int64_t>> announced;  // text, air time in ms
  for (const TimelineRecord& record : timelineOf(out.path())) {
    for (const TimelineTitle& title : record.titles) {
      announced.emplace_back(title.text,
                             record.airMillis + static_cast<int64_t>(title.offset * 1000 / kRate));
    }
  }
  ASSERT_EQ(titles.size(), announced.size());
  for (size_t i = 0; i < titles.size(); ++i) {
    EXPECT_EQ(titles[i], announced[i].first);
    int64_t late = announced[i].second - setAt[i];
    std::cout << "title " << i << " at " << late << " ms after it was set" << std::endl;
    EXPECT_GE(late, -200);
    EXPECT_LE(late, 1500);
  }
}

// ---- a crash while segments are published ------------------------------------

// SIGKILL at any moment leaves every line naming a segment on disk, whole,
// and at most the newest segment without a line.
TEST(KilledTimeline, EverySegmentHasItsWholeLineOrNone) {
  TempDir inputs;
  fs::path mp3 = inputs.path() / "long.mp3";
  ASSERT_TRUE(
      gstLaunch("audiotestsrc wave=pink-noise num-buffers=6000 ! "
                "audio/x-raw,rate=44100,channels=1 ! lamemp3enc ! filesink location=" +
                mp3.string()));
  for (size_t run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir out;
    Process brenlo({brenloBinary(), fileUri(mp3), "1"}, out.path());
    ASSERT_TRUE(waitForSegments(brenlo, 5 + 17 * run, seconds(60))) << brenlo.err();
    kill(brenlo.pid(), SIGKILL);
    ASSERT_TRUE(brenlo.waitExit(seconds(10)));
    std::vector<fs::path> files = segmentFiles(out.path());
    std::vector<TimelineRecord> records = timelineOf(out.path());
    std::map<std::string, int> lines;
    for (const TimelineRecord& record : records) {
      ++lines[record.segment];
      EXPECT_TRUE(fs::exists(out.path() / record.segment)) << record.segment;
      EXPECT_EQ(decodeFlac(out.path() / record.segment).totalSamples, record.samples);
    }
    size_t without = 0;
    for (size_t s = 0; s < files.size(); ++s) {
      int count = lines[files[s].filename().string()];
      EXPECT_LE(count, 1) << files[s];
      if (count == 0) {
        ++without;
        EXPECT_EQ(files.size() - 1, s) << files[s] << " has no line but is not the newest";
      }
    }
    EXPECT_LE(without, 1u);
    // Every whole line is read: none is torn or garbled.
    size_t whole = 0;
    for (const auto& entry : fs::directory_iterator(out.path())) {
      if (!timelineFileDay(entry.path().filename().string())) continue;
      std::string text = readText(entry.path());
      for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        if (text[at] != '#') ++whole;
      }
    }
    EXPECT_EQ(whole, records.size());
  }
}

}  // namespace
