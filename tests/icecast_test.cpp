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

size_t completedSegments(const Process& process) {
  return occurrences(process.err(), "encoding: succeeded\n");
}

// Waits until `process` has completed `count` segments; false when it ends
// or the time runs out first.
bool waitForSegments(Process& process, size_t count, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (completedSegments(process) >= count) return true;
    if (!process.running()) return completedSegments(process) >= count;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// What brenlo prints on standard output for a recorded stream that ended.
std::string recordedOutput(const std::string& url) {
  return "record time: 2\nconnecting to " + url +
         "\nstream_source adding pad..src_0\nPad Name: src_0\nlinking audio/x-raw\n"
         "\tLink succeeded audio/x-raw\nEnd of stream\n";
}

// A 44100 Hz mono CBR MP3 made at test time from a rising chirp over seeded
// noise, so that any stretch of its audio occurs in it once.
class LiveMp3 {
 public:
  LiveMp3(const fs::path& dir, int seconds) : dir_(dir), file_(dir / "live.mp3") {
    const int rate = 44100;
    std::vector<int16_t> noise = testSamples(static_cast<size_t>(seconds) * rate, 2024);
    std::vector<int16_t> samples(noise.size());
    double phase = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      double t = static_cast<double>(i) / rate;
      phase += 2 * M_PI * (150.0 + 4000.0 * t / seconds) / rate;
      samples[i] = static_cast<int16_t>(0.35 * 32767 * std::sin(phase) + 0.15 * noise[i]);
    }
    fs::path wav = dir / "live.wav";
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
    fs::path part = dir_ / ("from-" + std::to_string(first) + ".mp3");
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

// The recording, past its first kSkip samples, is one unbroken stretch of the
// MP3's audio, bit for bit: no sample lost, doubled or altered anywhere.
// The MP3 decoders' output was seen to depend on the frame they started at
// (mpg123audiodec and avdec_mp3 alike: decoders started at different frames
// differ by 1 in scattered samples), so the stretch is only located in the
// whole file's decode, to within 2, and then compared exactly with a decode
// that starts at the frame where the listener's decoder started.
::testing::AssertionResult isUnbrokenPartOf(const std::vector<int16_t>& recorded,
                                            const LiveMp3& mp3, size_t* startFrame) {
  if (recorded.size() < kSkip + kProbe) {
    return ::testing::AssertionFailure() << "only " << recorded.size() << " samples recorded";
  }
  // The sample of the whole file's decode that recorded[0] stands for.
  long base = -1;
  for (size_t p = kSkip; p + kProbe <= recorded.size() && p < kSkip + 8 * kProbe; p += kProbe) {
    std::vector<size_t> found = nearMatches(mp3.reference(), recorded.data() + p, kProbe, 2);
    if (found.size() > 1) {
      return ::testing::AssertionFailure() << "a stretch of the recording occurs twice in the MP3";
    }
    if (found.size() == 1 && found[0] >= p) {
      base = static_cast<long>(found[0] - p);
      break;
    }
  }
  if (base < 0) {
    return ::testing::AssertionFailure()
           << "the recording (" << recorded.size() << " samples) is not in the MP3's audio";
  }
  auto frame = static_cast<long>(base / static_cast<long>(kFrameSamples));
  std::string tried;
  for (long candidate : {frame, frame + 1, frame - 1}) {
    if (candidate < 0) continue;
    long offset = base - candidate * static_cast<long>(kFrameSamples);
    auto needed = static_cast<size_t>(offset + static_cast<long>(recorded.size()));
    std::vector<int16_t> decoded =
        mp3.decodeFrom(static_cast<size_t>(candidate), needed / kFrameSamples + 3);
    size_t mismatches = 0;
    size_t first = recorded.size();
    for (size_t i = kSkip; i < recorded.size(); ++i) {
      long at = offset + static_cast<long>(i);
      if (at < 0 || static_cast<size_t>(at) >= decoded.size() ||
          decoded[static_cast<size_t>(at)] != recorded[i]) {
        ++mismatches;
        first = std::min(first, i);
      }
    }
    if (mismatches == 0) {
      *startFrame = static_cast<size_t>(candidate);
      return ::testing::AssertionSuccess();
    }
    tried += "\n  decoder started at frame " + std::to_string(candidate) + ": " +
             std::to_string(mismatches) + " samples differ, the first at " + std::to_string(first);
  }
  return ::testing::AssertionFailure() << recorded.size() << " samples recorded, aligned at sample "
                                       << base << " of the MP3's audio;" << tried;
}

// Every segment in `dir` decodes with a matching MD5 and holds exactly one
// segment of mono 16-bit 44100 Hz audio, and there are `count` of them.
::testing::AssertionResult completeSegments(const fs::path& dir, size_t count) {
  std::vector<fs::path> files = segmentFiles(dir);
  if (files.size() != count) {
    return ::testing::AssertionFailure()
           << files.size() << " files for " << count << " completed segments";
  }
  for (const fs::path& file : files) {
    FlacContents contents = decodeFlac(file);
    if (!contents.decoded || contents.channels != 1 || contents.bitsPerSample != 16 ||
        contents.sampleRate != 44100 || contents.totalSamples != kSegmentSamples ||
        contents.samples.size() != kSegmentSamples) {
      return ::testing::AssertionFailure()
             << file << ": decoded " << contents.decoded << ", " << contents.channels << " ch, "
             << contents.bitsPerSample << " bits, " << contents.sampleRate << " Hz, "
             << contents.totalSamples << " samples in STREAMINFO, " << contents.samples.size()
             << " decoded";
    }
  }
  return ::testing::AssertionSuccess();
}

class Icecast : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<IcecastServer>(); }

  std::unique_ptr<Process> record(const std::string& url, const fs::path& dir) {
    return std::make_unique<Process>(std::vector<std::string>{brenloBinary(), url, "2"}, dir);
  }

  // The stream's end is reported, not the recorder's end: it runs until stopped.
  void expectRunningThenStop(Process& brenlo) {
    EXPECT_TRUE(brenlo.running());
    brenlo.stop();
    EXPECT_EQ(-SIGTERM, brenlo.status());
  }

  // The whole check of one recording that has ended and been stopped.
  void expectWholeRecording(const Process& brenlo, const std::string& url, const fs::path& dir,
                            const LiveMp3& mp3, size_t atLeast) {
    size_t completed = completedSegments(brenlo);
    EXPECT_GE(completed, atLeast);
    EXPECT_EQ(recordedOutput(url), brenlo.out());
    EXPECT_EQ(repeat(kSegmentSucceeded, completed), brenlo.err());
    EXPECT_TRUE(completeSegments(dir, completed));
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

  // Ending the source ends the stream, so no encode is cut short by the stop.
  source->stop();
  ASSERT_TRUE(brenlo->waitForOut("End of stream", seconds(30))) << brenlo->out() << brenlo->err();
  expectRunningThenStop(*brenlo);
  expectWholeRecording(*brenlo, url, out_.path(), mp3, 4);
}

TEST_F(Icecast, SourceAndThenServerStoppingLeaveOnlyWholeSegments) {
  LiveMp3 mp3(inputs_.path(), 60);
  ASSERT_TRUE(mp3.ready());
  auto source = server_->startSource("/live.mp3", mp3.sourceHead());
  std::string url = server_->url("/live.mp3");
  auto brenlo = record(url, out_.path());
  ASSERT_TRUE(waitForSegments(*brenlo, 3, seconds(60))) << brenlo->out() << brenlo->err();

  source->stop();
  ASSERT_TRUE(brenlo->waitForOut("End of stream", seconds(30))) << brenlo->out() << brenlo->err();
  server_->stop();
  // Time for any late reaction to the server's end to show.
  std::this_thread::sleep_for(seconds(2));
  expectRunningThenStop(*brenlo);
  // One end of stream, no error, and the segment being filled is not written.
  expectWholeRecording(*brenlo, url, out_.path(), mp3, 3);
}

TEST_F(Icecast, ServerStoppingUnderALiveSourceEndsTheStream) {
  LiveMp3 mp3(inputs_.path(), 60);
  ASSERT_TRUE(mp3.ready());
  auto source = server_->startSource("/live.mp3", mp3.sourceHead());
  std::string url = server_->url("/live.mp3");
  auto brenlo = record(url, out_.path());
  ASSERT_TRUE(waitForSegments(*brenlo, 3, seconds(60))) << brenlo->out() << brenlo->err();

  server_->stop();
  ASSERT_TRUE(brenlo->waitForOut("End of stream", seconds(30))) << brenlo->out() << brenlo->err();
  std::this_thread::sleep_for(seconds(2));
  expectRunningThenStop(*brenlo);
  expectWholeRecording(*brenlo, url, out_.path(), mp3, 3);
}

TEST_F(Icecast, StereoMountAt48000HzIsRefusedAndNothingWritten) {
  fs::path mp3 = inputs_.path() / "stereo48.mp3";
  // 1407 buffers of 1024 samples: 30 s, longer than brenlo may take to refuse it.
  ASSERT_TRUE(
      gstLaunch("audiotestsrc wave=white-noise num-buffers=1407 ! "
                "audio/x-raw,rate=48000,channels=2 ! lamemp3enc target=bitrate bitrate=128 "
                "cbr=true ! filesink location=" +
                mp3.string()));
  auto source = server_->startSource(
      "/stereo48.mp3", {"filesrc", "location=" + mp3.string(), "!", "mpegaudioparse"});
  std::string url = server_->url("/stereo48.mp3");
  auto brenlo = record(url, out_.path());
  ASSERT_TRUE(brenlo->waitExit(seconds(20)))
      << "still running; source live: " << source->running() << "\n"
      << brenlo->out() << brenlo->err();
  EXPECT_EQ(1, brenlo->status());
  EXPECT_EQ("\tType is audio/x-raw but link failed.\n", brenlo->err());
  EXPECT_EQ("record time: 2\nconnecting to " + url +
                "\nstream_source adding pad..src_0\nPad Name: src_0\nlinking audio/x-raw\n",
            brenlo->out());
  EXPECT_TRUE(segmentFiles(out_.path()).empty());
}

TEST_F(Icecast, SixteenListenersOfOneMountEachRecordItWhole) {
  constexpr size_t kListeners = 16;
  constexpr size_t kSegments = 15;  // 30.2 s of audio each
  LiveMp3 mp3(inputs_.path(), 75);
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
  auto countDeadline = std::chrono::steady_clock::now() + seconds(15);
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
  auto recorded = std::chrono::steady_clock::now() + seconds(75);
  for (size_t i = 0; i < kListeners; ++i) {
    ASSERT_TRUE(waitForSegments(*listeners[i], kSegments, left(recorded)))
        << "listener " << i << ": " << listeners[i]->out() << listeners[i]->err();
  }
  source->stop();
  auto ended = std::chrono::steady_clock::now() + seconds(30);
  for (size_t i = 0; i < kListeners; ++i) {
    ASSERT_TRUE(listeners[i]->waitForOut("End of stream", left(ended)))
        << "listener " << i << ": " << listeners[i]->out() << listeners[i]->err();
    EXPECT_TRUE(listeners[i]->running()) << "listener " << i;
  }
  for (size_t i = 0; i < kListeners; ++i) {
    SCOPED_TRACE("listener " + std::to_string(i));
    listeners[i]->stop();
    EXPECT_EQ(-SIGTERM, listeners[i]->status());
    expectWholeRecording(*listeners[i], url, dirs[i]->path(), mp3, kSegments);
  }
}

}  // namespace
