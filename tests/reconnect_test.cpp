// Live network streams that end or fail are connected again from the main
// loop after a growing delay, and the segment being filled carries on across
// the gap; a source whose length GStreamer knows is recorded once. The
// streams are WAV, so what was recorded can be compared sample for sample
// with what the server sent.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "LocalHttpServer.h"
#include "TestSupport.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr size_t kSegment = kOneSecondSegmentSamples;

void putLE(std::string& out, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Mono 16-bit WAV at `rate` as a live stream sends it: the header gives no
// length, so GStreamer knows no duration.
std::string liveWav(const std::vector<int16_t>& samples, uint32_t rate = 44100) {
  std::string wav = "RIFF";
  putLE(wav, 36, 4);
  wav += "WAVEfmt ";
  putLE(wav, 16, 4);
  putLE(wav, 1, 2);
  putLE(wav, 1, 2);
  putLE(wav, rate, 4);
  putLE(wav, rate * 2, 4);
  putLE(wav, 2, 2);
  putLE(wav, 16, 2);
  wav += "data";
  putLE(wav, 0, 4);
  std::vector<unsigned char> pcm = toBytes(samples);
  return wav.append(pcm.begin(), pcm.end());
}

std::string okHead(const std::string& type, const std::string& extra = "") {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n" + extra + "\r\n";
}

std::string notFound() {
  return "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n"
         "not found\n";
}

std::vector<int16_t> joined(std::vector<int16_t> first, const std::vector<int16_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The console of one connection that brought audio, from its "connecting to".
std::string audioConnection(const std::string& url, int pad) {
  std::string name = "src_" + std::to_string(pad);
  return "connecting to " + url + "\nstream_source adding pad.." + name + "\nPad Name: " + name +
         "\nlinking audio/x-raw\n\tLink succeeded audio/x-raw\n";
}

class Reconnect : public ::testing::Test {
 protected:
  std::unique_ptr<Process> record(const std::string& url) {
    return std::make_unique<Process>(std::vector<std::string>{brenloBinary(), url, "1"},
                                     out_.path());
  }

  // The folder holds every full segment of `stream`, each whole, in order.
  void expectSegmentsOf(const std::vector<int16_t>& stream) {
    auto files = segmentFiles(out_.path());
    ASSERT_EQ(stream.size() / kSegment, files.size());
    for (const auto& file : files) {
      FlacContents contents = decodeFlac(file);
      EXPECT_TRUE(contents.decoded) << file;
      EXPECT_EQ(kSegment, contents.totalSamples) << file;
    }
    EXPECT_TRUE(joinedSegments(out_.path()) ==
                std::vector<int16_t>(stream.begin(), stream.begin() + files.size() * kSegment));
  }

  static void expectStoppedBySignal(Process& brenlo) {
    brenlo.stop();
    EXPECT_EQ(-SIGTERM, brenlo.status()) << brenlo.err();
  }

  TempDir out_;
};

// The stream ends 2.5 segments in; six tries find nothing; then it is back
// with other audio. The third segment holds the end of the first run and the
// start of the second, and the delay is 1 s for five tries, then grows to 2
// and 4 s, then starts over at 1 s once audio has flowed again.
TEST_F(Reconnect, EndedStreamResumesInTheSegmentBeingFilled) {
  const std::vector<int16_t> first = testSamples(kSegment * 5 / 2, 1);
  const std::vector<int16_t> second = testSamples(kSegment * 23 / 10, 2);
  std::atomic<int> served{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    int n = served++;
    if (n == 0) c.send(okHead("audio/x-wav") + liveWav(first));
    if (n == 7) c.send(okHead("audio/x-wav") + liveWav(second));
    if (n != 0 && n != 7) c.send(notFound());
  });
  const std::string url = server.url("/live.wav");
  auto tryAgainAfter = [&url](int seconds) {
    return "reconnecting in " + std::to_string(seconds) + " s\nconnecting to " + url + "\n";
  };
  const std::string expected = "record time: 1\n" + audioConnection(url, 0) + "End of stream\n" +
                               tryAgainAfter(1) + tryAgainAfter(1) + tryAgainAfter(1) +
                               tryAgainAfter(1) + tryAgainAfter(1) + tryAgainAfter(2) +
                               "reconnecting in 4 s\n" + audioConnection(url, 1) +
                               "End of stream\n" + tryAgainAfter(1) + "reconnecting in 1 s\n";

  auto brenlo = record(url);
  ASSERT_TRUE(brenlo->waitForOut(expected, seconds(60))) << brenlo->out() << brenlo->err();
  EXPECT_EQ(0u, brenlo->out().find(expected)) << brenlo->out();
  expectStoppedBySignal(*brenlo);
  EXPECT_EQ(4u, occurrences(brenlo->err(), kSegmentSucceeded)) << brenlo->err();
  EXPECT_EQ(std::string::npos, brenlo->err().find("FAILED"));
  expectSegmentsOf(joined(first, second));

  // Each try came no sooner than announced.
  auto arrivals = server.arrivals();
  const std::vector<milliseconds> announced = {seconds(1), seconds(1), seconds(1), seconds(1),
                                               seconds(1), seconds(2), seconds(4), seconds(1)};
  ASSERT_GT(arrivals.size(), announced.size());
  for (size_t i = 0; i < announced.size(); ++i) {
    EXPECT_GE(arrivals[i + 1] - arrivals[i], announced[i] * 9 / 10) << "try " << i + 1;
  }
}

// The connection stalls: the HTTP source's read time-out and its failed
// attempt to resume are an error, after which the stream is connected again
// and the segment under way continues.
TEST_F(Reconnect, StalledConnectionIsConnectedAgainAfterItsError) {
  const std::vector<int16_t> first = testSamples(kSegment * 5 / 2, 3);
  const std::vector<int16_t> second = testSamples(kSegment * 23 / 10, 4);
  std::atomic<int> fresh{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string& request) {
    // A resume asks for a range; like Icecast, this server cannot seek.
    if (request.find("Range:") != std::string::npos) {
      c.send(okHead("audio/x-wav"));
      return;
    }
    int n = fresh++;
    if (n == 0 && c.send(okHead("audio/x-wav") + liveWav(first))) c.holdUntilStopped();
    if (n == 1) c.send(okHead("audio/x-wav") + liveWav(second));
    if (n > 1) c.send(notFound());
  });
  const std::string url = server.url("/live.wav");

  auto brenlo = record(url);
  // The source gives up after its 15 s read time-out.
  ASSERT_TRUE(brenlo->waitForOut(audioConnection(url, 1), seconds(90)))
      << brenlo->out() << brenlo->err();
  ASSERT_TRUE(waitForSegments(*brenlo, 4, seconds(30))) << brenlo->err();
  EXPECT_NE(std::string::npos, brenlo->err().find("Error: ")) << brenlo->err();
  EXPECT_NE(std::string::npos, brenlo->out().find("reconnecting in 1 s\n")) << brenlo->out();
  expectStoppedBySignal(*brenlo);
  expectSegmentsOf(joined(first, second));
}

