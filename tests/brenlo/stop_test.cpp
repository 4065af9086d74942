// Ending the program: a stop (SIGTERM, SIGINT) or a fatal failure on a
// streaming thread finishes and publishes a segment being written first,
// then writes the audio received since as a shorter segment, the tail, and
// admits no later one; the end of a file writes its tail too. A second
// signal or SIGKILL ends it at once, and in no case is a file left under a
// segment's name that is not a whole segment. A stop is acted on even while
// the main thread is held inside GStreamer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <sstream>
#include <thread>

#include "LocalHttpServer.h"
#include "StopSignals.h"
#include "StreamRecorderTestPeer.h"
#include "TestSupport.h"
#include "Timeline.h"

using Peer = StreamRecorderTestPeer;
using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// 600 s segments: 22969 frames, whose encode holds the process for most of
// a second here.
constexpr size_t kSegment = 22969 * 1152;
const char kFinishing[] = "finishing the segment being written, then stopping\n";

// A segment being written is a file that has no name yet: an unnamed file
// in `dir` open in `pid`, which /proc shows as "DIR/#INODE (deleted)".
bool writesUnnamedFile(pid_t pid, const fs::path& dir) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    char target[PATH_MAX];
    ssize_t length = readlink(fd.path().c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    std::string link(target, static_cast<size_t>(length));
    if (link.rfind(dir.string() + "/#", 0) == 0 && link.find(" (deleted)") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Waits until `process` writes a segment; false if it ends or time runs out.
bool waitForSegmentWrite(Process& process, const fs::path& dir, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && process.running()) {
    if (writesUnnamedFile(process.pid(), dir)) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return false;
}

class Stop : public ::testing::Test {
 protected:
  // A little more than one 600 s segment of noise, made once for the suite.
  static void SetUpTestSuite() {
    inputs_ = new TempDir;
    samples_ = new std::vector<int16_t>(testSamples(kSegment + 44100 / 2, 600));
    writeWav(longWav(), *samples_, 44100, 1);
  }
  static void TearDownTestSuite() {
    delete samples_;
    delete inputs_;
  }
  static fs::path longWav() { return inputs_->path() / "long.wav"; }

  std::unique_ptr<Process> record(const fs::path& file) {
    return std::make_unique<Process>(std::vector<std::string>{brenloBinary(), fileUri(file), "600"},
                                     out_.path());
  }

  // The folder holds the first segment of the long WAV, whole, and after it
  // its tail: the samples that follow, fewer than the WAV has left.
  void expectFirstSegmentAndItsTail() {
    std::vector<fs::path> all;
    // Beside the segments only their timeline.
    for (const auto& entry : fs::directory_iterator(out_.path())) {
      if (!timelineFileDay(entry.path().filename().string())) all.push_back(entry.path());
    }
    ASSERT_EQ(2u, all.size());
    std::vector<fs::path> files = segmentFiles(out_.path());
    ASSERT_EQ(2u, files.size());
    FlacContents first = decodeFlac(files[0]);
    EXPECT_TRUE(first.decoded);
    EXPECT_EQ(kSegment, first.totalSamples);
    EXPECT_TRUE(first.samples ==
                std::vector<int16_t>(samples_->begin(), samples_->begin() + kSegment));
    expectTail(files[1], *samples_, kSegment, samples_->size() - kSegment);
  }

  // `file` is a whole, shorter segment of at least one and at most `most`
  // samples, the ones of `source` from `from` on.
  static void expectTail(const fs::path& file, const std::vector<int16_t>& source, size_t from,
                         size_t most) {
    FlacContents tail = decodeFlac(file);
    EXPECT_TRUE(tail.decoded);
    EXPECT_EQ(pcmMd5(tail.samples), tail.md5);
    EXPECT_EQ(tail.samples.size(), tail.totalSamples);
    ASSERT_LT(0u, tail.samples.size());
    ASSERT_GE(most, tail.samples.size());
    EXPECT_TRUE(std::equal(tail.samples.begin(), tail.samples.end(), source.begin() + from));
  }

  // The timeline line of segment `file`: it names it, counts its samples,
  // and says why it is short.
  static void expectMarkedCut(const fs::path& file, const std::string& cut) {
    std::vector<TimelineRecord> records;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (!timelineFileDay(entry.path().filename().string())) continue;
      for (TimelineRecord& record : readTimelineFile(entry.path().string())) {
        records.push_back(std::move(record));
      }
    }
    auto line = std::find_if(records.begin(), records.end(), [&](const TimelineRecord& r) {
      return r.segment == file.filename().string();
    });
    ASSERT_NE(records.end(), line) << file << " has no timeline line";
    EXPECT_EQ(cut, line->cut);
    EXPECT_EQ(decodeFlac(file).totalSamples, line->samples);
  }

  static TempDir* inputs_;
  static std::vector<int16_t>* samples_;
  TempDir out_;
};

TempDir* Stop::inputs_ = nullptr;
std::vector<int16_t>* Stop::samples_ = nullptr;

class StopSignal : public Stop, public ::testing::WithParamInterface<int> {};

// systemctl stop or Ctrl-C during the encode: the segment is finished and
// published, then what came after it as the tail, then the process ends
// killed by the same signal.
TEST_P(StopSignal, DuringAnEncodeFinishesThatSegmentThenWritesTheTail) {
  auto brenlo = record(longWav());
  ASSERT_TRUE(waitForSegmentWrite(*brenlo, out_.path(), seconds(60)))
      << brenlo->out() << brenlo->err();
  kill(brenlo->pid(), GetParam());
  ASSERT_TRUE(brenlo->waitExit(seconds(60))) << brenlo->out() << brenlo->err();
  EXPECT_EQ(-GetParam(), brenlo->status());
  EXPECT_NE(std::string::npos, brenlo->out().find(kFinishing)) << brenlo->out();
  EXPECT_NE(std::string::npos, brenlo->out().find(" s as a shorter segment (stop)\n"))
      << brenlo->out();
  EXPECT_EQ(repeat(kSegmentSucceeded, 2), brenlo->err());
  expectFirstSegmentAndItsTail();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(strsignal(info.param)); });

