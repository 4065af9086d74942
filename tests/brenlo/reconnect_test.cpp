// Live network streams that end or fail are connected again from the main
// loop after a growing delay, and the segment being filled carries on across
// the gap; a source whose length GStreamer knows is recorded once. The
// streams are WAV, so what was recorded can be compared sample for sample
// with what the server sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "LocalHttpServer.h"
#include "TestSupport.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr size_t kSegment = kOneSecondSegmentSamples;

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

bool isPrefixOf(const std::vector<int16_t>& part, const std::vector<int16_t>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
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

  // The folder holds every full segment of `stream`, each whole, in order,
  // and then the rest of it as the tail that the stop or the end wrote.
  void expectSegmentsOf(const std::vector<int16_t>& stream) {
    auto files = segmentFiles(out_.path());
    const size_t full = stream.size() / kSegment;
    ASSERT_EQ(full + (stream.size() % kSegment ? 1 : 0), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      FlacContents contents = decodeFlac(files[i]);
      EXPECT_TRUE(contents.decoded) << files[i];
      EXPECT_EQ(i < full ? kSegment : stream.size() % kSegment, contents.totalSamples) << files[i];
    }
    EXPECT_TRUE(joinedSegments(out_.path()) == stream);
  }

  // What the recorder makes of `body`, decoded from a file.
  std::vector<int16_t> decodedAsServed(const std::string& body) {
    fs::path file = inputs_.path() / "served";
    writeFile(file, body);
    return referenceDecode(fileUri(file));
  }

  static void expectStoppedBySignal(Process& brenlo) {
    brenlo.stop();
    EXPECT_EQ(-SIGTERM, brenlo.status()) << brenlo.err();
  }

  TempDir inputs_;
  TempDir out_;
};

// The stream ends 2.5 segments in; six tries find nothing; then it is back
// with other audio. The third segment holds the end of the first run and the
// start of the second, and the delay is 1 s for five tries, then 2 and 3 s,
// then starts over at 1 s once audio has flowed again.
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
                               "reconnecting in 3 s\n" + audioConnection(url, 1) +
                               "End of stream\n" + tryAgainAfter(1) + "reconnecting in 1 s\n";

  auto brenlo = record(url);
  ASSERT_TRUE(brenlo->waitForOut(expected, seconds(60))) << brenlo->out() << brenlo->err();
  EXPECT_EQ(0u, brenlo->out().find(expected)) << brenlo->out();
  expectStoppedBySignal(*brenlo);
  EXPECT_EQ(5u, occurrences(brenlo->err(), kSegmentSucceeded)) << brenlo->err();
  EXPECT_NE(std::string::npos, brenlo->out().find(" s as a shorter segment (stop)\n"));
  EXPECT_EQ(std::string::npos, brenlo->err().find("FAILED"));
  expectSegmentsOf(joined(first, second));

  // Each try came no sooner than announced.
  auto arrivals = server.arrivals();
  const std::vector<milliseconds> announced = {seconds(1), seconds(1), seconds(1), seconds(1),
                                               seconds(1), seconds(2), seconds(3), seconds(1)};
  ASSERT_GT(arrivals.size(), announced.size());
  for (size_t i = 0; i < announced.size(); ++i) {
    EXPECT_GE(arrivals[i + 1] - arrivals[i], announced[i] * 9 / 10) << "try " << i + 1;
  }
}

// ---- stalls -----------------------------------------------------------------

// How the first connection stops delivering while it stays open.
struct Stall {
  const char* name;
  // Sends the first connection's bytes, then stalls; returns when the peer
  // hangs up or the server stops.
  void (*serve)(LocalHttpServer::Connection& c, const std::string& wav);
  bool firstBringsAudio;
};

void frozenAfterAudio(LocalHttpServer::Connection& c, const std::string& wav) {
  if (c.send(okHead("audio/x-wav") + wav)) c.holdUntilStopped();
}

