// Live streams from a real Icecast 2 server on 127.0.0.1, fed by GStreamer's
// shout2send and recorded by the brenlo program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "IcecastServer.h"
#include "TestSupport.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr size_t kFrameSamples = 1152;
constexpr size_t kSegmentSamples = 77 * kFrameSamples;  // two seconds, rounded up to frames
// After joining mid-stream the decoder's first frames may lack the data they
// refer back to, so a recording is matched from this sample on.
constexpr size_t kSkip = 4 * kFrameSamples;
constexpr size_t kProbe = 256;  // samples located in the reference to align a recording
// Icecast's burst to a new listener: 64 KiB as Debian configures it, 4.1 s
// of the test's 128 kbit/s MP3s.
constexpr size_t kBurstSamples = 5 * 44100;

// What brenlo prints on standard output for a stream it records.
std::string recordedOutput(const std::string& url) {
  return "record time: 2\nconnecting to " + url +
         "\nstream_source adding pad..src_0\nPad Name: src_0\nlinking audio/x-raw\n"
         "\tLink succeeded audio/x-raw\n";
}

// A 44100 Hz mono CBR MP3 made at test time from a rising chirp over seeded
// noise, so that any stretch of its audio occurs in it once; two of other
// names and seeds share no stretch either.
class LiveMp3 {
 public:
  LiveMp3(const fs::path& dir, int seconds, const std::string& name = "live", uint32_t seed = 2024)
      : dir_(dir), file_(dir / (name + ".mp3")) {
    const int rate = 44100;
    std::vector<int16_t> noise = testSamples(static_cast<size_t>(seconds) * rate, seed);
    std::vector<int16_t> samples(noise.size());
    double phase = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      double t = static_cast<double>(i) / rate;
      phase += 2 * M_PI * (150.0 + 4000.0 * t / seconds) / rate;
      samples[i] = static_cast<int16_t>(0.35 * 32767 * std::sin(phase) + 0.15 * noise[i]);
    }
    fs::path wav = dir / (name + ".wav");
    writeWav(wav, samples, rate, 1);
    made_ = gstLaunch("filesrc location=" + wav.string() +
                      " ! wavparse ! audioconvert ! lamemp3enc target=bitrate bitrate=128 cbr=true"
                      " ! filesink location=" +
                      file_.string());
    if (!made_) return;
    bytes_ = readFile(file_);
    parsed_ = findFrames();
    reference_ = referenceDecode(fileUri(file_));
  }

  // True when the file was made, every byte of it belongs to an MPEG-1
  // Layer III frame, and it decoded.
  bool ready() const { return made_ && parsed_ && !reference_.empty(); }
  const std::vector<int16_t>& reference() const { return reference_; }
  size_t frames() const { return frames_.size(); }
  // The source client's elements before shout2send: the file's frames.
  std::vector<std::string> sourceHead() const {
    return {"filesrc", "location=" + file_.string(), "!", "mpegaudioparse"};
  }

  // Decodes `count` frames from `first` on as brenlo's decoder does, with a
  // decoder that starts at `first`.
  std::vector<int16_t> decodeFrom(size_t first, size_t count) const {
    if (first >= frames_.size()) return {};
    size_t end = std::min(frames_.size(), first + count);
    size_t endByte = end == frames_.size() ? bytes_.size() : frames_[end];
    fs::path part = dir_ / (file_.stem().string() + "-from-" + std::to_string(first) + ".mp3");
    writeFile(part, std::string(bytes_.begin() + static_cast<long>(frames_[first]),
                                bytes_.begin() + static_cast<long>(endByte)));
    std::vector<int16_t> samples = referenceDecode(fileUri(part));
    fs::remove(part);
    return samples;
  }

 private:
  bool findFrames() {
    static const int kBitrates[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                      112, 128, 160, 192, 224, 256, 320, 0};
    size_t at = 0;
    while (at + 4 <= bytes_.size()) {
      uint32_t header = (uint32_t{bytes_[at]} << 24) | (uint32_t{bytes_[at + 1]} << 16) |
                        (uint32_t{bytes_[at + 2]} << 8) | bytes_[at + 3];
      bool mpeg1Layer3 = (header >> 21) == 0x7FF && ((header >> 19) & 3) == 3 &&
                         ((header >> 17) & 3) == 1 && ((header >> 10) & 3) == 0;
      int bitrate = kBitrates[(header >> 12) & 15];
      if (!mpeg1Layer3 || bitrate == 0) return false;
      frames_.push_back(at);
      at += static_cast<size_t>(144000 * bitrate / 44100) + ((header >> 9) & 1);
    }
    return at == bytes_.size() && !frames_.empty();
  }

  fs::path dir_;
  fs::path file_;
  bool made_ = false;
  bool parsed_ = false;
  std::vector<unsigned char> bytes_;
  std::vector<size_t> frames_;  // byte offset of each frame
  std::vector<int16_t> reference_;
};

