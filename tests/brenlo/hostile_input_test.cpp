// Broken and hostile input through the program: each is reported, the process
// neither crashes nor stops, and no file is written that is not a whole segment.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <random>

#include "LocalHttpServer.h"
#include "TestSupport.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const std::string kMetacharacters = "'; $(touch x) %s %n";
constexpr size_t kLongUri = 64 * 1024;

// Any line that is not one of brenlo's own (a sanitizer report, a GLib
// critical) fails the test. No std::regex: matching the 64 KiB line with it
// crashed the test with SIGSEGV.
bool isBrenloLine(const std::string& line) {
  const std::string error = "Error: ";
  const std::string cause = "  cause: ";
  const std::string state = "   state: FLAC__STREAM_ENCODER_";
  if (line.compare(0, error.size(), error) == 0) return line.size() > error.size();
  if (line.compare(0, cause.size(), cause) == 0) return line.size() > cause.size();
  if (line == "encoding: succeeded" || line == "encoding: FAILED") return true;
  if (line == "no audio for 10 s: the connection has stalled") return true;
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
  std::string makeMp3(const std::string& name, const std::string& wave = "pink-noise") {
    EXPECT_TRUE(gstLaunch("audiotestsrc wave=" + wave +
                          " num-buffers=300 ! "
                          "audio/x-raw,rate=44100,channels=1 ! lamemp3enc ! filesink location=" +
                          input(name).string()));
    return readText(input(name));
  }

 protected:
  enum class Stream { out, err };

  ::testing::AssertionResult printed(Process& process, Stream stream, const std::string& text,
                                     std::chrono::seconds timeout = seconds(60)) {
    bool seen = stream == Stream::err ? process.waitForErr(text, timeout)
                                      : process.waitForOut(text, timeout);
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "never printed \"" << text.substr(0, 200) << "\"\n"
           << process.out().substr(0, 1000) << process.err().substr(0, 1000);
  }

  // The whole console of a recorder whose source never gave audio.
  static std::string connectingOnly(const std::string& uri) {
    return "record time: 1\nconnecting to " + uri + "\n";
  }

  // A network source that failed is tried again, after a second.
  static void expectTriedAgain(Process& process, const std::string& uri) {
    EXPECT_EQ(0u, process.out().find(connectingOnly(uri) + "reconnecting in 1 s\n"))
        << process.out();
  }

  // Ended by the test's SIGTERM: it was still running, reported and not ended
  // by what it met, and had not crashed.
  void stopBySignal(Process& process) {
    process.stop();
    EXPECT_EQ(-SIGTERM, process.status()) << process.err();
  }

  // Every file is a segment that decodes whole, with a good MD5; together
  // they are the start of `reference`, one segment for each full second, and
  // after them, when `tail` is not 0, the tail of that many samples.
  void expectSegmentsOf(const std::vector<int16_t>& reference, size_t count, size_t tail = 0) {
    auto files = segmentFiles(out_.path());
    ASSERT_EQ(count + (tail ? 1 : 0), files.size());
    std::vector<int16_t> joined;
    for (size_t i = 0; i < files.size(); ++i) {
      FlacContents contents = decodeFlac(files[i]);
      const size_t samples = i < count ? kOneSecondSegmentSamples : tail;
      EXPECT_TRUE(contents.decoded) << files[i];
      EXPECT_EQ(samples, contents.totalSamples) << files[i];
      EXPECT_EQ(samples, contents.samples.size()) << files[i];
      joined.insert(joined.end(), contents.samples.begin(), contents.samples.end());
    }
    ASSERT_LE(joined.size(), reference.size());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), reference.begin()));
  }

  void expectNothingWritten() { EXPECT_TRUE(fs::is_empty(out_.path())); }

  // Records a file to its end and stops: every full second of `reference` is
  // written as a whole segment, and the rest, at the end, as the tail.
  void expectRecordedToItsEnd(const std::string& uri, const std::vector<int16_t>& reference) {
    const size_t count = reference.size() / kOneSecondSegmentSamples;
    const size_t tail = reference.size() % kOneSecondSegmentSamples;
    auto process = start(uri);
    ASSERT_TRUE(printed(*process, Stream::out, "End of stream\n"));
    ASSERT_TRUE(waitForTail(*process, out_.path(), kOneSecondSegmentSamples, seconds(60)));
    stopBySignal(*process);
    EXPECT_EQ(0u,
              process->out().find("record time: 1\nconnecting to " + uri +
                                  "\nstream_source adding pad..src_0\nPad Name: "
                                  "src_0\nlinking audio/x-raw\n"
                                  "\tLink succeeded audio/x-raw\nEnd of stream\nwriting the last "))
        << process->out();
    EXPECT_EQ(1u, tails(*process)) << process->out();
    EXPECT_EQ(repeat(kSegmentSucceeded, count + 1), process->err());
    expectSegmentsOf(reference, count, tail);
    EXPECT_TRUE(joinedSegments(out_.path()) == reference);
  }

  TempDir inputs_;
  TempDir out_;
};

