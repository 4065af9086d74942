// brenlo-web as a process over station folders of real segments: the station
// list, the health check, paths that try to leave the root, the bounds on
// requests, a client that stalls, and basic authentication.
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "WebSupport.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

long long nowSeconds() {
  return static_cast<long long>(std::time(nullptr));
}

// One station of each state brenlo-status tells apart, a link out of the
// root, a hidden folder, and outside the root a file the tests must never see.
class WebStations : public ::testing::Test {
 protected:
  // The folders are complete before the server starts, so the first request already finds each
  // state. "outside" is missing from the list of names because it is made below as a link, not as
  // a folder.
  void SetUp() override {
    long long now = nowSeconds();
    const fs::path& root = rootDir_.path();
    for (const char* name : {"fresh", "old", "empty", "broken", ".hidden"}) {
      fs::create_directory(root / name);
    }
    writeSegments(root / "fresh", {now - 3, now - 2, now - 1});
    writeSegments(root / "old", {now - 7200, now - 7199});
    writeSegments(root / "broken", {now - 3, now - 2});
    // The unreadable file carries the newest time, after two good segments, so the station still
    // counts as recording but has something bad to report.
    writeFile(root / "broken" / (std::to_string(now - 1) + ".flac"), "not a FLAC file");
    writeSegments(root / ".hidden", {now - 2});
    fs::create_directory(outside_.path() / "station");
    // The link's target holds a recent segment, as a real station does, so its absence from the
    // list comes from the link and not from an empty folder.
    writeSegments(outside_.path() / "station", {now - 2});
    // One copy lies in the link's target and one in the folder above it, where a path through the
    // link followed by ".." would arrive.
    writeFile(outside_.path() / "station" / "secret.txt", kSecret);
    writeFile(outside_.path() / "secret.txt", kSecret);
    fs::create_directory_symlink(outside_.path() / "station", root / "outside");
    server_ = std::make_unique<WebServerProcess>(root);
  }

  static constexpr const char* kSecret = "TOP-SECRET-OUTSIDE-THE-ROOT";
  TempDir rootDir_;
  TempDir outside_;
  // Declared after the two folders, so it is destroyed before them.
  std::unique_ptr<WebServerProcess> server_;
};

// The table row of `station` in the list page; empty when it is not listed.
std::string stationRow(const std::string& page, const std::string& station) {
  std::smatch match;
  // The station name goes into the pattern unescaped, so it must hold no regex characters. The
  // lazy ".*?" stops at the first "</tr>" and "." does not match a newline, so a row has to stand
  // on one line of the page.
  std::regex row("<tr><td><a href=\"/" + station + "/[^\"]*\">" + station + "</a></td>.*?</tr>");
  return std::regex_search(page, match, row) ? match.str() : std::string();
}

TEST_F(WebStations, ListShowsEachStationsState) {
  HttpResponse list = httpGet(server_->port(), "/");
  ASSERT_EQ(200, list.status) << list.body;
  EXPECT_EQ("text/html; charset=utf-8", list.header("content-type"));
  struct Expected {
    const char* station;
    const char* state;
  };
  for (Expected expected : {Expected{"fresh", "recording"}, Expected{"old", "late"},
                            Expected{"empty", "waiting"}, Expected{"broken", "recording"}}) {
    std::string row = stationRow(list.body, expected.station);
    ASSERT_FALSE(row.empty()) << expected.station << "\n" << list.body;
    // The closing quote is part of the search, so a state that merely begins with the expected
    // word does not match.
    EXPECT_NE(std::string::npos, row.find(std::string("data-state=\"") + expected.state + "\""))
        << row;
  }
  // The bad mark is separate from the state: "broken" is "recording" and marked, while "fresh" is
  // "recording" without the mark.
  EXPECT_NE(std::string::npos, stationRow(list.body, "broken").find("state-bad\""));
  EXPECT_EQ(std::string::npos, stationRow(list.body, "fresh").find("state-bad\""));
  EXPECT_TRUE(stationRow(list.body, "outside").empty()) << "a link out of the root is listed";
  // This searches the whole page, so the word "hidden" must not appear in its markup or text
  // either.
  EXPECT_EQ(std::string::npos, list.body.find("hidden"));
}