// Where `probe` lies in `whole` to within `tolerance` in every sample: at
// most the first two such places.
std::vector<size_t> nearMatches(const std::vector<int16_t>& whole, const int16_t* probe,
                                size_t length, int tolerance) {
  std::vector<size_t> found;
  for (size_t at = 0; at + length <= whole.size() && found.size() < 2; ++at) {
    size_t i = 0;
    while (i < length && std::abs(whole[at + i] - probe[i]) <= tolerance) ++i;
    if (i == length) found.push_back(at);
  }
  return found;
}

// How a stretch of a recording lines up with an MP3's audio.
struct Stretch {
  size_t startFrame = 0;  // the frame the listener's decoder started at
  size_t end = 0;         // the recording's first sample past the stretch
};

// Where recorded[from + kSkip ...] lies in the whole file's decode, to
// within 2 in every sample: the sample of that decode that recorded[from]
// stands for, or -1.
long locate(const std::vector<int16_t>& recorded, size_t from, const LiveMp3& mp3,
            std::string* why) {
  for (size_t p = from + kSkip; p + kProbe <= recorded.size() && p < from + kSkip + 8 * kProbe;
       p += kProbe) {
    std::vector<size_t> found = nearMatches(mp3.reference(), recorded.data() + p, kProbe, 2);
    if (found.size() > 1) {
      *why = "a stretch of the recording occurs twice in the MP3";
      return -1;
    }
    if (found.size() == 1 && found[0] >= p - from) return static_cast<long>(found[0] - (p - from));
  }
  *why = "the recording from sample " + std::to_string(from) + " is not in the MP3's audio";
  return -1;
}

// The stretch of the recording from `from` (past the kSkip samples a
// decoder joining mid-stream may get wrong) that is the MP3's audio, bit for
// bit. The MP3 decoders' output was seen to depend on the frame they started
// at (mpg123audiodec and avdec_mp3 alike: decoders started at different
// frames differ by 1 in scattered samples), so the stretch is only located in
// the whole file's decode, to within 2, and then compared exactly with a
// decode that starts at the frame where the listener's decoder started.
::testing::AssertionResult alignedRun(const std::vector<int16_t>& recorded, size_t from,
                                      const LiveMp3& mp3, Stretch* run) {
  if (recorded.size() < from + kSkip + kProbe) {
    return ::testing::AssertionFailure()
           << "only " << recorded.size() - std::min(from, recorded.size()) << " samples from "
           << from;
  }
  std::string why;
  long base = locate(recorded, from, mp3, &why);
  if (base < 0) return ::testing::AssertionFailure() << why;
  auto frame = static_cast<long>(base / static_cast<long>(kFrameSamples));
  for (long candidate : {frame, frame + 1, frame - 1}) {
    if (candidate < 0) continue;
    long offset = base - candidate * static_cast<long>(kFrameSamples);
    auto needed = static_cast<size_t>(offset) + recorded.size() - from;
    std::vector<int16_t> decoded =
        mp3.decodeFrom(static_cast<size_t>(candidate), needed / kFrameSamples + 3);
    size_t i = from + kSkip;
    for (; i < recorded.size(); ++i) {
      size_t at = static_cast<size_t>(offset) + i - from;
      if (at >= decoded.size() || decoded[at] != recorded[i]) break;
    }
    if (i > run->end) *run = Stretch{static_cast<size_t>(candidate), i};
  }
  if (run->end < from + kSkip + kProbe) {
    return ::testing::AssertionFailure() << "no decoder start reproduces the recording from sample "
                                         << from << " (aligned at sample " << base << ")";
  }
  return ::testing::AssertionSuccess();
}

