// What the program says about the common mistakes: each keeps its line of
// before and adds the cause on the line after it, said once while the tries
// fail the same way; a network playlist opens no local file; and under the
// journal error lines carry their priority.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "LocalHttpServer.h"
#include "Loopback.h"
#include "TestSupport.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

const std::string kFromHttpSource =
    " (from /GstPipeline:stream-recorder/GstURIDecodeBin:stream_source/GstSoupHTTPSrc:source)";

std::string response(const std::string& status, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

std::string notFound() {
  return response("404 Not Found", "text/plain", "not found\n");
}

// An HTTPS server on 127.0.0.1 whose certificate, made here with openssl,
// no one trusts; python's ssl module serves it.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() {
    const fs::path key = dir_.path() / "key.pem";
    const fs::path cert = dir_.path() / "cert.pem";
    ready_ = runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                      key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1"},
                     std::chrono::seconds(60));
    writeFile(dir_.path() / "serve.py",
              "import http.server, ssl, sys\n"
              "server = http.server.HTTPServer(('127.0.0.1', 0), "
              "http.server.SimpleHTTPRequestHandler)\n"
              "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
              "context.load_cert_chain(sys.argv[1], sys.argv[2])\n"
              "server.socket = context.wrap_socket(server.socket, server_side=True)\n"
              "print(server.server_address[1], flush=True)\n"
              "server.serve_forever()\n");
    if (!ready_) return;
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"python3", (dir_.path() / "serve.py").string(), cert.string(),
                                 key.string()},
        dir_.path());
    ready_ = server_->waitForOut("\n", std::chrono::seconds(30));
  }
  bool ready() const { return ready_; }
  int port() const { return std::stoi(server_->out()); }

 private:
  TempDir dir_;
  bool ready_ = false;
  std::unique_ptr<Process> server_;
};

class FailureReport : public ::testing::Test {
 protected:
  std::unique_ptr<Process> start(const std::string& uri, const std::vector<std::string>& env = {}) {
    return std::make_unique<Process>(std::vector<std::string>{brenloBinary(), uri, "1"},
                                     out_.path(), env);
  }

  // Waits until `process` has printed `line` `count` times on standard
  // output (or error), for a minute at most.
  static ::testing::AssertionResult printedTimes(Process& process, const std::string& line,
                                                 size_t count, bool onErr = false) {
    for (int wait = 0; wait < 600; ++wait) {
      if (occurrences(onErr ? process.err() : process.out(), line) >= count) {
        return ::testing::AssertionSuccess();
      }
      if (!process.running()) break;
      process.waitForOut("\n\n", std::chrono::milliseconds(100));  // a bounded pause
    }
    return ::testing::AssertionFailure() << "not printed " << count << " times: " << line << "\n"
                                         << process.out() << process.err();
  }
  static ::testing::AssertionResult triedTimes(Process& process, const std::string& uri,
                                               size_t count) {
    return printedTimes(process, "connecting to " + uri + "\n", count);
  }

  // brenlo on `uri` with its standard error appended to `journal`, a new
  // file that $JOURNAL_STREAM names as systemd names the journal's stream;
  // null when the file cannot be stat'ed.
  std::unique_ptr<Process> startJournaled(const std::string& uri, const fs::path& journal) {
    writeFile(journal, "");
    struct stat info {};
    if (stat(journal.c_str(), &info) != 0) return nullptr;
    return std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$1\" 1 2>>\"$2\"", brenloBinary(),
                                 uri, journal.string()},
        out_.path(),
        std::vector<std::string>{"JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" +
                                 std::to_string(info.st_ino)});
  }

  TempDir out_;
};

// ---- the table of mistakes ------------------------------------------------

struct Mistake {
  const char* name;
  const char* before;  // brenlo's line of before: the first line on standard error
  // The cause line, for `uri`; a row with `exact` false gives its start only.
  std::string (*cause)(const std::string& uri);
  bool exact;
};

void PrintTo(const Mistake& c, std::ostream* os) {
  *os << c.name;
}