TEST_F(WebStations, HealthCheckAnswersWhileTheRootReads) {
  HttpResponse health = httpGet(server_->port(), "/healthz");
  EXPECT_EQ(200, health.status);
  EXPECT_EQ("ok\n", health.body);
}

struct PathCase {
  const char* name;
  const char* target;
  int status;
};

// Each case is a test of its own and so gets new folders and a new server from the fixture.
class WebPaths : public WebStations, public ::testing::WithParamInterface<PathCase> {};

TEST_P(WebPaths, NeverLeaveTheRoot) {
  HttpResponse response = httpGet(server_->port(), GetParam().target);
  EXPECT_EQ(GetParam().status, response.status) << GetParam().target << "\n" << response.body;
  // Error pages are searched too, since a refusal could still quote what was read.
  EXPECT_EQ(std::string::npos, response.body.find(kSecret));
  EXPECT_TRUE(server_->process().running()) << server_->process().err();
}

// Encoded slashes, a zero byte, bad escapes and names such as ".hidden" give 400; a well-formed
// path that leads nowhere gives 404, and a link out of the root answers just like a station that
// does not exist. "/fresh/%2e%2e" becomes "/", hence its 200. "%252e" decodes once to the literal
// text "%2e", which names no station.
const PathCase kPathCases[] = {
    {"EncodedDotsAndSlash", "/..%2Fsecret.txt", 400},
    // GLib's URI parser reads an encoded dot as a dot and removes dot
    // segments before the path is routed: "/%2e%2e/x" is "/x".
    {"EncodedDots", "/%2e%2e/secret.txt", 404},
    {"EncodedDotsUpperCase", "/%2E%2E%2Fsecret.txt", 400},
    {"EncodedSlashInDay", "/fresh/..%2F..%2Fsecret.txt", 400},
    {"EncodedNul", "/fresh%00/2026-12-31", 400},
    {"BadEscape", "/fresh%zz/2026-12-31", 400},
    {"EmptyStation", "//etc/passwd", 400},
    {"HiddenFolder", "/.hidden/2026-12-31", 400},
    {"DotsRemovedBeforeRouting", "/fresh/../../secret.txt", 404},
    {"DoubleEncodedDots", "/%252e%252e/secret.txt", 404},
    {"LinkOutOfTheRoot", "/outside/2026-12-31", 404},
    {"LinkOutOfTheRootAudio", "/outside/audio?from=2026-12-31T00:00:00Z&to=2026-12-31T00:00:01Z",
     404},
    {"LinkedFolderFile", "/outside/secret.txt", 404},
    {"NoSuchStation", "/nosuch/2026-12-31", 404},
    {"NotADay", "/fresh/2026-13-45", 404},
    {"DotsAsDay", "/fresh/%2e%2e", 200},
    {"DeeperPath", "/fresh/2026-12-31/x", 404},
    {"ZoneAsPath", "/fresh/2026-12-31?zone=../../../etc/passwd", 400},
    {"UnknownZone", "/fresh/2026-12-31?zone=Nowhere/Atlantis", 400},
};
// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WebPaths, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RequestCase {
  // A std::string rather than a C string, because one request contains a zero byte, at which a C
  // string would end.
  const char* name;
  std::string request;
  int status;
};

class WebRequests : public WebStations, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(WebRequests, OutsideTheBoundsAreRefused) {
  HttpResponse response = httpExchange(server_->port(), GetParam().request);
  EXPECT_EQ(GetParam().status, response.status) << response.body;
  EXPECT_TRUE(server_->process().running()) << server_->process().err();
  // A new connection must still be served after the refusal; a process that runs but no longer
  // answers would fail here.
  EXPECT_EQ(200, httpGet(server_->port(), "/healthz").status);
}