// The recording, past its first kSkip samples, is one unbroken stretch of the
// MP3's audio: no sample lost, doubled or altered anywhere.
::testing::AssertionResult isUnbrokenPartOf(const std::vector<int16_t>& recorded,
                                            const LiveMp3& mp3, size_t* startFrame) {
  Stretch run;
  ::testing::AssertionResult aligned = alignedRun(recorded, 0, mp3, &run);
  if (!aligned) return aligned;
  if (run.end != recorded.size()) {
    return ::testing::AssertionFailure()
           << recorded.size() << " samples recorded, but from sample " << run.end
           << " on they are not the MP3's audio (decoder started at frame " << run.startFrame
           << ")";
  }
  *startFrame = run.startFrame;
  return ::testing::AssertionSuccess();
}

class Icecast : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<IcecastServer>(); }

  std::unique_ptr<Process> record(const std::string& url, const fs::path& dir) {
    return std::make_unique<Process>(std::vector<std::string>{brenloBinary(), url, "2"}, dir);
  }

  // A stop while the stream plays; a segment being written is finished first.
  static void stopRecording(Process& brenlo) {
    EXPECT_TRUE(brenlo.running()) << brenlo.err();
    brenlo.stop();
    EXPECT_EQ(-SIGTERM, brenlo.status());
  }

  // The whole check of one recording of a stream that played throughout.
  void expectWholeRecording(const Process& brenlo, const std::string& url, const fs::path& dir,
                            const LiveMp3& mp3, size_t atLeast) {
    size_t completed = completedSegments(brenlo);
    EXPECT_GE(completed, atLeast);
    // A stop that comes while a segment is encoded says it finishes it; then
    // it writes what came since, the tail, if anything came.
    std::string out = brenlo.out();
    const std::string finishing = "finishing the segment being written, then stopping\n";
    size_t at = out.find(finishing);
    if (at != std::string::npos) out.erase(at, finishing.size());
    const size_t tailCount = tails(brenlo);
    EXPECT_GE(1u, tailCount) << out;
    const size_t tail = out.find("writing the last ");
    EXPECT_EQ(recordedOutput(url), out.substr(0, tail)) << brenlo.out();
    if (tail != std::string::npos) {
      EXPECT_EQ(out.size(), out.find('\n', tail) + 1) << "more after the tail's line: " << out;
    }
    EXPECT_EQ(repeat(kSegmentSucceeded, completed + tailCount), brenlo.err());
    EXPECT_TRUE(wholeSegments(dir, completed, kSegmentSamples));
    size_t startFrame = 0;
    ::testing::AssertionResult unbroken = isUnbrokenPartOf(joinedSegments(dir), mp3, &startFrame);
    EXPECT_TRUE(unbroken);
    if (unbroken) {
      std::cout << completed << " whole segments; the listener's decoder started at MP3 frame "
                << startFrame << " of " << mp3.frames() << std::endl;
    }
  }

  TempDir inputs_;
  TempDir out_;
  std::unique_ptr<IcecastServer> server_;
};

TEST_F(Icecast, LiveMonoMountIsRecordedInWholeUnbrokenSegments) {
  LiveMp3 mp3(inputs_.path(), 60);
  ASSERT_TRUE(mp3.ready());
  auto source = server_->startSource("/live.mp3", mp3.sourceHead());
  // Past the burst a new listener is sent (64 KiB, about 4 s), so that brenlo
  // joins the stream after its start.
  std::this_thread::sleep_for(seconds(6));
  std::string url = server_->url("/live.mp3");
  auto brenlo = record(url, out_.path());
  ASSERT_TRUE(waitForSegments(*brenlo, 4, seconds(60))) << brenlo->out() << brenlo->err();
  stopRecording(*brenlo);
  expectWholeRecording(*brenlo, url, out_.path(), mp3, 4);
}

// ---- interruptions ----------------------------------------------------------

struct Interruption {
  const char* name;
  // Takes the stream away; returns once it is gone from the server.
  void (*interrupt)(IcecastServer& server, Process& source);
  bool serverRestarts;
  // The source stalls at the server: a stall is noticed before the server
  // drops it, so reconnects meet the server's burst of its last seconds.
  bool burstsMayRepeat;
};

void sourceGoneForThreeSeconds(IcecastServer&, Process& source) {
  source.stop();
  std::this_thread::sleep_for(seconds(3));  // the length of the outage
}