// An MP3 cut in the middle of a frame: what decodes is recorded, as whole
// segments and a shorter last one, and the end is an end of stream.
TEST_F(HostileInput, TruncatedMp3YieldsWhatDecodes) {
  std::string mp3 = makeMp3("whole.mp3");
  ASSERT_GT(mp3.size(), 20000u);
  writeFile(input("cut.mp3"), mp3.substr(0, mp3.size() * 3 / 5 + 7));
  std::string uri = fileUri(input("cut.mp3"));
  std::vector<int16_t> reference = referenceDecode(uri);
  ASSERT_GE(reference.size(), 2 * kOneSecondSegmentSamples);
  expectRecordedToItsEnd(uri, reference);
}

// The first tenth of an MP3, less than a segment of audio: an end of stream
// and one shorter segment.
TEST_F(HostileInput, Mp3ShorterThanOneSegmentIsOneShorterSegment) {
  std::string mp3 = makeMp3("whole.mp3");
  writeFile(input("stub.mp3"), mp3.substr(0, mp3.size() / 10));
  std::string uri = fileUri(input("stub.mp3"));
  std::vector<int16_t> reference = referenceDecode(uri);
  ASSERT_GT(reference.size(), 0u);
  ASSERT_LT(reference.size(), kOneSecondSegmentSamples);
  expectRecordedToItsEnd(uri, reference);
}

// Shell and format metacharacters in a file's name: the percent-encoded URI
// opens it, is printed as given, and the file is recorded like any other.
TEST_F(HostileInput, FileWithMetacharactersInItsNameIsRecorded) {
  makeMp3("whole.mp3");
  fs::copy_file(input("whole.mp3"), input(kMetacharacters + ".mp3"));
  const std::string uri = fileUri(input(kMetacharacters + ".mp3"));
  std::vector<int16_t> reference = referenceDecode(fileUri(input("whole.mp3")));
  ASSERT_GE(reference.size(), 2 * kOneSecondSegmentSamples);
  expectRecordedToItsEnd(uri, reference);
}

struct NotAStream {
  const char* name;
  std::string (*content)(HostileInput& test);
  const char* firstError;  // followed by "Error: Internal data stream error."
  const char* cause;       // the cause line after the first error, or ""
};

void PrintTo(const NotAStream& c, std::ostream* os) {
  *os << c.name;
}

class NotAStreamFile : public HostileInput, public ::testing::WithParamInterface<NotAStream> {};