// A file shorter than a segment: its end writes all of it as one shorter
// segment; a stop after that has nothing left to write and ends at once.
TEST_F(Stop, AtTheEndOfAFileItsTailIsWrittenAndAStopWritesNothingMore) {
  TempDir inputs;
  std::vector<int16_t> samples = testSamples(10 * 44100 + 7, 601);
  writeWav(inputs.path() / "short.wav", samples, 44100, 1);
  auto brenlo = record(inputs.path() / "short.wav");
  ASSERT_TRUE(brenlo->waitForErr(kSegmentSucceeded, seconds(30))) << brenlo->out() << brenlo->err();
  EXPECT_NE(
      std::string::npos,
      brenlo->out().find("End of stream\nwriting the last 10.000 s as a shorter segment (end)\n"))
      << brenlo->out();
  kill(brenlo->pid(), SIGTERM);
  ASSERT_TRUE(brenlo->waitExit(seconds(10)));
  EXPECT_EQ(-SIGTERM, brenlo->status());
  EXPECT_EQ(std::string::npos, brenlo->out().find(kFinishing));
  EXPECT_EQ(kSegmentSucceeded, brenlo->err());
  std::vector<fs::path> files = segmentFiles(out_.path());
  ASSERT_EQ(1u, files.size());
  expectTail(files[0], samples, 0, samples.size());
  EXPECT_EQ(samples.size(), decodeFlac(files[0]).totalSamples);
  expectMarkedCut(files[0], "end");
}

// A live stream served in real time, stopped in the middle of its first
// segment: the audio received so far is the tail.
TEST_P(StopSignal, OnALiveStreamWritesWhatCameSoFar) {
  std::vector<int16_t> samples = testSamples(20 * 44100, 602);
  const std::string wav = liveWav(samples);
  std::atomic<size_t> sent{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    if (!c.send("HTTP/1.0 200 OK\r\nContent-Type: audio/x-wav\r\n\r\n")) return;
    // Two seconds at once, then a tenth of a second each tenth of a second.
    const size_t burst = 44 + 2 * 2 * 44100, step = 2 * 4410;
    for (size_t at = 0; at < wav.size() && !c.stopping();) {
      size_t n = std::min(at == 0 ? burst : step, wav.size() - at);
      if (!c.send(wav.substr(at, n))) return;
      at += n;
      sent = at;
      std::this_thread::sleep_for(milliseconds(100));
    }
    c.holdUntilStopped();
  });
  Process brenlo({brenloBinary(), server.url("/live.wav"), "600"}, out_.path());
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (sent < 44 + 2 * 3 * 44100 && brenlo.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_LE(44 + 2 * 3 * 44100u, sent.load()) << brenlo.out() << brenlo.err();
  kill(brenlo.pid(), GetParam());
  ASSERT_TRUE(brenlo.waitExit(seconds(30))) << brenlo.out() << brenlo.err();
  const size_t sentSamples = (sent - 44) / 2;
  EXPECT_EQ(-GetParam(), brenlo.status());
  EXPECT_EQ(kSegmentSucceeded, brenlo.err());
  EXPECT_NE(std::string::npos, brenlo.out().find(" s as a shorter segment (stop)\n"))
      << brenlo.out();
  std::vector<fs::path> files = segmentFiles(out_.path());
  ASSERT_EQ(1u, files.size());
  expectTail(files[0], samples, 0, sentSamples);
  // What had come a second before the stop had reached the recorder.
  EXPECT_LE(2 * 44100u, decodeFlac(files[0]).samples.size());
  expectMarkedCut(files[0], "stop");
}

