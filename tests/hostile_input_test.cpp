// Broken and hostile input through the program: each is reported, the process
// neither crashes nor stops, and no file is written that is not a whole segment.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include "LocalHttpServer.h"
#include "TestSupport.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const std::string kMetacharacters = "'; $(touch x) %s %n";

// Any line that is not one of brenlo's own (a sanitizer report, a GLib
// critical) fails the test. No std::regex: matching the 64 KiB line with it
// crashed the test with SIGSEGV.
bool isBrenloLine(const std::string& line) {
  const std::string error = "Error: ";
  const std::string state = "   state: FLAC__STREAM_ENCODER_";
  if (line.compare(0, error.size(), error) == 0) return line.size() > error.size();
  if (line == "encoding: succeeded" || line == "encoding: FAILED") return true;
  if (line.compare(0, state.size(), state) != 0 || line.size() == state.size()) return false;
  return line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", state.size()) == std::string::npos;
}

void expectOnlyBrenloLines(const std::string& err) {
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    ASSERT_NE(std::string::npos, end) << "unterminated last line: " << err.substr(start, 200);
    std::string line = err.substr(start, end - start);
    EXPECT_TRUE(isBrenloLine(line)) << line.substr(0, 200);
    start = end + 1;
  }
}

// GStreamer's HTTP source loads libsoup 3 when it is installed (it comes
// with gstreamer1.0-plugins-bad) and libsoup 2.4 otherwise. The two word a
// cut-off answer differently, and libsoup 3 refuses a URL with blanks.
bool httpSourceUsesLibsoup3() {
  // One already loaded, as by an LD_PRELOAD that brenlo inherits, is used.
  if (void* loaded = dlopen("libsoup-2.4.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(loaded);
    return false;
  }
  void* library = dlopen("libsoup-3.0.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return false;
  dlclose(library);
  return true;
}

std::string notFound() {
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
         "Connection: close\r\n\r\nnot found\n";
}

class HostileInput : public ::testing::Test {
 protected:
  fs::path input(const std::string& name) const { return inputs_.path() / name; }

  std::unique_ptr<Process> start(const std::string& uri) {
    return std::make_unique<Process>(std::vector<std::string>{brenloBinary(), uri, "1"},
                                     out_.path());
  }

 public:
  // A few seconds of pink noise as MP3, made with GStreamer's LAME encoder;
  // public, for the tables of cases.
  std::string makeMp3(const std::string& name) {
    EXPECT_TRUE(
        gstLaunch("audiotestsrc wave=pink-noise num-buffers=300 ! "
                  "audio/x-raw,rate=44100,channels=1 ! lamemp3enc ! filesink location=" +
                  input(name).string()));
    return readText(input(name));
  }

 protected:
  enum class Stream { out, err };

  // Waits until `process` has printed `text`, then lets a moment pass, so
  // that whatever would follow it (an exit, a crash) has happened.
  ::testing::AssertionResult printed(Process& process, Stream stream, const std::string& text,
                                     std::chrono::seconds timeout = seconds(60)) {
    bool seen = stream == Stream::err ? process.waitForErr(text, timeout)
                                      : process.waitForOut(text, timeout);
    if (!seen) {
      return ::testing::AssertionFailure()
             << "never printed \"" << text.substr(0, 200) << "\"\n"
             << process.out().substr(0, 1000) << process.err().substr(0, 1000);
    }
    std::this_thread::sleep_for(milliseconds(300));
    return ::testing::AssertionSuccess();
  }

  // The whole console of a recorder whose source never gave audio.
  static std::string connectingOnly(const std::string& uri) {
    return "record time: 1\nconnecting to " + uri + "\n";
  }

  // The process is still recording: reported, not ended.
  void expectStillRunning(Process& process) {
    EXPECT_TRUE(process.running()) << "status " << process.status() << "\n" << process.err();
  }

  void stopBySignal(Process& process) {
    process.stop();
    EXPECT_EQ(-SIGTERM, process.status()) << process.err();
  }

  // Every file is a segment that decodes whole, with a good MD5; together
  // they are the start of `reference`, one segment for each full second.
  void expectSegmentsOf(const std::vector<int16_t>& reference, size_t count) {
    auto files = segmentFiles(out_.path());
    ASSERT_EQ(count, files.size());
    std::vector<int16_t> joined;
    for (const auto& file : files) {
      FlacContents contents = decodeFlac(file);
      EXPECT_TRUE(contents.decoded) << file;
      EXPECT_EQ(kOneSecondSegmentSamples, contents.totalSamples) << file;
      EXPECT_EQ(kOneSecondSegmentSamples, contents.samples.size()) << file;
      joined.insert(joined.end(), contents.samples.begin(), contents.samples.end());
    }
    ASSERT_LE(joined.size(), reference.size());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), reference.begin()));
  }

  void expectNothingWritten() { EXPECT_TRUE(fs::is_empty(out_.path())); }

  TempDir inputs_;
  TempDir out_;
};