// This must stay above the table: both are built at start-up in the order they are written, and
// the table copies this text. "Connection: close" asks the server to end the connection after its
// answer.
const std::string kHost = "Host: 127.0.0.1\r\nConnection: close\r\n";
// The POST has an empty body, so 405 is about the method alone. Five bytes of body are refused
// both with a declared length and in chunks, where no length is known beforehand.
const RequestCase kRequestCases[] = {
    {"Post", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 0\r\n\r\n", 405},
    {"Delete", "DELETE /fresh HTTP/1.1\r\n" + kHost + "\r\n", 405},
    {"GetWithBody", "GET / HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\n\r\nhello", 413},
    {"ChunkedBody",
     "GET / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     413},
    {"LongUri", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n", 414},
    {"LongHeaders",
     "GET / HTTP/1.1\r\n" + kHost + "X-Filler: " + std::string(20000, 'b') + "\r\n\r\n", 413},
    {"NulInPath", std::string("GET /fresh\0/2026-12-31 HTTP/1.1\r\n", 34) + kHost + "\r\n", 400},
    {"NotHttp", "HELLO\r\n\r\n", 400},
};
INSTANTIATE_TEST_SUITE_P(Cases, WebRequests, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller closes the descriptor. SOCK_CLOEXEC keeps programs started later from inheriting it
// and holding the connection open. A failed connect is only recorded, since ASSERT cannot be used
// in a function that returns a value.
int openConnection(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  return fd;
}

// Whether the server closed `fd` within `timeout` (reading and dropping
// whatever it sent first).
bool closedWithin(int fd, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a server that keeps sending small pieces cannot extend the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond rounds to zero and ends the wait. A negative value must not
    // reach poll, which would then wait without limit.
    if (left.count() <= 0) return false;
    pollfd wait{fd, POLLIN, 0};
    // A failed poll counts as "not closed", the same as running out of time.
    if (poll(&wait, 1, int(left.count())) <= 0) return false;
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and -1 an error such as a reset; both count as closed. Received
    // bytes only lead to another round.
    if (got <= 0) return true;
  }
}

TEST(WebSlowClients, AStalledRequestIsCutOffWhileOthersAreServed) {
  TempDir root;
  WebServerProcess server(root.path(), {"--timeout", "2"});
  int stalled = openConnection(server.port());
  // The blank line that ends the headers is left out, so the server has to go on waiting for the
  // rest.
  const std::string part = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(ssize_t(part.size()), send(stalled, part.data(), part.size(), MSG_NOSIGNAL));
  auto sent = std::chrono::steady_clock::now();
  HttpResponse other = httpGet(server.port(), "/");
  EXPECT_EQ(200, other.status);
  // Half a second is well below the 2 s time-out, so a close here would be too early; the 10 s
  // below leave room for a slow machine.
  EXPECT_FALSE(closedWithin(stalled, std::chrono::milliseconds(500)))
      << "cut off long before the time-out";
  EXPECT_TRUE(closedWithin(stalled, seconds(10))) << "a stalled request held its connection";
  double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  // The measured time is only printed; the test's limits are the two waits above.
  std::cout << "stalled request cut off after " << after << " s" << std::endl;
  close(stalled);
  EXPECT_EQ(200, httpGet(server.port(), "/healthz").status);
}

// Joins the two with a colon and encodes them, so "a" and "b" give "a:b" and then "YTpi". The user
// name must hold no colon, because the first one ends it.
std::string basic(const std::string& user, const std::string& password) {
  std::string both = user + ":" + password;
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(both.data()), both.size());
  std::string header = std::string("Authorization: Basic ") + encoded;
  // GLib allocated the text, so it is released with g_free once the header has its own copy.
  g_free(encoded);
  return header;
}

std::string mkpasswd(const std::string& method, const std::string& password) {
  TempDir dir;
  RunResult made = run({"/usr/bin/mkpasswd", "-m", method, password}, dir.path(), seconds(30));
  EXPECT_EQ(0, made.status) << made.err;
  // Drops the newline after the hash, which would otherwise break the line of the auth file it is
  // put into.
  return made.out.substr(0, made.out.find('\n'));
}

TEST(WebAuth, BasicAuthenticationAgainstAnAuthFile) {
  TempDir root;
  // The file has a comment line and two users with different hash methods; the space in the first
  // password checks that it is taken whole.
  writeFile(root.path() / "users", "# editors\neditor:" + mkpasswd("yescrypt", "s3cret pass") +
                                       "\nother:" + mkpasswd("bcrypt", "bcrypt-pass") + "\n");
  fs::create_directory(root.path() / "one");
  WebServerProcess server(root.path(), {"--auth-file", (root.path() / "users").string()});
  HttpResponse none = httpGet(server.port(), "/");
  EXPECT_EQ(401, none.status);
  EXPECT_NE(std::string::npos, none.header("www-authenticate").find("Basic realm="));
  EXPECT_EQ(401, httpGet(server.port(), "/", {basic("editor", "wrong")}).status);
  EXPECT_EQ(401, httpGet(server.port(), "/", {basic("nobody", "s3cret pass")}).status);
  // A valid password of another user must not open the page, so the hash has to be looked up by
  // name.
  EXPECT_EQ(401, httpGet(server.port(), "/one/2026-12-31", {basic("other", "s3cret pass")}).status);
  EXPECT_EQ(200, httpGet(server.port(), "/", {basic("editor", "s3cret pass")}).status);
  // The same login is sent twice, so a repeated request must be accepted like the first.
  EXPECT_EQ(200, httpGet(server.port(), "/", {basic("editor", "s3cret pass")}).status);
  EXPECT_EQ(200, httpGet(server.port(), "/one/2026-12-31", {basic("other", "bcrypt-pass")}).status);
  // The health check answers without credentials even when an auth file is set.
  EXPECT_EQ(200, httpGet(server.port(), "/healthz").status);
}

class WebAuthRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(WebAuthRefused, WeakHashMethodsAreRefusedAtStart) {
  TempDir root;
  writeFile(root.path() / "users", "# weak\neditor:" + mkpasswd(GetParam(), "pass") + "\n");
  // Port 0 lets the system pick a free port. A server that accepted the hash would go on running,
  // so the run has a time limit.
  RunResult result = run({webBinary(), "--listen", "127.0.0.1:0", "--root", root.path().string(),
                          "--auth-file", (root.path() / "users").string()},
                         root.path(), seconds(30));
  // Refused files end the program with 1, while errors in the options end it with 2.
  EXPECT_EQ(1, result.status);
  EXPECT_NE(std::string::npos, result.err.find("users line 2: the hash is refused")) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Methods, WebAuthRefused,
                         ::testing::Values("descrypt", "md5crypt", "sha256crypt", "sha512crypt",
                                           "nt", "bcrypt-a"));

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  // Only a part of the message, searched for anywhere in the error output.
  const char* message;
};

class WebOptionsRefused : public ::testing::TestWithParam<OptionCase> {};

TEST_P(WebOptionsRefused, WithAUsageError) {
  TempDir dir;
  std::vector<std::string> args = {webBinary()};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  RunResult result = run(args, dir.path(), seconds(30));
  EXPECT_EQ(2, result.status);
  EXPECT_NE(std::string::npos, result.err.find(GetParam().message)) << result.err;
}

// 70000 is above the highest port, 65535, and "6x" has a letter after the number. Most cases name
// no root, so the bad option has to be reported ahead of that. "--root" stands last, with nothing
// after it to take as its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebOptionsRefused,
    ::testing::Values(OptionCase{"Unknown", {"--verbose"}, "unknown option --verbose"},
                      OptionCase{"ListenNoPort", {"--listen", "127.0.0.1"}, "--listen takes"},
                      OptionCase{
                          "ListenBadPort", {"--listen", "127.0.0.1:70000"}, "--listen takes"},
                      OptionCase{"MaxExcerpt", {"--max-excerpt", "6x"}, "--max-excerpt takes"},
                      OptionCase{"Timeout", {"--timeout", "0"}, "--timeout takes"},
                      OptionCase{"NoValue", {"--root"}, "--root needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder "none" is never created. The options themselves are well formed, so the exit status
// is 1 and not 2.
TEST(WebStart, AMissingRootEndsIt) {
  TempDir dir;
  RunResult result =
      run({webBinary(), "--listen", "127.0.0.1:0", "--root", (dir.path() / "none").string()},
          dir.path(), seconds(30));
  EXPECT_EQ(1, result.status);
  EXPECT_NE(std::string::npos, result.err.find("cannot open the root")) << result.err;
}

}  // namespace