class Mistakes : public FailureReport, public ::testing::WithParamInterface<Mistake> {
 protected:
  // The URI that makes the mistake, served by what this fixture starts.
  std::string uriOf(const std::string& name) {
    // A port the kernel handed out and nothing listens on any more.
    if (name == "refused") {
      return "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/live.mp3";
    }
    if (name == "unresolved") return "http://brenlo-test.invalid/live.mp3";
    if (name == "untrusted_certificate") {
      tls_ = std::make_unique<UntrustedTlsServer>();
      if (!tls_->ready()) return "";
      return "https://127.0.0.1:" + std::to_string(tls_->port()) + "/live.mp3";
    }
    http_ = std::make_unique<LocalHttpServer>(
        [name](LocalHttpServer::Connection& c, const std::string&) {
          if (name == "pls") {
            c.send(response("200 OK", "audio/x-scpls",
                            "[playlist]\nFile1=http://127.0.0.1:1/live.mp3\nNumberOfEntries=1\n"));
          } else if (name == "m3u") {
            c.send(response("200 OK", "audio/x-mpegurl", "http://127.0.0.1:1/live.mp3\n"));
          } else {
            c.send(notFound());
          }
        });
    return http_->url("/" + name);
  }

  std::unique_ptr<UntrustedTlsServer> tls_;
  std::unique_ptr<LocalHttpServer> http_;
};