// An MP3 cut in the middle of a frame: what decodes is recorded as whole
// segments, the partial last one is dropped, and the end is an end of stream.
TEST_F(HostileInput, TruncatedMp3YieldsOnlyItsWholeSegments) {
  std::string mp3 = makeMp3("whole.mp3");
  ASSERT_GT(mp3.size(), 20000u);
  writeFile(input("cut.mp3"), mp3.substr(0, mp3.size() * 3 / 5 + 7));
  std::string uri = fileUri(input("cut.mp3"));
  std::vector<int16_t> reference = referenceDecode(uri);
  const size_t count = reference.size() / kOneSecondSegmentSamples;
  ASSERT_GE(count, 2u);

  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::out, "End of stream\n"));
  expectStillRunning(*process);
  EXPECT_EQ("record time: 1\nconnecting to " + uri +
                "\nstream_source adding pad..src_0\nPad Name: src_0\nlinking audio/x-raw\n"
                "\tLink succeeded audio/x-raw\nEnd of stream\n",
            process->out());
  EXPECT_EQ(repeat(kSegmentSucceeded, count), process->err());
  stopBySignal(*process);
  expectSegmentsOf(reference, count);
}

// The first tenth of an MP3, less than a segment of audio: an end of stream
// and nothing written.
TEST_F(HostileInput, Mp3ShorterThanOneSegmentWritesNothing) {
  std::string mp3 = makeMp3("whole.mp3");
  writeFile(input("stub.mp3"), mp3.substr(0, mp3.size() / 10));
  std::string uri = fileUri(input("stub.mp3"));
  std::vector<int16_t> reference = referenceDecode(uri);
  ASSERT_GT(reference.size(), 0u);
  ASSERT_LT(reference.size(), kOneSecondSegmentSamples);

  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::out, "End of stream\n"));
  expectStillRunning(*process);
  EXPECT_EQ("", process->err());
  stopBySignal(*process);
  expectNothingWritten();
}

struct NotAStream {
  const char* name;
  std::string (*content)(HostileInput& test);
  const char* firstError;  // followed by "Error: Internal data stream error."
};

class NotAStreamFile : public HostileInput, public ::testing::WithParamInterface<NotAStream> {};

// Files that hold no stream GStreamer can type: reported, still running,
// nothing written.
TEST_P(NotAStreamFile, IsReportedAndNothingWritten) {
  writeFile(input("input.mp3"), GetParam().content(*this));
  std::string uri = fileUri(input("input.mp3"));

  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::err, "Error: Internal data stream error.\n"));
  expectStillRunning(*process);
  EXPECT_EQ(connectingOnly(uri), process->out());
  EXPECT_EQ(std::string(GetParam().firstError) + "\nError: Internal data stream error.\n",
            process->err());
  stopBySignal(*process);
  expectNothingWritten();
}

INSTANTIATE_TEST_SUITE_P(Files, NotAStreamFile,
                         ::testing::Values(
                             // Random bytes match no format GStreamer knows.
                             NotAStream{"random_bytes",
                                        [](HostileInput&) {
                                          std::mt19937 generator(20240917);
                                          std::string noise;
                                          for (int i = 0; i < 64 * 1024; ++i) {
                                            noise.push_back(static_cast<char>(generator() & 0xFF));
                                          }
                                          return noise;
                                        },
                                        "Error: Could not determine type of stream."},
                             // An empty file is not a stream either.
                             NotAStream{"empty", [](HostileInput&) { return std::string(); },
                                        "Error: Stream contains no data."},
                             // The first 1001 bytes of an MP3: too little to tell the type.
                             NotAStream{"mp3_head",
                                        [](HostileInput& test) {
                                          return test.makeMp3("whole.mp3").substr(0, 1001);
                                        },
                                        "Error: Could not determine type of stream."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileInput, HttpNotFoundIsReported) {
  LocalHttpServer server(
      [](LocalHttpServer::Connection& c, const std::string&) { c.send(notFound()); });
  std::string uri = server.url("/live.mp3");

  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::err, "Error: Not Found\n"));
  expectStillRunning(*process);
  EXPECT_EQ(connectingOnly(uri), process->out());
  EXPECT_EQ(0u, process->err().find("Error: Not Found\n")) << process->err();
  expectOnlyBrenloLines(process->err());
  stopBySignal(*process);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ("GET /live.mp3 HTTP/1.1", LocalHttpServer::requestLine(server.requests()[0]));
  expectNothingWritten();
}