// Files that hold no stream GStreamer can type: reported, still running,
// nothing written.
TEST_P(NotAStreamFile, IsReportedAndNothingWritten) {
  writeFile(input("input.mp3"), GetParam().content(*this));
  std::string uri = fileUri(input("input.mp3"));

  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::err, "Error: Internal data stream error.\n"));
  stopBySignal(*process);
  EXPECT_EQ(connectingOnly(uri), process->out());
  EXPECT_EQ(std::string(GetParam().firstError) + "\n" + GetParam().cause +
                "Error: Internal data stream error.\n",
            process->err());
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
                                        "Error: Could not determine type of stream.", ""},
                             // An empty file is not a stream either.
                             NotAStream{"empty", [](HostileInput&) { return std::string(); },
                                        "Error: Stream contains no data.",
                                        "  cause: Can't typefind empty stream (from "
                                        "/GstPipeline:stream-recorder/GstURIDecodeBin:stream_"
                                        "source/GstDecodeBin:decodebin0/"
                                        "GstTypeFindElement:typefind)\n"},
                             // The first 400 bytes of an MP3, inside its first frame (731
                             // bytes): no second frame header confirms the first. Of a
                             // sine, whose bytes are the same each run; pink noise differs,
                             // and 1 in 60 of its 1001-byte heads was typed as MP3.
                             NotAStream{"mp3_head",
                                        [](HostileInput& test) {
                                          return test.makeMp3("whole.mp3", "sine").substr(0, 400);
                                        },
                                        "Error: Could not determine type of stream.", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Unopenable {
  const char* name;
  std::string (*uri)(const fs::path& dir);
  std::string (*firstError)(const std::string& uri);
};

void PrintTo(const Unopenable& c, std::ostream* os) {
  *os << c.name;
}

class UnopenableUri : public HostileInput, public ::testing::WithParamInterface<Unopenable> {};

// URIs that no source can open, and that are not network streams that could
// come back: reported, not tried again, nothing written; the URI is printed
// whole however long it is.
TEST_P(UnopenableUri, IsReportedOnceAndNothingWritten) {
  const std::string uri = GetParam().uri(inputs_.path());
  auto process = start(uri);
  ASSERT_TRUE(printed(*process, Stream::err, "\n"));
  stopBySignal(*process);
  EXPECT_EQ(connectingOnly(uri), process->out());
  const std::string err = process->err();
  EXPECT_EQ(GetParam().firstError(uri) + "\n", err.substr(0, err.find('\n') + 1))
      << err.substr(0, 300);
  expectOnlyBrenloLines(err);
  expectNothingWritten();
}

INSTANTIATE_TEST_SUITE_P(
    Uris, UnopenableUri,
    ::testing::Values(
        Unopenable{"missing_file", [](const fs::path& d) { return fileUri(d / "none.mp3"); },
                   [](const std::string&) { return std::string("Error: Resource not found."); }},
        Unopenable{"plain_path", [](const fs::path& d) { return (d / "none.mp3").string(); },
                   [](const std::string& uri) { return "Error: Invalid URI \"" + uri + "\"."; }},
        Unopenable{"unknown_scheme",
                   [](const fs::path&) { return std::string("nosuchscheme://host/stream.mp3"); },
                   [](const std::string&) {
                     return std::string("Error: No URI handler implemented for \"nosuchscheme\".");
                   }},
        Unopenable{"file_uri_of_64_KiB",
                   [](const fs::path&) { return "file:///" + std::string(kLongUri - 8, 'a'); },
                   [](const std::string& uri) {
                     return "Error: Could not open file \"" + uri.substr(7) + "\" for reading.";
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

struct NotFoundPath {
  const char* name;
  std::string (*path)(int port);  // the URI's path for a server on `port`
  std::string (*requestLine)(const std::string& path);
};

void PrintTo(const NotFoundPath& c, std::ostream* os) {
  *os << c.name;
}

class NotFoundServer : public HostileInput, public ::testing::WithParamInterface<NotFoundPath> {};

// The station may come back: a 404 is reported and the stream tried again,
// with the path as given each time. Shell and format metacharacters are only
// data: printed verbatim and sent as a path, blanks escaped by the HTTP
// source; a URL's percent sign starts an escape, so there it is escaped
// itself ("%25s" is a format directive too); libsoup 3 refuses a bare one.
TEST_P(NotFoundServer, IsReportedAndTriedAgain) {
  LocalHttpServer server(
      [](LocalHttpServer::Connection& c, const std::string&) { c.send(notFound()); });
  const std::string path = GetParam().path(server.port());
  const std::string uri = server.url(path);

  auto process = start(uri);
  ASSERT_TRUE(server.waitForRequests(2, seconds(30))) << process->out() << process->err();
  ASSERT_TRUE(printed(*process, Stream::out, "reconnecting in 1 s\nconnecting to " + uri + "\n"));
  stopBySignal(*process);
  expectTriedAgain(*process, uri);
  EXPECT_EQ(0u, process->err().find("Error: Not Found\n")) << process->err().substr(0, 300);
  expectOnlyBrenloLines(process->err());
  for (const std::string& request : server.requests()) {
    EXPECT_TRUE(GetParam().requestLine(path) == LocalHttpServer::requestLine(request))
        << LocalHttpServer::requestLine(request).substr(0, 200);
  }
  expectNothingWritten();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NotFoundServer,
    ::testing::Values(
        NotFoundPath{"plain", [](int) { return std::string("/live.mp3"); },
                     [](const std::string& path) { return "GET " + path + " HTTP/1.1"; }},
        // The whole 64 KiB URI reaches the server.
        NotFoundPath{"uri_of_64_KiB",
                     [](int port) {
                       return "/" +
                              std::string(kLongUri - 1 -
                                              ("http://127.0.0.1:" + std::to_string(port)).size(),
                                          'a');
                     },
                     [](const std::string& path) { return "GET " + path + " HTTP/1.1"; }},
        NotFoundPath{"metacharacters", [](int) { return std::string("/'; $(touch x) %25s %25n"); },
                     [](const std::string&) {
                       return std::string("GET /';%20$(touch%20x)%20%25s%20%25n HTTP/1.1");
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

struct HostileText {
  const char* name;
  std::string reason;      // the reason phrase of the server's 404
  std::string path;        // the path of the URI given on the command line
  std::string shownPath;   // how the "connecting to" line shows it
  std::string firstError;  // the first "Error: " line
};

void PrintTo(const HostileText& c, std::ostream* os) {
  *os << c.name;
}

class HostileTextServer : public HostileInput, public ::testing::WithParamInterface<HostileText> {};

// Text from the server or the command line cannot command the terminal nor
// split a line: control characters and invalid UTF-8 reach the console
// escaped, or replaced where GStreamer replaces them itself.
TEST_P(HostileTextServer, IsPrintedEscapedOnItsOwnLine) {
  const std::string reason = GetParam().reason;
  LocalHttpServer server([&reason](LocalHttpServer::Connection& c, const std::string&) {
    c.send("HTTP/1.1 404 " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  auto process = start(server.url(GetParam().path));
  ASSERT_TRUE(server.waitForRequests(2, seconds(30))) << process->out() << process->err();
  ASSERT_TRUE(printed(*process, Stream::out, "reconnecting in 1 s\nconnecting to "));
  stopBySignal(*process);
  EXPECT_EQ(0u, process->out().find(connectingOnly(server.url(GetParam().shownPath))))
      << process->out();
  const std::string err = process->err();
  // GStreamer's own warning about text that is not UTF-8 may come first.
  const size_t error = err.find("Error: ");
  ASSERT_NE(std::string::npos, error) << err;
  EXPECT_EQ(error, err.find(GetParam().firstError + "\n")) << err;
  for (const std::string& text : {process->out(), err}) {
    EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) << text;
    for (char c : text) {
      auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f))
          << "byte " << int(byte) << ": " << text;
    }
  }
  expectNothingWritten();
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Texts, HostileTextServer,
    ::testing::Values(
        // Clears the screen, sets the window's title, forges a line.
        HostileText{"reason_with_terminal_commands", "\x1b[2J\x1b]0;PWNED\x07\rforged", "/live.mp3",
                    "/live.mp3", "Error: \\x1b[2J\\x1b]0;PWNED\\x07\\rforged"},
        HostileText{"reason_with_c1_control",
                    "\xc2\x9b"
                    "2Jforged",
                    "/live.mp3", "/live.mp3", "Error: \\xc2\\x9b2Jforged"},
        // GStreamer itself puts "(invalid)" for text that is not UTF-8.
        HostileText{"reason_not_utf8",
                    "\xff\xfe"
                    "forged",
                    "/live.mp3", "/live.mp3", "Error: (invalid)"},
        // The HTTP source refuses a status line with a NUL in it.
        HostileText{"reason_with_nul", "Not\0Found"s, "/live.mp3", "/live.mp3",
                    "Error: Internal data stream error."},
        HostileText{"uri_with_cr_lf", "Not Found", "/a\r\nforged", "/a\\r\\nforged",
                    "Error: Not Found"},
        HostileText{"uri_with_terminal_commands_not_utf8", "Not Found", "/\x1b[2J\xff\x07",
                    "/\\x1b[2J\\xff\\x07", "Error: Not Found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Like an Icecast server that goes away: no length given, part of the
// stream, then the connection is closed. The end is an end of stream, and the
// stream is tried again; here it does not come back.
TEST_F(HostileInput, HttpClosedMidStreamIsAnEndOfStream) {
  std::string mp3 = makeMp3("whole.mp3");
  const std::string part = mp3.substr(0, mp3.size() * 3 / 5 + 7);
  writeFile(input("part.mp3"), part);
  std::vector<int16_t> reference = referenceDecode(fileUri(input("part.mp3")));
  const size_t count = reference.size() / kOneSecondSegmentSamples;
  ASSERT_GE(count, 2u);
  std::atomic<int> served{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    c.send(served++ == 0 ? "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + part
                         : notFound());
  });
  std::string uri = server.url("/live.mp3");

  auto process = start(uri);
  ASSERT_TRUE(server.waitForRequests(2, seconds(60))) << process->out() << process->err();
  ASSERT_TRUE(printed(*process, Stream::err, "Error: Not Found\n"));
  EXPECT_NE(
      std::string::npos,
      process->out().find("\tLink succeeded audio/x-raw\nEnd of stream\nreconnecting in 1 s\n"))
      << process->out();
  EXPECT_EQ(0u, process->err().find(repeat(kSegmentSucceeded, count) + "Error: Not Found\n"))
      << process->err();
  // The stop writes what the segment being filled holds: the rest.
  stopBySignal(*process);
  expectSegmentsOf(reference, count, reference.size() % kOneSecondSegmentSamples);
  EXPECT_TRUE(joinedSegments(out_.path()) == reference);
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
  // The HTTP source's own text for the cut differs between the libsoup
  // versions GStreamer may use; the stream's end is reported either way.
  EXPECT_EQ(0u, process->err().find("Error: ")) << process->err();
  expectOnlyBrenloLines(process->err());
  stopBySignal(*process);
  // The retry asks for the rest of the file.
  ASSERT_EQ(2u, server.requests().size());
  EXPECT_NE(std::string::npos,
            server.requests()[1].find("Range: bytes=" + std::to_string(part.size()) + "-"))
      << server.requests()[1];
  // How many segments get through before the error stops the stream is not
  // fixed; each of them must be whole, and the stop's tail comes last.
  // None at all when the error came before any audio was handed on.
  auto files = segmentFiles(out_.path());
  if (files.empty()) return;
  expectSegmentsOf(reference, files.size() - 1, decodeFlac(files.back()).totalSamples);
  EXPECT_GT(kOneSecondSegmentSamples, decodeFlac(files.back()).totalSamples);
}

// A server that accepts and never answers: the recorder waits, keeps
// running, and gives the connection up as stalled once it has brought no
// audio for 10 s, before souphttpsrc's own I/O time-out (15 s); then it
// tries again.
TEST_F(HostileInput, HttpServerThatNeverAnswersIsTriedAgainAfterItsTimeOut) {
  LocalHttpServer server(
      [](LocalHttpServer::Connection& c, const std::string&) { c.holdUntilStopped(); });
  std::string uri = server.url("/live.mp3");

  auto process = start(uri);
  ASSERT_TRUE(server.waitForRequests(2, seconds(120))) << process->out() << process->err();
  ASSERT_TRUE(printed(*process, Stream::out, "reconnecting in 1 s\nconnecting to " + uri + "\n"));
  stopBySignal(*process);
  expectTriedAgain(*process, uri);
  EXPECT_EQ(0u, process->err().find("no audio for 10 s: the connection has stalled\n"))
      << process->err();
  expectOnlyBrenloLines(process->err());
  EXPECT_EQ(std::string::npos, process->err().find("encoding")) << process->err();
  expectNothingWritten();
}

}  // namespace