// Each mistake keeps its line of before, the cause follows it, and while
// the tries fail the same way the cause is said once.
TEST_P(Mistakes, SayTheCauseOnceAfterTheirLine) {
  const std::string uri = uriOf(GetParam().name);
  ASSERT_FALSE(uri.empty()) << "the fixture could not be made";
  auto process = start(uri);
  const std::string cause = "  cause: " + GetParam().cause(uri);
  ASSERT_TRUE(process->waitForErr(cause, seconds(60))) << process->out() << process->err();
  // Each try still says its line of before.
  ASSERT_TRUE(printedTimes(*process, std::string(GetParam().before) + "\n", 3, /*onErr=*/true));
  process->stop();
  const std::string err = process->err();
  EXPECT_EQ(0u, err.find(std::string(GetParam().before) + "\n")) << err;
  EXPECT_EQ(1u, occurrences(err, cause)) << err;
  if (GetParam().exact) {
    EXPECT_NE(std::string::npos, err.find(cause + "\n")) << err;
  }
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

// What libsoup says of a name that does not resolve depends on the resolver
// (no such name, or no answer): the row checks the host it names.
INSTANTIATE_TEST_SUITE_P(
    Network, Mistakes,
    ::testing::Values(
        Mistake{"refused", "Error: Internal data stream error.",
                [](const std::string& uri) {
                  std::string port = uri.substr(17, uri.find('/', 17) - 17);
                  return "127.0.0.1:" + port +
                         ": Could not connect to 127.0.0.1: Connection refused";
                },
                true},
        Mistake{"unresolved", "Error: Internal data stream error.",
                [](const std::string&) {
                  return std::string(
                      "brenlo-test.invalid:80: Error resolving \xe2\x80\x9c"
                      "brenlo-test.invalid\xe2\x80\x9d: ");
                },
                false},
        Mistake{"not_found", "Error: Not Found",
                [](const std::string& uri) {
                  return "Not Found (404), URL: " + uri + ", Redirect to: (NULL)" + kFromHttpSource;
                },
                true},
        Mistake{"untrusted_certificate", "Error: Internal data stream error.",
                [](const std::string& uri) {
                  std::string port = uri.substr(18, uri.find('/', 18) - 18);
                  return "127.0.0.1:" + port + ": Unacceptable TLS certificate";
                },
                true},
        Mistake{"pls", "Error: Could not determine type of stream.",
                [](const std::string& uri) {
                  return uri +
                         " serves a playlist (audio/x-scpls), not an audio stream: record the "
                         "stream URL that it lists";
                },
                true},
        Mistake{"m3u", "Error: Your GStreamer installation is missing a plug-in.",
                [](const std::string& uri) {
                  return uri +
                         " serves a playlist (audio/x-mpegurl), not an audio stream: record the "
                         "stream URL that it lists";
                },
                true}),
    [](const auto& info) { return std::string(info.param.name); });

// A station at 48 kHz: the link line, then the rate found and the one
// recorded; the process ends with 1.
TEST_F(FailureReport, StreamAt48000HzSaysBothRates) {
  TempDir inputs;
  writeWav(inputs.path() / "in48.wav", testSamples(48000, 7), 48000, 1);
  auto process = start(fileUri(inputs.path() / "in48.wav"));
  ASSERT_TRUE(process->waitExit(seconds(30))) << process->out() << process->err();
  EXPECT_EQ(1, process->status());
  EXPECT_EQ(linkFailedAt(48000), process->err());
}

// The folder removed under a running recorder: the segment fails with the
// folder and the system's reason. Where a removed folder still takes an
// unnamed file (tmpfs, overlayfs) the file is made and its naming fails;
// elsewhere (ext4) the file cannot be made.
TEST_F(FailureReport, GoneFolderSaysTheFolderAndTheReason) {
  TempDir inputs;
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: audio/x-wav\r\n\r\n";
  writeWav(inputs.path() / "in.wav", testSamples(kOneSecondSegmentSamples * 3 / 2, 8), 44100, 1);
  const std::string wav = readText(inputs.path() / "in.wav");
  ChunkFeed feed;
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    if (!c.send(head)) return;
    for (std::string chunk; feed.next(c, chunk);) {
      if (!c.send(chunk)) return;
    }
  });
  const fs::path gone = out_.path() / "gone";
  fs::create_directory(gone);
  Process process({brenloBinary(), server.url("/live.wav"), "1"}, gone);
  const size_t halfSegment = 44 + kOneSecondSegmentSamples;  // bytes: header and half a second
  feed.push(wav.substr(0, halfSegment));
  ASSERT_TRUE(process.waitForOut("\tLink succeeded audio/x-raw\n", seconds(30)))
      << process.out() << process.err();
  fs::remove(gone);
  feed.push(wav.substr(halfSegment));
  const std::string reason = " a file in " + gone.string() +
                             " (deleted): No such file or directory; they are held in memory (up "
                             "to 512.0 MiB) and written once the folder takes them\n";
  ASSERT_TRUE(process.waitForErr(reason, seconds(30))) << process.out() << process.err();
  process.stop();
  const std::string err = process.err();
  const std::string created =
      "ERROR: initializing encoder: FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR\n" +
      kSegmentFailed + "writing segments fails: cannot create" + reason;
  const std::string named = kSegmentFailed + "writing segments fails: cannot write" + reason;
  // The stop's tail is held behind it, and both are lost with the process.
  EXPECT_TRUE(err == created +
                         "2 segments held in memory (1.528 s) are lost: the folder still "
                         "refuses them\n" ||
              err == named +
                         "2 segments held in memory (1.528 s) are lost: the folder still "
                         "refuses them\n")
      << err;
}