// Like an Icecast server that goes away: no length given, part of the
// stream, then the connection is closed. The end is an end of stream.
TEST_F(HostileInput, HttpClosedMidStreamIsAnEndOfStream) {
  std::string mp3 = makeMp3("whole.mp3");
  const std::string part = mp3.substr(0, mp3.size() * 3 / 5 + 7);
  writeFile(input("part.mp3"), part);
  std::vector<int16_t> reference = referenceDecode(fileUri(input("part.mp3")));
  const size_t count = reference.size() / kOneSecondSegmentSamples;
  ASSERT_GE(count, 2u);
  LocalHttpServer server([&part](LocalHttpServer::Connection& c, const std::string&) {
    c.send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + part);
  });
  std::string uri = server.url("/live.mp3");

  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::out, "End of stream\n"));
  expectStillRunning(*process);
  EXPECT_NE(std::string::npos, process->out().find("\tLink succeeded audio/x-raw\n"));
  EXPECT_EQ(repeat(kSegmentSucceeded, count), process->err());
  stopBySignal(*process);
  EXPECT_EQ(1u, server.requests().size());
  expectSegmentsOf(reference, count);
}

// The server promises the whole file, sends part, closes, and then refuses
// the ranged request that resumes it: an error, and what was written before
// is still whole segments only.
TEST_F(HostileInput, HttpClosedBeforeItsContentLengthIsAnError) {
  std::string mp3 = makeMp3("whole.mp3");
  const std::string part = mp3.substr(0, mp3.size() * 3 / 5 + 7);
  writeFile(input("part.mp3"), part);
  std::vector<int16_t> reference = referenceDecode(fileUri(input("part.mp3")));
  std::atomic<int> served{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    if (served++ > 0) return;  // closed unanswered
    c.send("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
           std::to_string(mp3.size()) + "\r\nConnection: close\r\n\r\n" + part);
  });
  std::string uri = server.url("/live.mp3");

  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::err, "Error: Internal data stream error.\n"));
  expectStillRunning(*process);
  // libsoup 3 reports only the stopped stream.
  EXPECT_EQ(!httpSourceUsesLibsoup3(),
            process->err().find("Error: Server sent bad data.\n") != std::string::npos)
      << process->err();
  expectOnlyBrenloLines(process->err());
  stopBySignal(*process);
  // The retry asks for the rest of the file.
  ASSERT_EQ(2u, server.requests().size());
  EXPECT_NE(std::string::npos,
            server.requests()[1].find("Range: bytes=" + std::to_string(part.size()) + "-"))
      << server.requests()[1];
  // How many segments get through before the error stops the stream is not
  // fixed; each of them must be whole.
  expectSegmentsOf(reference, segmentFiles(out_.path()).size());
}

// A server that accepts and never answers: the recorder waits, keeps
// running, and reports errors once souphttpsrc's I/O time-out (15 s by
// default) ends the wait.
TEST_F(HostileInput, HttpServerThatNeverAnswersLeavesTheRecorderRunning) {
  LocalHttpServer server(
      [](LocalHttpServer::Connection& c, const std::string&) { c.holdUntilStopped(); });
  std::string uri = server.url("/live.mp3");

  auto process = start(uri);
  ASSERT_TRUE(server.waitForRequests(1, seconds(60))) << process->out() << process->err();
  std::this_thread::sleep_for(seconds(2));
  expectStillRunning(*process);
  EXPECT_EQ(connectingOnly(uri), process->out());
  EXPECT_EQ(std::string::npos, process->err().find("encoding")) << process->err();
  expectNothingWritten();

  ASSERT_TRUE(printed(*process, Stream::err, "Error: ", seconds(120)));
  expectStillRunning(*process);
  EXPECT_EQ(connectingOnly(uri), process->out());
  expectOnlyBrenloLines(process->err());
  stopBySignal(*process);
  expectNothingWritten();
}