void serverStopped(IcecastServer& server, Process& source) {
  server.stop();
  source.stop();
}

// A source that sends nothing is dropped after Icecast's source time-out
// (10 s here), and its listeners with it.
void sourceStalledPastTheTimeOut(IcecastServer& server, Process& source) {
  kill(source.pid(), SIGSTOP);
  auto deadline = std::chrono::steady_clock::now() + seconds(40);
  while (server.httpStatus("/live.mp3") == 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  kill(source.pid(), SIGKILL);
  source.stop();
}

void PrintTo(const Interruption& c, std::ostream* os) {
  *os << c.name;
}

class Interrupted : public Icecast, public ::testing::WithParamInterface<Interruption> {};

// The recording goes on with the next source run, in the segment that was
// being filled: that segment holds the end of the first run, then the second.
// The two runs play different audio, so each part is checked on its own.
TEST_P(Interrupted, RecordingResumesInTheSegmentBeingFilled) {
  LiveMp3 first(inputs_.path(), 60, "first", 2024);
  LiveMp3 second(inputs_.path(), 60, "second", 4048);
  ASSERT_TRUE(first.ready() && second.ready());
  auto source = server_->startSource("/live.mp3", first.sourceHead());
  std::string url = server_->url("/live.mp3");
  auto brenlo = record(url, out_.path());
  ASSERT_TRUE(waitForSegments(*brenlo, 3, seconds(60))) << brenlo->out() << brenlo->err();
  // Half a segment more, so that the interruption falls inside a segment.
  std::this_thread::sleep_for(seconds(1));
  const size_t atInterruption = completedSegments(*brenlo);

  GetParam().interrupt(*server_, *source);
  ASSERT_TRUE(brenlo->waitForOut("End of stream\n", seconds(40))) << brenlo->out() << brenlo->err();
  if (GetParam().serverRestarts) server_->restart();
  const size_t atReturn = completedSegments(*brenlo);
  source = server_->startSource("/live.mp3", second.sourceHead());
  ASSERT_TRUE(waitForSegments(*brenlo, atReturn + 3, seconds(60)))
      << brenlo->out() << brenlo->err() << "source running: " << source->running() << " "
      << source->status() << source->out() << source->err() << "\nserver:\n"
      << server_->log();
  stopRecording(*brenlo);

  EXPECT_NE(std::string::npos,
            brenlo->out().find("End of stream\nreconnecting in 1 s\nconnecting to " + url + "\n"))
      << brenlo->out();
  const size_t completed = completedSegments(*brenlo);
  EXPECT_TRUE(wholeSegments(out_.path(), completed, kSegmentSamples));
  std::vector<int16_t> recorded = joinedSegments(out_.path());
  Stretch before, after;
  ASSERT_TRUE(alignedRun(recorded, 0, first, &before));
  EXPECT_GT(before.end, atInterruption * kSegmentSamples)
      << "the segment being filled lost its start\n"
      << brenlo->out() << brenlo->err();
  EXPECT_LT(before.end, (atInterruption + 1) * kSegmentSamples);
  // A mount whose source stalled sends each new listener the same burst of
  // its last seconds: a reconnect before the server drops the source
  // records that burst again, and nothing else of the first run.
  size_t next = before.end;
  Stretch burst;
  for (int repeats = 0; repeats < 4 && alignedRun(recorded, next, first, &burst); ++repeats) {
    EXPECT_TRUE(GetParam().burstsMayRepeat) << "first run's audio again at sample " << next;
    EXPECT_LE(burst.end - next, kBurstSamples) << "more than a burst again at sample " << next;
    next = burst.end;
  }
  ASSERT_TRUE(alignedRun(recorded, next, second, &after));
  EXPECT_EQ(recorded.size(), after.end) << "the second run's audio breaks off";
  std::cout << completed << " whole segments; the first run ends at sample " << before.end
            << ", in segment " << atInterruption + 1 << "; the second starts at sample " << next
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Interrupted,
    ::testing::Values(Interruption{"source_gone_for_3_s", sourceGoneForThreeSeconds, false, false},
                      Interruption{"server_restarted", serverStopped, true, false},
                      Interruption{"source_stalled_past_its_time_out", sourceStalledPastTheTimeOut,
                                   false, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct Absence {
  const char* name;
  bool serverDown;  // else the server answers 404 for the mount
};

void PrintTo(const Absence& c, std::ostream* os) {
  *os << c.name;
}

class AbsentAtStart : public Icecast, public ::testing::WithParamInterface<Absence> {};

// As at boot, before the network or the station is up: brenlo tries again
// and again, and records the stream once it is there.
TEST_P(AbsentAtStart, StreamIsRecordedOnceItAppears) {
  LiveMp3 mp3(inputs_.path(), 60);
  ASSERT_TRUE(mp3.ready());
  if (GetParam().serverDown) server_->stop();
  std::string url = server_->url("/live.mp3");
  auto brenlo = record(url, out_.path());
  const std::string again = "reconnecting in 1 s\nconnecting to " + url + "\n";
  const std::string tries = "record time: 2\nconnecting to " + url + "\n" + again + again + again;
  ASSERT_TRUE(brenlo->waitForOut(tries, seconds(30))) << brenlo->out() << brenlo->err();
  if (GetParam().serverDown) server_->restart();
  auto source = server_->startSource("/live.mp3", mp3.sourceHead());
  ASSERT_TRUE(waitForSegments(*brenlo, 3, seconds(60)))
      << brenlo->out() << brenlo->err() << "source running: " << source->running() << " "
      << source->status() << source->out() << source->err() << "\nserver:\n"
      << server_->log();
  stopRecording(*brenlo);

  EXPECT_EQ(0u, brenlo->out().find(tries)) << brenlo->out();
  const size_t completed = completedSegments(*brenlo);
  EXPECT_TRUE(wholeSegments(out_.path(), completed, kSegmentSamples));
  size_t startFrame = 0;
  EXPECT_TRUE(isUnbrokenPartOf(joinedSegments(out_.path()), mp3, &startFrame));
}

INSTANTIATE_TEST_SUITE_P(States, AbsentAtStart,
                         ::testing::Values(Absence{"server_down", true},
                                           Absence{"mount_not_found", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Icecast, SixteenListenersOfOneMountEachRecordItWhole) {
  constexpr size_t kListeners = 16;
  constexpr size_t kSegments = 15;  // 30.2 s of audio each
  // A brenlo start takes about 30 ms of CPU here; 2 s each leaves room for a
  // 2-core machine running other tests beside these 16.
  constexpr auto kStartEach = seconds(2);
  // The audio comes in real time, after a burst of about 4 s; twice its
  // length leaves room for 16 encodes at a time.
  constexpr auto kRecording = seconds(2 * 31);
  LiveMp3 mp3(inputs_.path(), 6 + 2 * 32 + 31);
  ASSERT_TRUE(mp3.ready());
  auto source = server_->startSource("/live.mp3", mp3.sourceHead());
  std::this_thread::sleep_for(seconds(6));  // past the burst, as above
  std::string url = server_->url("/live.mp3");

  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Process>> listeners;
  for (size_t i = 0; i < kListeners; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    listeners.push_back(record(url, dirs.back()->path()));
  }
  // The server counts them all at once on the mount.
  bool counted = false;
  auto countDeadline = std::chrono::steady_clock::now() + kStartEach * kListeners;
  while (!counted && std::chrono::steady_clock::now() < countDeadline) {
    counted = server_->httpGet("/status-json.xsl").find("\"listeners\":16,") != std::string::npos;
    if (!counted) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(counted) << server_->httpGet("/status-json.xsl");

  // Shared deadlines keep the whole test within its time bound.
  auto left = [](std::chrono::steady_clock::time_point deadline) {
    auto rest =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(rest, milliseconds(0));
  };
  auto recorded = std::chrono::steady_clock::now() + kRecording;
  for (size_t i = 0; i < kListeners; ++i) {
    ASSERT_TRUE(waitForSegments(*listeners[i], kSegments, left(recorded)))
        << "listener " << i << ": " << listeners[i]->out() << listeners[i]->err();
  }
  for (size_t i = 0; i < kListeners; ++i) {
    SCOPED_TRACE("listener " + std::to_string(i));
    stopRecording(*listeners[i]);
    expectWholeRecording(*listeners[i], url, dirs[i]->path(), mp3, kSegments);
  }
}

}  // namespace