// A folder the user may read but not write: each segment fails with the
// folder and "Permission denied". Root writes anywhere, so the program runs
// as nobody.
TEST_F(FailureReport, UnwritableFolderSaysPermissionDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  TempDir inputs;
  const fs::path wav = inputs.path() / "in.wav";
  writeWav(wav, testSamples(kOneSecondSegmentSamples + 100, 10), 44100, 1);
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(inputs.path(), readable);
  fs::permissions(wav, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  fs::permissions(out_.path(), readable);
  Process process({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", brenloBinary(),
                   fileUri(wav), "1"},
                  out_.path());
  ASSERT_TRUE(process.waitForOut("End of stream\n", seconds(30))) << process.out() << process.err();
  process.stop();
  // The segment, then the tail at the file's end, held and lost with the
  // process; the reason said once.
  EXPECT_EQ("ERROR: initializing encoder: FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR\n" +
                kSegmentFailed + "writing segments fails: cannot create a file in " +
                out_.path().string() +
                ": Permission denied; they are held in memory (up to 512.0 MiB) and written "
                "once the folder takes them\n2 segments held in memory (1.021 s) are lost: the "
                "folder still refuses them\n",
            process.err());
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

// ---- one cause per reason ---------------------------------------------------

// The cause is said again when it changes, and when the stream failed again
// after its audio had flowed.
TEST_F(FailureReport, CauseIsSaidAgainWhenItChangesOrAfterAudio) {
  TempDir inputs;
  ASSERT_TRUE(
      gstLaunch("audiotestsrc wave=pink-noise num-buffers=100 ! audio/x-raw,rate=44100,channels=1 "
                "! lamemp3enc ! filesink location=" +
                (inputs.path() / "short.mp3").string()));
  const std::string mp3 = readText(inputs.path() / "short.mp3");
  std::atomic<int> served{0};
  LocalHttpServer server([&](LocalHttpServer::Connection& c, const std::string&) {
    int n = served++;
    if (n == 2 || n == 3) {
      c.send(response("503 Service Unavailable", "text/plain", "busy\n"));
    } else if (n == 5) {
      c.send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + mp3);
    } else {
      c.send(notFound());
    }
  });
  const std::string uri = server.url("/live.mp3");
  auto process = start(uri);
  ASSERT_TRUE(triedTimes(*process, uri, 8));
  process->stop();
  const std::string notFoundCause =
      "  cause: Not Found (404), URL: " + uri + ", Redirect to: (NULL)" + kFromHttpSource + "\n";
  const std::string busyCause = "  cause: Service Unavailable (503), URL: " + uri +
                                ", Redirect to: (NULL)" + kFromHttpSource + "\n";
  // Tries 1, 2 and 5 are 404s (one cause), 3 and 4 are 503s (one), 6 is
  // audio, 7 and 8 are 404s again (one).
  std::string causes;
  const std::string err = process->err();
  for (size_t at = err.find("  cause: "); at != std::string::npos;
       at = err.find("  cause: ", at + 1)) {
    causes += err.substr(at, err.find('\n', at) + 1 - at);
  }
  EXPECT_EQ(notFoundCause + busyCause + notFoundCause + notFoundCause, causes) << err;
}

// ---- a network playlist opens no local file ---------------------------------

class NetworkPlaylist : public FailureReport {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runTool({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=4:sample_rate=44100", "-ac", "1", "-c:a",
                         "aac", "-f", "mpegts", (inputs_.path() / "local.ts").string()},
                        std::chrono::seconds(60)));
    segment_ = readText(inputs_.path() / "local.ts");
  }

  static std::string playlist(const std::string& segmentUri) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
           "#EXTINF:4.0,\n" +
           segmentUri + "\n#EXT-X-ENDLIST\n";
  }

  // Serves /list.m3u8 naming `segmentUri`, /redirect to it, and /local.ts.
  std::unique_ptr<LocalHttpServer> serve(const std::string& segmentUri) {
    return std::make_unique<LocalHttpServer>(
        [this, segmentUri](LocalHttpServer::Connection& c, const std::string& request) {
          const std::string line = LocalHttpServer::requestLine(request);
          if (line.find(" /list.m3u8 ") != std::string::npos) {
            c.send(response("200 OK", "application/vnd.apple.mpegurl", playlist(segmentUri)));
          } else if (line.find(" /redirect ") != std::string::npos) {
            c.send(
                "HTTP/1.1 302 Found\r\nLocation: /list.m3u8\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
          } else if (line.find(" /local.ts ") != std::string::npos) {
            c.send(response("200 OK", "video/mp2t", segment_));
          } else {
            c.send(notFound());
          }
        });
  }

  TempDir inputs_;
  std::string segment_;
};

struct PlaylistPath {
  const char* name;
  const char* path;  // what the recorder is given on the server
};

void PrintTo(const PlaylistPath& c, std::ostream* os) {
  *os << c.name;
}

class LocalSegment : public NetworkPlaylist, public ::testing::WithParamInterface<PlaylistPath> {};