struct CutShort {
  const char* name;
  std::vector<int> signals;  // sent in turn, each after the last one was taken
  int status;
};

void PrintTo(const CutShort& c, std::ostream* os) {
  *os << c.name;
}

class CutShortEncode : public Stop, public ::testing::WithParamInterface<CutShort> {};

// A second signal while the first waits for the encode, or SIGKILL (or a
// power cut), ends the process at once: the segment, cut short, had no name
// yet, so no file is left at all.
TEST_P(CutShortEncode, LeavesNoFile) {
  auto brenlo = record(longWav());
  ASSERT_TRUE(waitForSegmentWrite(*brenlo, out_.path(), seconds(60))) << brenlo->err();
  const std::vector<int>& signals = GetParam().signals;
  for (size_t i = 0; i < signals.size(); ++i) {
    kill(brenlo->pid(), signals[i]);
    if (i + 1 < signals.size()) {
      ASSERT_TRUE(brenlo->waitForOut(kFinishing, seconds(10))) << brenlo->out();
    }
  }
  ASSERT_TRUE(brenlo->waitExit(seconds(60)));
  EXPECT_EQ(GetParam().status, brenlo->status());
  EXPECT_EQ("", brenlo->err());
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

INSTANTIATE_TEST_SUITE_P(Ways, CutShortEncode,
                         ::testing::Values(CutShort{"second_signal", {SIGTERM, SIGTERM}, -SIGTERM},
                                           CutShort{"kill", {SIGKILL}, -SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// A chained Ogg whose second chain is at 48 kHz: the fatal failure comes on a
// streaming thread while the first segment, full half a second before the
// chain ends, is being encoded; it is published, then the rest of the first
// chain as the tail, before the process ends with status 1.
TEST_F(Stop, FatalFailureDuringAnEncodeFinishesThatSegmentThenWritesTheTail) {
  TempDir inputs;
  fs::path first = inputs.path() / "first.ogg";
  fs::path second = inputs.path() / "second.ogg";
  ASSERT_TRUE(gstLaunch(
      "filesrc location=" + longWav().string() +
      " ! wavparse ! audioconvert ! vorbisenc ! oggmux ! filesink location=" + first.string()));
  ASSERT_TRUE(
      gstLaunch("audiotestsrc num-buffers=100 ! audio/x-raw,rate=48000,channels=1 ! vorbisenc ! "
                "oggmux ! filesink location=" +
                second.string()));
  fs::path chained = inputs.path() / "chained.ogg";
  writeFile(chained, readText(first) + readText(second));
  std::vector<int16_t> reference = referenceDecode(fileUri(first));
  ASSERT_GT(reference.size(), kSegment);

  auto brenlo = record(chained);
  ASSERT_TRUE(brenlo->waitExit(seconds(120))) << brenlo->out() << brenlo->err();
  EXPECT_EQ(1, brenlo->status());
  // Which of the two comes first depends on how far the encode had got.
  // The link's two lines are two writes, so the segment's lines may come
  // between them.
  const std::string refused = linkFailedAt(48000);
  const std::string typeLine = refused.substr(0, refused.find('\n') + 1);
  const std::string causeLine = refused.substr(typeLine.size());
  EXPECT_EQ(refused.size() + 2 * kSegmentSucceeded.size(), brenlo->err().size()) << brenlo->err();
  EXPECT_NE(std::string::npos, brenlo->err().find(typeLine)) << brenlo->err();
  EXPECT_NE(std::string::npos, brenlo->err().find(causeLine)) << brenlo->err();
  EXPECT_NE(std::string::npos, brenlo->err().find(repeat(kSegmentSucceeded, 2))) << brenlo->err();
  EXPECT_NE(std::string::npos, brenlo->out().find(" s as a shorter segment (link)\n"))
      << brenlo->out();
  auto files = segmentFiles(out_.path());
  ASSERT_EQ(2u, files.size());
  FlacContents contents = decodeFlac(files[0]);
  EXPECT_TRUE(contents.decoded);
  EXPECT_EQ(kSegment, contents.totalSamples);
  EXPECT_TRUE(contents.samples ==
              std::vector<int16_t>(reference.begin(), reference.begin() + kSegment));
  // All of the first chain's audio after the segment reached the buffer
  // before the failure.
  FlacContents tail = decodeFlac(files[1]);
  EXPECT_TRUE(tail.decoded);
  EXPECT_TRUE(tail.samples == std::vector<int16_t>(reference.begin() + kSegment, reference.end()))
      << tail.samples.size() << " samples for " << reference.size() - kSegment;
}

// Whether the main thread of `pid` is inside openat(2), as it is while it
// opens a FIFO that nobody writes.
bool opening(pid_t pid) {
  std::istringstream call(readText("/proc/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  return call >> number && number == SYS_openat;
}

class StopWhileBlocked : public ::testing::TestWithParam<int> {
 protected:
  TempDir inputs_;
  TempDir out_;
};

// A file:// URI naming a FIFO without a writer holds the main thread inside
// GStreamer, in its open of the FIFO, before any main loop runs: a stop still
// ends the process, at once, killed by that signal.
TEST_P(StopWhileBlocked, InAFifoOpenEndsAtOnce) {
  fs::path fifo = inputs_.path() / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  Process brenlo({brenloBinary(), fileUri(fifo), "1"}, out_.path());
  ASSERT_TRUE(brenlo.waitForOut("connecting to " + fileUri(fifo) + "\n", seconds(30)))
      << brenlo.out() << brenlo.err();
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!opening(brenlo.pid()) && brenlo.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(opening(brenlo.pid())) << brenlo.out() << brenlo.err();
  kill(brenlo.pid(), GetParam());
  ASSERT_TRUE(brenlo.waitExit(seconds(10))) << brenlo.out();
  EXPECT_EQ(-GetParam(), brenlo.status());
  EXPECT_EQ("", brenlo.err());
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileBlocked, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(strsignal(info.param)); });

// A stop during an encode closes the gate for good: the next segment, full
// from the same block of audio right after, is not written.
TEST(StopGate, DuringAnEncodeAdmitsNoLaterSegment) {
  TempDir dir;
  WorkingDir cwd(dir.path());
  Peer::Recorder recorder;
  {
    OutputCapture quiet;
    recorder = Peer::sized(120);
  }
  const size_t segment = Peer::bufferSize(*recorder) / 2;
  std::vector<int16_t> samples = testSamples(2 * segment + 1152, 61);
  WriteGate& gate = Peer::writeGate(*recorder);

  OutputCapture capture;
  std::thread stop([&gate] {
    auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (!gate.busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    finishSegmentBeingWritten(gate);
  });
  Peer::addToBuffer(*recorder, toBytes(samples));
  stop.join();
  capture.stop();
  ASSERT_EQ(kFinishing, capture.out()) << "the stop did not come during the encode";
  EXPECT_EQ(kSegmentSucceeded, capture.err());
  auto files = segmentFiles(dir.path());
  ASSERT_EQ(1u, files.size());
  EXPECT_TRUE(decodeFlac(files[0]).samples ==
              std::vector<int16_t>(samples.begin(), samples.begin() + segment));
}

// A title the stream announces once a stop has closed the gate belongs to
// audio the stop leaves out: the streaming thread no longer touches the
// segment that the stop's thread now describes.
TEST(StopGate, LeavesOutATitleThatComesAfterIt) {
  gst_init(nullptr, nullptr);
  TempDir dir;
  WorkingDir cwd(dir.path());
  Peer::Recorder recorder;
  {
    OutputCapture quiet;
    recorder = Peer::assembled(1);
  }
  AirTimeline& air = Peer::airTimeline(*recorder);
  air.useClock(AirClock::file);
  air.nextConnection(JoinCause::start, /*compareBytes=*/false);
  air.segmentStarts();
  GstPad* handedOff = gst_element_get_static_pad(Peer::identity(*recorder), "sink");
  ASSERT_TRUE(gst_pad_set_active(handedOff, TRUE));
  gst_pad_send_event(handedOff, gst_event_new_stream_start("titles"));
  auto announce = [handedOff](const char* title) {
    gst_pad_send_event(handedOff,
                       gst_event_new_tag(gst_tag_list_new(GST_TAG_TITLE, title, nullptr)));
  };
  announce("before the stop");
  Peer::writeGate(*recorder).close();
  announce("after the stop");
  gst_pad_set_active(handedOff, FALSE);
  gst_object_unref(handedOff);
  air.segmentPublished("1767225600.flac", 44100, "stop");
  air.writeAllLines();

  std::vector<TimelineRecord> lines = timelineOf(dir.path());
  ASSERT_EQ(1u, lines.size());
  std::vector<std::string> titles;
  for (const TimelineTitle& title : lines[0].titles) titles.push_back(title.text);
  EXPECT_EQ(std::vector<std::string>{"before the stop"}, titles);
}

}  // namespace