// The station switches to 48 kHz while brenlo was away: as on a first
// connection, that ends the process with status 1, after the segments
// already full.
TEST_F(Reconnect, StreamBackAtAnotherRateEndsTheProcess) {
  const std::vector<int16_t> first = testSamples(kSegment * 5 / 2, 5);
  std::atomic<int> served{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    int n = served++;
    if (n == 0) c.send(okHead("audio/x-wav") + liveWav(first));
    if (n >= 1 && c.send(okHead("audio/x-wav") + liveWav(testSamples(96000, 6), 48000))) {
      c.holdUntilStopped();
    }
  });
  const std::string url = server.url("/live.wav");

  auto brenlo = record(url);
  ASSERT_TRUE(brenlo->waitExit(seconds(30))) << brenlo->out() << brenlo->err();
  EXPECT_EQ(1, brenlo->status());
  EXPECT_EQ(repeat(kSegmentSucceeded, 2) + linkFailedAt(48000), brenlo->err());
  EXPECT_EQ("record time: 1\n" + audioConnection(url, 0) + "End of stream\nreconnecting in 1 s\n" +
                "connecting to " + url +
                "\nstream_source adding pad..src_1\nPad Name: src_1\nlinking audio/x-raw\n",
            brenlo->out());
  expectSegmentsOf(first);
}

// ---- sources of known length ---------------------------------------------------

struct Finite {
  const char* name;
  // The bytes served and their content type; a Content-Length goes with
  // them when `withLength` is set.
  std::string (*make)(const fs::path& dir);
  const char* type;
  bool withLength;
};

std::string mp3File(const fs::path& dir) {
  fs::path file = dir / "podcast.mp3";
  if (!gstLaunch("audiotestsrc wave=pink-noise num-buffers=150 ! "
                 "audio/x-raw,rate=44100,channels=1 ! lamemp3enc ! filesink location=" +
                 file.string())) {
    return "";
  }
  return readText(file);
}

std::string wavFile(const fs::path& dir) {
  fs::path file = dir / "podcast.wav";
  writeWav(file, testSamples(kSegment * 5 / 2, 7), 44100, 1);
  return readText(file);
}

class FiniteSource : public Reconnect, public ::testing::WithParamInterface<Finite> {};

// Its end is the end: fetching it again would record the same audio twice.
TEST_P(FiniteSource, IsRecordedOnce) {
  TempDir inputs;
  const std::string body = GetParam().make(inputs.path());
  ASSERT_FALSE(body.empty());
  fs::path file = inputs.path() / "served";
  writeFile(file, body);
  std::vector<int16_t> reference = referenceDecode(fileUri(file));
  ASSERT_GE(reference.size(), 2 * kSegment);
  const std::string length =
      GetParam().withLength ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "";
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    c.send(okHead(GetParam().type, length) + body);
  });
  const std::string url = server.url("/podcast");

  auto brenlo = record(url);
  ASSERT_TRUE(brenlo->waitForOut("End of stream\n", seconds(60))) << brenlo->out() << brenlo->err();
  // A reconnect would be announced within a second of the end.
  EXPECT_FALSE(brenlo->waitForOut("reconnecting", seconds(3))) << brenlo->out();
  EXPECT_TRUE(brenlo->running());
  EXPECT_EQ("record time: 1\n" + audioConnection(url, 0) + "End of stream\n", brenlo->out());
  expectStoppedBySignal(*brenlo);
  EXPECT_EQ(1u, server.requests().size());
  expectSegmentsOf(reference);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FiniteSource,
    ::testing::Values(Finite{"mp3_with_content_length", mp3File, "audio/mpeg", true},
                      Finite{"wav_whose_header_gives_its_length", wavFile, "audio/x-wav", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