// A playlist over HTTP that names a local file: refused with its line, tried
// again like any failure, and nothing of the file is recorded.
TEST_P(LocalSegment, IsRefusedAndNothingRecorded) {
  const std::string local = fileUri(inputs_.path() / "local.ts");
  auto server = serve(local);
  const std::string uri = server->url(GetParam().path);
  auto process = start(uri);
  const std::string refused = "Error: Refused " + local +
                              ": a stream from the network may lead to http and https URIs only.\n";
  ASSERT_TRUE(process->waitForErr(refused, seconds(60))) << process->out() << process->err();
  ASSERT_TRUE(triedTimes(*process, uri, 2));
  process->stop();
  EXPECT_EQ(-SIGTERM, process->status());
  EXPECT_EQ(0u, process->err().find(refused)) << process->err();
  EXPECT_EQ(std::string::npos, process->out().find("Link succeeded")) << process->out();
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

INSTANTIATE_TEST_SUITE_P(Playlists, LocalSegment,
                         ::testing::Values(PlaylistPath{"direct", "/list.m3u8"},
                                           PlaylistPath{"through_a_redirect", "/redirect"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same playlist naming its segment over HTTP is recorded: the refusal
// above is of the local file, not of the playlist.
TEST_F(NetworkPlaylist, NetworkSegmentIsRecorded) {
  std::unique_ptr<LocalHttpServer> server;
  server = serve("/local.ts");
  auto process = start(server->url("/list.m3u8"));
  EXPECT_TRUE(waitForSegments(*process, 3, seconds(60)));
  EXPECT_EQ(std::string::npos, process->err().find("Error: ")) << process->err();
}

// A local playlist given on the command line may name local files.
TEST_F(NetworkPlaylist, LocalPlaylistOfLocalFilesIsRecorded) {
  writeFile(inputs_.path() / "list.m3u8", playlist("local.ts"));
  auto process = start(fileUri(inputs_.path() / "list.m3u8"));
  EXPECT_TRUE(waitForSegments(*process, 3, seconds(60)));
  EXPECT_EQ(std::string::npos, process->err().find("Error: ")) << process->err();
}

// ---- journal priorities ---------------------------------------------------

// With $JOURNAL_STREAM naming the very file standard error goes to, error
// lines start with <3>; lines that report no failure do not, and neither
// does standard output, which is another file.
TEST_F(FailureReport, ErrorLinesCarryTheirJournalPriority) {
  LocalHttpServer server(
      [](LocalHttpServer::Connection& c, const std::string&) { c.send(notFound()); });
  const fs::path journal = out_.path() / "journal";
  const std::string uri = server.url("/live.mp3");
  auto process = startJournaled(uri, journal);
  ASSERT_NE(nullptr, process);
  ASSERT_TRUE(triedTimes(*process, uri, 2));
  process->stop();
  const std::string err = readText(journal);
  EXPECT_EQ(0u, err.find("<3>Error: Not Found\n<3>  cause: Not Found (404), URL: " + uri)) << err;
  EXPECT_EQ(std::string::npos, err.find("\nError")) << err;
  EXPECT_EQ(0u, process->out().find("record time: 1\nconnecting to " + uri + "\n"))
      << process->out();
}

// A segment that succeeds is no error: its lines carry no priority.
TEST_F(FailureReport, SucceededSegmentCarriesNoPriority) {
  TempDir inputs;
  writeWav(inputs.path() / "in.wav", testSamples(kOneSecondSegmentSamples + 100, 9), 44100, 1);
  const fs::path journal = out_.path() / "journal";
  auto process = startJournaled(fileUri(inputs.path() / "in.wav"), journal);
  ASSERT_NE(nullptr, process);
  ASSERT_TRUE(process->waitForOut("End of stream\n", seconds(30))) << process->out();
  // The segment and the file's tail.
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (occurrences(readText(journal), "   state: ") < 2 && process->running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  process->stop();
  EXPECT_EQ(repeat(kSegmentSucceeded, 2), readText(journal));
}

}  // namespace