// One byte a second: the HTTP source's read time-out never fires.
void trickle(LocalHttpServer::Connection& c, const std::string& bytes) {
  for (char byte : bytes) {
    if (c.stopping() || !c.send(std::string(1, byte))) return;
    std::this_thread::sleep_for(seconds(1));
  }
}

void tricklesAfterAudio(LocalHttpServer::Connection& c, const std::string& wav) {
  if (c.send(okHead("audio/x-wav") + wav)) trickle(c, std::string(4096, '\0'));
}

void headersAByteASecond(LocalHttpServer::Connection& c, const std::string&) {
  trickle(c, okHead("audio/x-wav"));
}

class Stalled : public Reconnect, public ::testing::WithParamInterface<Stall> {};

// The recorder gives up a connection that stopped delivering within a few
// seconds, says so, and goes on with the next one in the segment being
// filled, sample for sample.
TEST_P(Stalled, ConnectionIsGivenUpWithinSecondsAndTheRecordingGoesOn) {
  const std::vector<int16_t> first = testSamples(kSegment * 5 / 2, 3);
  const std::vector<int16_t> second = testSamples(kSegment * 23 / 10, 4);
  std::atomic<int> served{0};
  std::atomic<int64_t> stalledAt{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    int n = served++;
    if (n == 0) {
      stalledAt = std::chrono::steady_clock::now().time_since_epoch().count();
      GetParam().serve(c, liveWav(first));
    }
    if (n == 1) c.send(okHead("audio/x-wav") + liveWav(second));
    if (n > 1) c.send(notFound());
  });
  const std::string url = server.url("/live.wav");

  auto brenlo = record(url);
  ASSERT_TRUE(server.waitForRequests(2, seconds(30))) << brenlo->out() << brenlo->err();
  const auto givenUpAfter = server.arrivals()[1].time_since_epoch() -
                            std::chrono::steady_clock::duration(stalledAt.load());
  const size_t segments = (GetParam().firstBringsAudio ? first.size() : 0) + second.size();
  ASSERT_TRUE(waitForSegments(*brenlo, segments / kSegment, seconds(30))) << brenlo->err();
  EXPECT_LT(givenUpAfter, seconds(GetParam().firstBringsAudio ? 6 : 13));
  const std::string said = GetParam().firstBringsAudio ? "no audio for 3 s" : "no audio for 10 s";
  EXPECT_NE(std::string::npos, brenlo->err().find(said + ": the connection has stalled\n"))
      << brenlo->err();
  EXPECT_NE(std::string::npos, brenlo->out().find("reconnecting in 1 s\nconnecting to " + url))
      << brenlo->out();
  expectStoppedBySignal(*brenlo);
  if (!GetParam().firstBringsAudio) return expectSegmentsOf(second);
  // A trickle's bytes are audio too: a few zero samples may stand between
  // the two runs.
  const std::vector<int16_t> recorded = joinedSegments(out_.path());
  std::vector<int16_t> between = first;
  while (between.size() < first.size() + 4 && !isPrefixOf(recorded, joined(between, second))) {
    between.push_back(0);
  }
  expectSegmentsOf(joined(between, second));
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, Stalled,
    ::testing::Values(Stall{"frozen_open_after_audio", frozenAfterAudio, true},
                      Stall{"a_byte_a_second_after_audio", tricklesAfterAudio, true},
                      Stall{"headers_a_byte_a_second", headersAByteASecond, false}),
    [](const auto& info) { return std::string(info.param.name); });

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
  EXPECT_EQ(repeat(kSegmentSucceeded, 2) + linkFailedAt(48000) + kSegmentSucceeded, brenlo->err());
  EXPECT_EQ("record time: 1\n" + audioConnection(url, 0) + "End of stream\nreconnecting in 1 s\n" +
                "connecting to " + url +
                "\nstream_source adding pad..src_1\nPad Name: src_1\nlinking audio/x-raw\n"
                "writing the last 0.509 s as a shorter segment (link)\n",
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
  return pinkNoiseMp3(dir / "podcast.mp3", 150);
}