TEST_F(HostileInput, UnknownSchemeIsReported) {
  const std::string uri = "nosuchscheme://host/stream.mp3";
  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::err, "Error: "));
  expectStillRunning(*process);
  EXPECT_EQ(connectingOnly(uri), process->out());
  EXPECT_EQ("Error: No URI handler implemented for \"nosuchscheme\".\n", process->err());
  stopBySignal(*process);
  expectNothingWritten();
}

// 64 KiB file URI: it cannot be opened, which is reported, and it is printed
// whole.
TEST_F(HostileInput, VeryLongFileUriIsReported) {
  const std::string uri = "file:///" + std::string(64 * 1024 - 8, 'a');
  ASSERT_EQ(64u * 1024u, uri.size());
  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::err, "Error: "));
  expectStillRunning(*process);
  EXPECT_EQ(connectingOnly(uri), process->out());
  EXPECT_EQ(0u, process->err().find("Error: Could not open file \"/" + uri.substr(8) +
                                    "\" for reading.\n"))
      << process->err().substr(0, 200);
  expectOnlyBrenloLines(process->err());
  stopBySignal(*process);
  expectNothingWritten();
}

// 64 KiB HTTP URI: the whole path reaches the server, which answers 404.
TEST_F(HostileInput, VeryLongHttpUriReachesTheServerWhole) {
  LocalHttpServer server(
      [](LocalHttpServer::Connection& c, const std::string&) { c.send(notFound()); });
  std::string prefix = server.url("/");
  const std::string path(64 * 1024 - prefix.size(), 'a');
  const std::string uri = prefix + path;
  ASSERT_EQ(64u * 1024u, uri.size());

  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::err, "Error: Not Found\n"));
  expectStillRunning(*process);
  EXPECT_EQ(connectingOnly(uri), process->out());
  expectOnlyBrenloLines(process->err());
  stopBySignal(*process);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ("GET /" + path + " HTTP/1.1", LocalHttpServer::requestLine(server.requests()[0]));
  expectNothingWritten();
}

// Shell and format metacharacters are printed verbatim and, with libsoup
// 2.4, sent to the server as a path (blanks escaped by the HTTP source);
// libsoup 3 refuses the URL before any request. No shell runs them (no file
// x appears) and no format directive is expanded.
TEST_F(HostileInput, MetacharactersInAnHttpUriAreOnlyData) {
  LocalHttpServer server(
      [](LocalHttpServer::Connection& c, const std::string&) { c.send(notFound()); });
  const std::string uri = server.url("/" + kMetacharacters);
  const bool refused = httpSourceUsesLibsoup3();

  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::err,
                      refused ? "Error: Error parsing URL.\n" : "Error: Not Found\n"));
  expectStillRunning(*process);
  EXPECT_EQ(connectingOnly(uri), process->out());
  expectOnlyBrenloLines(process->err());
  stopBySignal(*process);
  if (refused) {
    EXPECT_TRUE(server.requests().empty());
  } else {
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ("GET /';%20$(touch%20x)%20%s%20%n HTTP/1.1",
              LocalHttpServer::requestLine(server.requests()[0]));
  }
  EXPECT_FALSE(fs::exists(out_.path() / "x"));
  EXPECT_FALSE(fs::exists(inputs_.path() / "x"));
  expectNothingWritten();
}

// The same characters in a file URI, with a real MP3 under that very name:
// GStreamer does not open it even so, and nothing runs it.
TEST_F(HostileInput, MetacharactersInAFileUriAreOnlyData) {
  makeMp3("whole.mp3");
  fs::copy_file(input("whole.mp3"), input(kMetacharacters));
  const std::string uri = fileUri(input(kMetacharacters));

  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::err, "Error: "));
  expectStillRunning(*process);
  EXPECT_EQ(connectingOnly(uri), process->out());
  EXPECT_EQ(0u, process->err().find("Error: Could not open resource for reading.\n"))
      << process->err();
  expectOnlyBrenloLines(process->err());
  stopBySignal(*process);
  EXPECT_FALSE(fs::exists(out_.path() / "x"));
  EXPECT_FALSE(fs::exists(inputs_.path() / "x"));
  expectNothingWritten();
}

}  // namespace