std::string wavFile(const fs::path& dir) {
  fs::path file = dir / "podcast.wav";
  writeWav(file, testSamples(kSegment * 5 / 2, 7), 44100, 1);
  return readText(file);
}

class FiniteSource : public Reconnect, public ::testing::WithParamInterface<Finite> {};

// Its end is the end: fetching it again would record the same audio twice.
TEST_P(FiniteSource, IsRecordedOnce) {
  const std::string body = GetParam().make(inputs_.path());
  ASSERT_FALSE(body.empty());
  const std::vector<int16_t> reference = decodedAsServed(body);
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
  EXPECT_EQ(0u, brenlo->out().find("record time: 1\n" + audioConnection(url, 0) +
                                   "End of stream\nwriting the last "))
      << brenlo->out();
  EXPECT_EQ(1u, tails(*brenlo)) << brenlo->out();
  expectStoppedBySignal(*brenlo);
  EXPECT_EQ(1u, server.requests().size());
  expectSegmentsOf(reference);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FiniteSource,
    ::testing::Values(Finite{"mp3_with_content_length", mp3File, "audio/mpeg", true},
                      Finite{"wav_whose_header_gives_its_length", wavFile, "audio/x-wav", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- live streams that announce a length ------------------------------------

// A live WAV whose header sizes are `size`, as ffmpeg writes them when it
// pipes WAV (0xFFFFFFFF) or a server that knows none (0).
std::string liveWavSized(const std::vector<int16_t>& samples, uint32_t size) {
  std::string wav = liveWav(samples);
  for (size_t at : {size_t{4}, size_t{40}}) {
    for (int i = 0; i < 4; ++i) wav[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  return wav;
}

struct Announced {
  const char* name;
  uint32_t headerSize;
  const char* contentLength;  // empty for none
};

class AnnouncedLength : public Reconnect, public ::testing::WithParamInterface<Announced> {};

// A live stream is finite only when it ended where it said it would: one
// that announced more than it sent is connected again at its end.
TEST_P(AnnouncedLength, LiveStreamThatEndsShortOfItIsConnectedAgain) {
  const std::vector<int16_t> first = testSamples(kSegment * 5 / 2, 21);
  const std::vector<int16_t> second = testSamples(kSegment * 23 / 10, 22);
  const std::string length = *GetParam().contentLength ? std::string("Content-Length: ") +
                                                             GetParam().contentLength + "\r\n"
                                                       : "";
  std::atomic<int> served{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string& request) {
    // Told a length, the HTTP source asks for the rest; a live server has
    // no ranges.
    if (request.find("Range:") != std::string::npos) {
      c.send("HTTP/1.0 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    int n = served++;
    if (n == 0) c.send(okHead("audio/x-wav", length) + liveWavSized(first, GetParam().headerSize));
    if (n == 1) c.send(okHead("audio/x-wav") + liveWavSized(second, GetParam().headerSize));
    if (n > 1) c.send(notFound());
  });
  auto brenlo = record(server.url("/live.wav"));
  ASSERT_TRUE(waitForSegments(*brenlo, 4, seconds(30))) << brenlo->out() << brenlo->err();
  expectStoppedBySignal(*brenlo);
  expectSegmentsOf(joined(first, second));
}

INSTANTIATE_TEST_SUITE_P(Sources, AnnouncedLength,
                         ::testing::Values(Announced{"bogus_content_length", 0, "999999999"},
                                           Announced{"header_sizes_all_ones", 0xFFFFFFFFu, ""},
                                           Announced{"header_sizes_zero", 0, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the slack of an announced length ------------------------------------------

struct Slack {
  const char* name;
  double sentSeconds;  // of the 30 s the header announces
  bool reconnects;
};

void PrintTo(const Slack& c, std::ostream* os) {
  *os << c.name;
}

class AnnouncedSlack : public Reconnect, public ::testing::WithParamInterface<Slack> {};

// A stream that ends within 1 s and 2 % of the length it announced (here
// 1.6 s of 30 s) ended where it said, and is finished; one that ends
// further from it was cut, and is connected again.
TEST_P(AnnouncedSlack, DecidesBetweenTheEndAndAReconnect) {
  const size_t announced = 30 * 44100;
  const std::vector<int16_t> sent =
      testSamples(static_cast<size_t>(GetParam().sentSeconds * 44100), 91);
  const std::string wav = liveWavSized(sent, 0).substr(44);
  std::string head = liveWavSized({}, static_cast<uint32_t>(2 * announced + 36)).substr(0, 44);
  for (int i = 0; i < 4; ++i) head[40 + i] = static_cast<char>(((2 * announced) >> (8 * i)) & 0xFF);
  std::atomic<int> served{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    c.send(served++ == 0 ? okHead("audio/x-wav") + head + wav : notFound());
  });
  auto brenlo = record(server.url("/live.wav"));
  ASSERT_TRUE(brenlo->waitForOut("End of stream\n", seconds(60))) << brenlo->out();
  const bool reconnected = brenlo->waitForOut("reconnecting in 1 s\n", seconds(3));
  EXPECT_EQ(GetParam().reconnects, reconnected) << brenlo->out();
  if (!GetParam().reconnects) {
    EXPECT_TRUE(waitForTail(*brenlo, out_.path(), kSegment, seconds(30)));
    EXPECT_NE(std::string::npos, brenlo->out().find("(end)\n")) << brenlo->out();
    EXPECT_EQ(1u, server.requests().size());
  }
  expectStoppedBySignal(*brenlo);
  expectSegmentsOf(sent);
}

INSTANTIATE_TEST_SUITE_P(Sources, AnnouncedSlack,
                         ::testing::Values(Slack{"ten_percent_short", 27.0, true},
                                           Slack{"half_a_second_short", 29.5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- short answers ------------------------------------------------------------

// A station off the air answers with a short note (under 4 KiB), the same
// each time; such an answer is no reference for a stream "sent again", so the
// live stream that follows is recorded.
TEST_F(Reconnect, ShortNoteServedTwiceThenALiveStreamIsRecorded) {
  const std::vector<int16_t> note = testSamples(1000, 95);
  const std::vector<int16_t> live = testSamples(kSegment * 5 / 2, 96);
  ASSERT_GT(4096u, liveWav(note).size());
  std::atomic<int> served{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    int n = served++;
    if (n < 2) {
      c.send(okHead("audio/x-wav") + liveWav(note));
    } else if (c.send(okHead("audio/x-wav") + liveWav(live))) {
      c.holdUntilStopped();
    }
  });
  auto brenlo = record(server.url("/live.wav"));
  ASSERT_TRUE(waitForSegments(*brenlo, 2, seconds(60))) << brenlo->out() << brenlo->err();
  expectStoppedBySignal(*brenlo);
  EXPECT_EQ(std::string::npos, brenlo->out().find("the source sent the same stream again"))
      << brenlo->out();
  EXPECT_LE(3u, server.requests().size());
  // The second note may be dropped as the first one's audio heard again (a
  // reconnect's burst); the live stream is recorded whole after the notes.
  EXPECT_TRUE(wholeSegments(out_.path(), completedSegments(*brenlo), kSegment));
  const std::vector<int16_t> recording = joinedSegments(out_.path());
  ASSERT_TRUE(recording.size() == note.size() + live.size() ||
              recording.size() == 2 * note.size() + live.size())
      << recording.size();
  EXPECT_TRUE(std::equal(note.begin(), note.end(), recording.begin()));
  EXPECT_TRUE(std::equal(live.begin(), live.end(), recording.end() - live.size()));
}

// ---- a finite resource without a length -------------------------------------

struct Unsized {
  const char* name;
  std::string (*make)(const fs::path& dir);
  const char* type;
};

std::string wavWithoutSizes(const fs::path&) {
  return liveWav(testSamples(kSegment * 5 / 2, 23));
}

class ServedAgain : public Reconnect, public ::testing::WithParamInterface<Unsized> {};

// An HTTP/1.0 response closed at its end gives no length; served again
// whole to the next connection, it is recognised and recorded once.
TEST_P(ServedAgain, ResourceWithoutALengthIsRecordedOnce) {
  const std::string body = GetParam().make(inputs_.path());
  ASSERT_FALSE(body.empty());
  const std::vector<int16_t> reference = decodedAsServed(body);
  ASSERT_GE(reference.size(), 2 * kSegment);
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    c.send(okHead(GetParam().type) + body);
  });
  const std::string url = server.url("/file");

  auto brenlo = record(url);
  const std::string line =
      "the source sent the same stream again from its start: it was recorded once\n";
  ASSERT_TRUE(brenlo->waitForOut(line, seconds(30))) << brenlo->out() << brenlo->err();
  EXPECT_FALSE(server.waitForRequests(3, seconds(4))) << brenlo->out();
  EXPECT_TRUE(brenlo->running());
  EXPECT_EQ(0u, brenlo->out().find("record time: 1\n" + audioConnection(url, 0) +
                                   "End of stream\nreconnecting in 1 s\n" + "connecting to " + url +
                                   "\n" + line + "writing the last "))
      << brenlo->out();
  EXPECT_EQ(1u, tails(*brenlo)) << brenlo->out();
  expectStoppedBySignal(*brenlo);
  expectSegmentsOf(reference);
}

INSTANTIATE_TEST_SUITE_P(Sources, ServedAgain,
                         ::testing::Values(Unsized{"mp3", mp3File, "audio/mpeg"},
                                           Unsized{"wav_without_sizes", wavWithoutSizes,
                                                   "audio/x-wav"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A live stream may begin each connection with the same bytes for a while
// (a fixed header, a stretch of the same audio): the connections differ
// further in, so the second is recorded after the first, not taken for the
// first served again.
TEST_F(Reconnect, ConnectionsThatBeginAlikeAreBothRecorded) {
  const std::vector<int16_t> alike = testSamples(16000, 41);
  const std::vector<int16_t> first = joined(alike, testSamples(kSegment * 2, 42));
  const std::vector<int16_t> second = joined(alike, testSamples(kSegment * 2, 43));
  std::atomic<int> served{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    int n = served++;
    if (n == 0) c.send(okHead("audio/x-wav") + liveWav(first));
    if (n == 1) c.send(okHead("audio/x-wav") + liveWav(second));
    if (n > 1) c.send(notFound());
  });
  auto brenlo = record(server.url("/live.wav"));
  ASSERT_TRUE(waitForSegments(*brenlo, 4, seconds(30))) << brenlo->out() << brenlo->err();
  expectStoppedBySignal(*brenlo);
  EXPECT_EQ(std::string::npos, brenlo->out().find("recorded once")) << brenlo->out();
  expectSegmentsOf(joined(first, second));
}

// ---- a rate change inside one stream ------------------------------------------

// Three seconds at 44.1 kHz, then three at 48 kHz, as one MP3 byte stream.
std::string mp3SwitchingRate(const fs::path& dir) {
  std::string bytes;
  for (int rate : {44100, 48000}) {
    fs::path part = dir / ("part" + std::to_string(rate) + ".mp3");
    if (!gstLaunch("audiotestsrc wave=pink-noise num-buffers=" + std::to_string(rate * 3 / 1024) +
                   " samplesperbuffer=1024 ! audio/x-raw,rate=" + std::to_string(rate) +
                   ",channels=1 ! lamemp3enc ! filesink location=" + part.string())) {
      return "";
    }
    bytes += readText(part);
  }
  return bytes;
}

class RateSwitch : public Reconnect, public ::testing::WithParamInterface<bool> {};

// The segments already full are kept, and the audio after them as a shorter
// segment; the change is said, and the process ends with status 1 rather
// than run on recording nothing.
TEST_P(RateSwitch, MidStreamEndsTheProcessWithTheNewRate) {
  const std::string mp3 = mp3SwitchingRate(inputs_.path());
  ASSERT_FALSE(mp3.empty());
  fs::path file = inputs_.path() / "switching.mp3";
  writeFile(file, mp3);
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    c.send(okHead("audio/mpeg") + mp3);
  });
  const bool overHttp = GetParam();
  auto brenlo = record(overHttp ? server.url("/live.mp3") : fileUri(file));
  ASSERT_TRUE(brenlo->waitExit(seconds(30))) << brenlo->out() << brenlo->err();
  EXPECT_EQ(1, brenlo->status());
  EXPECT_NE(
      std::string::npos,
      brenlo->err().find(
          "the stream changed to 48000 Hz; brenlo records 44100 Hz only, without resampling\n"))
      << brenlo->err();
  const size_t written = completedSegments(*brenlo);
  EXPECT_GE(written, 2u) << brenlo->err();
  EXPECT_TRUE(wholeSegments(out_.path(), written, kSegment));
  // What came at 44100 Hz after the last full segment is its tail.
  EXPECT_EQ(1u, tails(*brenlo)) << brenlo->out();
  EXPECT_NE(std::string::npos, brenlo->out().find(" s as a shorter segment (rate)\n"))
      << brenlo->out();
  EXPECT_EQ(written + 1, segmentFiles(out_.path()).size());
}

INSTANTIATE_TEST_SUITE_P(Sources, RateSwitch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "over_http" : "from_a_file"; });

// ---- connections that each bring a little --------------------------------------

// A server that resets every connection after 16 KiB: each brought audio,
// so every wait is the first, however many there are.
TEST_F(Reconnect, ConnectionsCutShortAfterAudioKeepTheWaitsShort) {
  std::atomic<int> served{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    std::string wav = liveWav(testSamples(8192, 30 + served++));
    c.send(okHead("audio/x-wav") + wav.substr(0, 16 * 1024));
  });
  auto brenlo = record(server.url("/live.wav"));
  ASSERT_TRUE(server.waitForRequests(8, seconds(30))) << brenlo->out() << brenlo->err();
  expectStoppedBySignal(*brenlo);
  const std::string out = brenlo->out();
  EXPECT_GE(occurrences(out, "reconnecting in 1 s\n"), 7u) << out;
  EXPECT_EQ(std::string::npos, out.find("reconnecting in 2 s")) << out;
}

// ---- a long outage --------------------------------------------------------------

// A station away for 45 s is linked within a few seconds of its return,
// however many tries failed before.
TEST_F(Reconnect, StationBackAfterALongOutageIsLinkedWithinSeconds) {
  const auto back = std::chrono::steady_clock::now() + seconds(45);
  const std::vector<int16_t> audio = testSamples(kSegment * 3, 40);
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    if (std::chrono::steady_clock::now() < back) {
      c.send("HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    } else if (c.send(okHead("audio/x-wav") + liveWav(audio))) {
      c.holdUntilStopped();
    }
  });
  auto brenlo = record(server.url("/live.wav"));
  ASSERT_TRUE(brenlo->waitForOut("\tLink succeeded audio/x-raw\n", seconds(60)))
      << brenlo->out() << brenlo->err();
  const auto linkedAfter = std::chrono::steady_clock::now() - back;
  EXPECT_LT(linkedAfter, seconds(5));
  ASSERT_TRUE(waitForSegments(*brenlo, 3, seconds(20))) << brenlo->err();
  expectStoppedBySignal(*brenlo);
  expectSegmentsOf(audio);
  std::cout << "linked " << std::chrono::duration_cast<milliseconds>(linkedAfter).count()
            << " ms after the station's return" << std::endl;
}

}  // namespace
