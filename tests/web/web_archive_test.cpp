// brenlo-web over the tests' archive: day pages (the days the clocks change,
// gaps, joins and titles), and the audio endpoint: FLAC and WAV cut as the
// excerpt engine cuts them, byte ranges, bad requests, a damaged segment, a
// download nobody reads, and the bound on excerpts made at once.
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "WebArchive.h"
#include "WebSupport.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

// Gives each test its own copy of the archive, so that one may damage or replace segments unseen
// by the others. SetUp starts no server: server_ is null until start(), which lets a test change
// files or choose options first. server_ is declared after root_ and so is destroyed before it.
class WebArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    copyArchive(root_.path());
    outage_ = liveOutage();
  }
  void start(const std::vector<std::string>& args = {}) {
    server_ = std::make_unique<WebServerProcess>(root_.path(), args);
  }
  // An audio target for the span around the outage.
  std::string audio(const std::string& format, int64_t before = 4000, int64_t after = 4000) {
    // Division drops the milliseconds: a stop at 1700000010500 less 4000 gives "@1700000006". The
    // bounds stay in from_ and to_, so that a test can have the engine cut the same span; the next
    // call replaces them.
    from_ = "@" + std::to_string((outage_.stoppedMillis - before) / 1000);
    to_ = "@" + std::to_string((outage_.restartedMillis + after) / 1000);
    return "/live/audio?from=" + from_ + "&to=" + to_ + "&format=" + format;
  }

  TempDir root_;
  Outage outage_;
  std::unique_ptr<WebServerProcess> server_;
  std::string from_, to_;
};

std::vector<std::string> hourLabels(const std::string& page) {
  std::vector<std::string> labels;
  std::regex label("<text class=\"hour\" x=\"[0-9.]+\" y=\"11\">([0-9:]+)</text>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), label);
       it != std::sregex_iterator(); ++it) {
    labels.push_back((*it)[1]);
  }
  return labels;
}

std::vector<std::string> titlesOf(const std::string& page, const std::string& cls) {
  std::vector<std::string> titles;
  // Finds a mark if its title element follows it directly. The text comes back still escaped, with
  // entities as the page has them.
  std::regex element("<(?:rect|line|circle) class=\"" + cls + "\"[^>]*><title>([^<]*)</title>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), element);
       it != std::sregex_iterator(); ++it) {
    titles.push_back((*it)[1]);
  }
  return titles;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

struct DayCase {
  const char* name;
  const char* target;
  const char* hours;
};

class WebDays : public WebArchive, public ::testing::WithParamInterface<DayCase> {};

TEST_P(WebDays, ShowTheDaysRealHours) {
  start();
  HttpResponse page = httpGet(server_->port(), GetParam().target);
  ASSERT_EQ(200, page.status) << page.body;
  EXPECT_EQ(GetParam().hours, join(hourLabels(page.body)));
}

// Berlin leaves out 02 on 2026-03-29 (23 labels) and has it twice on 2026-10-25 (25). UTC has no
// change, and New York's came three weeks earlier, so both show 24. hour=2 is an index of real
// hours from midnight: the third one begins at 03:00 and is labelled every five minutes.
const DayCase kDayCases[] = {
    {"SpringForward", "/dst/2026-03-29",
     "00 01 03 04 05 06 07 08 09 10 11 12 13 14 15 16 17 18 19 20 21 22 23"},
    {"FallBack", "/fall/2026-10-25",
     "00 01 02 02 03 04 05 06 07 08 09 10 11 12 13 14 15 16 17 18 19 20 21 22 23"},
    {"SpringForwardInUtc", "/dst/2026-03-29?zone=UTC",
     "00 01 02 03 04 05 06 07 08 09 10 11 12 13 14 15 16 17 18 19 20 21 22 23"},
    {"NewYorkChangedEarlier", "/dst/2026-03-29?zone=America/New_York",
     "00 01 02 03 04 05 06 07 08 09 10 11 12 13 14 15 16 17 18 19 20 21 22 23"},
    {"AnHourAfterTheChange", "/dst/2026-03-29?hour=2",
     "03:00 03:05 03:10 03:15 03:20 03:25 03:30 03:35 03:40 03:45 03:50 03:55"},
};
INSTANTIATE_TEST_SUITE_P(Cases, WebDays, ::testing::ValuesIn(kDayCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebArchive, DayPageShowsGapsJoinsAndEscapedTitles) {
  start();
  HttpResponse page = httpGet(server_->port(), "/dst/2026-03-29");
  ASSERT_EQ(200, page.status) << page.body;
  EXPECT_NE(std::string::npos, page.body.find("23 hours (the clocks changed) in Europe/Berlin"));
  std::vector<std::string> gaps = titlesOf(page.body, "gap");
  // The archive leaves out the two half-hour segments from 13:00 to 14:00, which must come out as
  // one gap.
  ASSERT_EQ(1u, gaps.size()) << join(gaps);
  EXPECT_EQ("Gap 13:00:00 to 14:00:00: 1 h 00 min not recorded", gaps[0]);
  std::vector<std::string> joins = titlesOf(page.body, "join");
  ASSERT_EQ(2u, joins.size()) << join(joins);
  EXPECT_EQ("00:00:00 join: start", joins[0]);
  EXPECT_EQ("14:00:00 join: outage, 1 h 00 min missing", joins[1]);
  std::vector<std::string> titles = titlesOf(page.body, "title");
  ASSERT_EQ(3u, titles.size()) << join(titles);
  // The title lies 2 h 10 min after midnight, and the clock skipped an hour at 02:00, so it shows
  // as 03:10.
  EXPECT_EQ("03:10:00 Morning news", titles[0]);
  EXPECT_EQ("10:05:00 Artist &quot;Name&quot; - &lt;Song&gt; &amp; more", titles[1]);
  EXPECT_EQ(std::string::npos, page.body.find("<Song>"));
}

// What a browser without JavaScript sends for the download form: its action
// with its fields as the page fills them.
std::string formTarget(const std::string& page, const std::string& form) {
  std::smatch match;
  // A dot does not match a line end, so the form has to stand on one line of the page to be found.
  std::regex whole("<form id=\"" + form + "\" method=\"get\" action=\"([^\"]+)\">(.*?)</form>");
  if (!std::regex_search(page, match, whole)) return "";
  std::string target = match[1].str() + "?";
  std::string fields = match[2].str();
  std::regex field(
      "<input type=\"(?:text|hidden)\"(?: id=\"[a-z]+\")? name=\"([a-z]+)\" value=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(fields.begin(), fields.end(), field);
       it != std::sregex_iterator(); ++it) {
    // Encodes reserved characters too: the + of "+01:00" must go as %2B, since a bare + in a query
    // can be read as a space.
    gchar* value = g_uri_escape_string((*it)[2].str().c_str(), nullptr, FALSE);
    target += (*it)[1].str() + "=" + value + "&";
    g_free(value);
  }
  return target + "format=flac";
}

TEST_F(WebArchive, TheDownloadFormWorksWithoutScript) {
  start();
  HttpResponse page = httpGet(server_->port(), "/dst/2026-03-29");
  std::string target = formTarget(page.body, "download-form");
  ASSERT_EQ(0u, target.find("/dst/audio?from=2026-03-29T00%3A00%3A00%2B01%3A00&to=")) << target;
  HttpResponse flac = httpGet(server_->port(), target);
  ASSERT_EQ(200, flac.status) << flac.body;
  TempDir dir;
  writeFile(dir.path() / "form.flac", flac.body);
  FlacContents got = decodeFlac(dir.path() / "form.flac");
  EXPECT_TRUE(got.decoded);
  // As filled in, the form asks for the day's first hour: 3600 s at 44100 samples a second,
  // 158760000 in all.
  EXPECT_EQ(3600u * 44100, got.samples.size());
  // A day given in the query is redirected to that day's own address, and the zone goes along.
  HttpResponse day = httpGet(server_->port(), "/dst?day=2026-03-29&zone=UTC");
  EXPECT_EQ(303, day.status);
  EXPECT_EQ("http://127.0.0.1/dst/2026-03-29?zone=UTC", day.header("location"));
}

TEST_F(WebArchive, LiveDayShowsTheOutageAsAGap) {
  start();
  // The index has to be counted in real hours from midnight, as the server counts it, or the page
  // would show another hour on a day the clocks change.
  LocalPlace place = placeInBerlin(outage_.stoppedMillis);
  HttpResponse page =
      httpGet(server_->port(), "/live/" + place.day + "?hour=" + std::to_string(place.hour));
  ASSERT_EQ(200, page.status) << page.body;
  std::vector<std::string> gaps = titlesOf(page.body, "gap");
  std::regex seconds("Gap [0-9:]+ to [0-9:]+: ([0-9]+) s not recorded");
  int outage = int((outage_.restartedMillis - outage_.stoppedMillis) / 1000);
  bool found = false;
  for (const std::string& gap : gaps) {
    std::smatch match;
    if (std::regex_match(gap, match, seconds)) {
      int length = std::stoi(match[1]);
      // The gap need not equal the time from stop to start, so a range is accepted: for 6 s, a gap
      // from 3 to 12 s. One match among the page's gaps is enough.
      found = found || (length >= outage - 3 && length <= outage + 6);
    }
  }
  EXPECT_TRUE(found) << "no gap of about " << outage << " s among: " << join(gaps);
}

TEST_F(WebArchive, FlacExcerptIsTheEnginesCut) {
  start();
  // audio() sets from_ and to_, so it must run before the engine cuts the same span below.
  HttpResponse flac = httpGet(server_->port(), audio("flac"));
  ASSERT_EQ(200, flac.status) << flac.body;
  EXPECT_EQ("audio/flac", flac.header("content-type"));
  EXPECT_EQ("none", flac.header("accept-ranges"));
  EXPECT_NE(std::string::npos, flac.header("content-disposition").find("attachment"));
  EXPECT_EQ(0u, flac.header("content-disposition").find("attachment; filename="))
      << flac.header("content-disposition");
  EXPECT_NE(std::string::npos, flac.header("content-disposition").find("live_"))
      << flac.header("content-disposition");
  TempDir dir;
  writeFile(dir.path() / "got.flac", flac.body);
  FlacContents got = decodeFlac(dir.path() / "got.flac");
  ASSERT_TRUE(got.decoded);
  std::vector<int16_t> expected = engineExcerpt(root_.path() / "live", from_, to_);
  int64_t spanMillis = (std::stoll(to_.substr(1)) - std::stoll(from_.substr(1))) * 1000;
  // 441 / 10 is the number of samples in a millisecond, so a span of 14 s gives 617400. The outage
  // counts too: its time is filled, not left out.
  EXPECT_EQ(size_t(spanMillis * 441 / 10), got.samples.size());
  EXPECT_TRUE(expected == got.samples) << expected.size() << " " << got.samples.size();
  // The command-line program is a second reference. Its decoded samples are compared, not the
  // bytes of the two FLAC files.
  ASSERT_FALSE(programExcerpt(root_.path() / "live", from_, to_, dir.path() / "cut.flac").empty());
  FlacContents cut = decodeFlac(dir.path() / "cut.flac");
  ASSERT_TRUE(cut.decoded);
  EXPECT_TRUE(cut.samples == got.samples) << "brenlo-excerpt's samples differ";
}

TEST_F(WebArchive, WavExcerptHasItsLengthAndItsSamples) {
  start();
  HttpResponse wav = httpGet(server_->port(), audio("wav"));
  ASSERT_EQ(200, wav.status) << wav.body;
  EXPECT_EQ("audio/wav", wav.header("content-type"));
  EXPECT_EQ("bytes", wav.header("accept-ranges"));
  EXPECT_EQ(std::to_string(wav.body.size()), wav.header("content-length"));
  EXPECT_EQ("RIFF", wav.body.substr(0, 4));
  std::vector<int16_t> expected = engineExcerpt(root_.path() / "live", from_, to_);
  EXPECT_TRUE(expected == wavSamples(wav.body));
  TempDir dir;
  std::string cut = programExcerpt(root_.path() / "live", from_, to_, dir.path() / "cut.wav");
  ASSERT_FALSE(cut.empty());
  EXPECT_TRUE(cut == wav.body) << "not the bytes brenlo-excerpt writes";
}

struct RangeCase {
  const char* name;
  const char* range;
  int status;
  int64_t first;  // -1: counted from the end
  int64_t last;   // -1: the last byte
};

class WebRanges : public WebArchive, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(WebRanges, ServeTheBytesAsked) {
  start();
  HttpResponse whole = httpGet(server_->port(), audio("wav"));
  ASSERT_EQ(200, whole.status);
  const RangeCase& c = GetParam();
  HttpResponse part = httpGet(server_->port(), audio("wav"), {std::string("Range: ") + c.range});
  ASSERT_EQ(c.status, part.status) << part.body;
  int64_t size = int64_t(whole.body.size());
  if (c.status == 416) {
    EXPECT_EQ("bytes */" + std::to_string(size), part.header("content-range"));
    return;
  }
  if (c.status == 200) {
    EXPECT_TRUE(whole.body == part.body);
    return;
  }
  // For the suffix case first is -1000: in a file of 1234844 bytes that is offset 1233844, and
  // last becomes 1234843.
  int64_t first = c.first < 0 ? size + c.first : c.first;
  int64_t last = c.last < 0 ? size - 1 : c.last;
  EXPECT_EQ(
      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size),
      part.header("content-range"));
  EXPECT_TRUE(whole.body.substr(size_t(first), size_t(last - first + 1)) == part.body)
      << part.body.size();
}

// The span lasts at least 14 s, over 1.2 million bytes, so the offsets up to 500000 exist in the
// file. OddStart begins inside a sample: samples take two bytes each from offset 44, so 100001 is
// the second byte of one. Several ranges in one header get the whole file with 200.
const RangeCase kRangeCases[] = {
    {"Header", "bytes=0-43", 206, 0, 43},
    {"Middle", "bytes=100000-299999", 206, 100000, 299999},
    {"OddStart", "bytes=100001-100002", 206, 100001, 100002},
    {"ToTheEnd", "bytes=500000-", 206, 500000, -1},
    {"Suffix", "bytes=-1000", 206, -1000, -1},
    {"Beyond", "bytes=900000000-", 416, 0, 0},
    {"Several", "bytes=0-1,10-11", 200, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, WebRanges, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The message need only occur in the body, so cases that give just "from: " or "zone: " check
// which parameter is named and leave the rest open.
struct BadAudioCase {
  const char* name;
  const char* query;
  int status;
  const char* message;
};

class WebBadAudio : public WebArchive, public ::testing::WithParamInterface<BadAudioCase> {};

TEST_P(WebBadAudio, AnswerWithAShortMessage) {
  // The limit of 10 minutes is what makes the hour in the TooLong case fail.
  start({"--max-excerpt", "10m"});
  HttpResponse response = httpGet(server_->port(), std::string("/live/audio") + GetParam().query);
  EXPECT_EQ(GetParam().status, response.status);
  EXPECT_NE(std::string::npos, response.body.find(GetParam().message)) << response.body;
  EXPECT_TRUE(server_->process().running());
}

// %2B is an encoded +, so %2B3600 asks for an end 3600 s after the start. The start in the Zone
// case has no offset, so that the zone is needed to read it. TimeThatNeverWas falls in the hour
// Berlin skipped, from 02:00 to 03:00.
const BadAudioCase kBadAudioCases[] = {
    {"NoFrom", "?to=2026-12-31T10:00:00Z", 400, "from: a start time is needed"},
    {"BadFrom", "?from=yesterday&to=2026-12-31T10:00:00Z", 400, "from: "},
    {"BadTo", "?from=2026-12-31T10:00:00Z&to=soon", 400, "to: "},
    {"ToBeforeFrom", "?from=2026-12-31T10:00:00Z&to=2026-12-31T09:00:00Z", 400,
     "to must come after from"},
    {"TooLong", "?from=2026-12-31T10:00:00Z&to=%2B3600", 400, "longer than the longest excerpt"},
    {"Format", "?from=2026-12-31T10:00:00Z&to=%2B60&format=mp3", 400, "format: flac or wav"},
    {"Zone", "?from=2026-12-31T10:00:00&to=%2B60&zone=Nowhere/Atlantis", 400, "zone: "},
    {"TimeThatNeverWas", "?from=2026-03-29T02:30:00&to=%2B60&zone=Europe/Berlin", 400, "from: "},
};
INSTANTIATE_TEST_SUITE_P(Cases, WebBadAudio, ::testing::ValuesIn(kBadAudioCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebArchive, Http10ClientsGetTheFlacToTheConnectionsEnd) {
  start();
  HttpResponse chunked = httpGet(server_->port(), audio("flac"));
  // HTTP/1.0 has no chunked coding, so the answer must come without it, and the end of the
  // connection marks the end of the body.
  HttpResponse old = httpExchange(server_->port(),
                                  "GET " + audio("flac") + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(200, old.status);
  EXPECT_EQ("", old.header("transfer-encoding"));
  EXPECT_FALSE(old.body.empty());
  EXPECT_TRUE(chunked.body == old.body);
}

TEST_F(WebArchive, HeadGivesTheHeadersAlone) {
  start();
  HttpResponse get = httpGet(server_->port(), audio("wav"));
  HttpResponse head = httpExchange(server_->port(), "HEAD " + audio("wav") +
                                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                        "Connection: close\r\n\r\n");
  EXPECT_EQ(200, head.status);
  EXPECT_EQ(std::to_string(get.body.size()), head.header("content-length"));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(WebArchive, ADamagedSegmentNeitherCrashesNorLeaks) {
  std::vector<fs::path> files = segmentFiles(root_.path() / "live");
  ASSERT_GT(files.size(), 4u);
  std::string bytes = readText(files[2]);
  // Flips bits in every 97th byte from offset 200 on, leaving the start of the file as it was. XOR
  // with a nonzero value changes each byte it touches.
  for (size_t i = 200; i < bytes.size(); i += 97) bytes[i] = char(bytes[i] ^ 0x5a);
  writeFile(files[2], bytes);
  start();
  std::string target = audio("flac", 10000, 10000);
  HttpResponse response = httpGet(server_->port(), target);
  // An excerpt and a "not found" are both accepted here; what counts is that the process lives and
  // still answers the next request.
  EXPECT_TRUE(response.status == 200 || response.status == 404) << response.status;
  EXPECT_TRUE(server_->process().running()) << server_->process().err();
  EXPECT_EQ(200, httpGet(server_->port(), "/").status);
}

TEST_F(WebArchive, ASegmentThatIsALinkOutOfTheRootIsNotServed) {
  std::vector<fs::path> files = segmentFiles(root_.path() / "live");
  ASSERT_GT(files.size(), 4u);
  TempDir outside;
  // The outside segment takes the name of the one it replaces, so that the link looks like a
  // regular part of the station.
  std::vector<std::string> noise =
      writeSegments(outside.path(), {std::stoll(files[2].stem().string())});
  ASSERT_EQ(1u, noise.size());
  // The same folder with that segment gone, to cut the expected excerpt from.
  fs::path without = outside.path() / "without";
  fs::copy(root_.path() / "live", without);
  // Cutting from a folder without the segment gives the answer expected of a server that treats
  // the link as missing audio.
  fs::remove(without / files[2].filename());
  // A link cannot be made over an existing name, so the real segment goes first.
  fs::remove(files[2]);
  fs::create_symlink(outside.path() / noise[0], files[2]);
  start();
  // The stems are Unix seconds, so the span from the first file's to the fifth's takes in the
  // replaced third.
  std::string target = "/live/audio?from=@" + files[0].stem().string() + "&to=@" +
                       std::to_string(std::stoll(files[4].stem().string())) + "&format=wav";
  HttpResponse wav = httpGet(server_->port(), target);
  ASSERT_EQ(200, wav.status) << wav.body;
  std::vector<int16_t> expected =
      engineExcerpt(without, "@" + files[0].stem().string(), "@" + files[4].stem().string());
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(expected == wavSamples(wav.body)) << "the linked segment's audio was served";
}

// Opens a connection for a test that reads slowly or not at all; the caller closes it.
int openConnection(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small receive buffer, so that the server's writes stop early.
  int small = 4096;
  // Has to come before connect, as the handshake settles the window's scale from the buffer size.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT, since a failing ASSERT returns without a value and cannot be used in a function that
  // returns one.
  EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  return fd;
}

// Whether the server shut the connection within `timeout`, seen without
// reading a byte (POLLRDHUP comes with the server's FIN, however much
// unread data waits before it).
bool shutWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd wait{fd, POLLRDHUP, 0};
  // poll can also wake for an error, so the events are checked. A timeout of 0 asks for the state
  // at this moment.
  return poll(&wait, 1, int(timeout.count())) == 1 && (wait.revents & (POLLRDHUP | POLLHUP));
}

TEST_F(WebArchive, ADownloadNobodyReadsIsCutOffAndFreesItsWorker) {
  // With one excerpt allowed at a time, the stalled download holds the sole place; the short
  // timeout bounds how long it can.
  start({"--timeout", "2", "--max-excerpts", "1"});
  int stalled = openConnection(server_->port());
  // An hour of WAV is about 317 MB, far more than the socket buffers take, so the server's writes
  // come to a halt.
  std::string request = "GET /live/audio?from=@" +
                        std::to_string(outage_.stoppedMillis / 1000 - 5) +
                        "&to=%2B3600&format=wav HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(ssize_t(request.size()), send(stalled, request.data(), request.size(), 0));
  // While it stalls, pages are served and the one excerpt allowed is taken.
  HttpResponse list = httpGet(server_->port(), "/", {}, seconds(5));
  EXPECT_EQ(200, list.status);
  // Checked before the second excerpt is asked for: its 503 has to come from a place still held.
  EXPECT_FALSE(shutWithin(stalled, std::chrono::milliseconds(0)));
  HttpResponse second = httpGet(server_->port(), audio("wav"), {}, seconds(5));
  EXPECT_EQ(503, second.status);
  EXPECT_EQ("5", second.header("retry-after"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutWithin(stalled, seconds(15))) << "a download nobody read held its worker";
  std::cout << "cut off after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
            << " s" << std::endl;
  close(stalled);
  // Its worker has gone: another excerpt is made.
  bool served = false;
  // The connection can be shut a moment before the place is free, so a refusal is tried again, up
  // to 50 times with 100 ms between.
  for (int i = 0; i < 50 && !served; ++i) {
    served = httpGet(server_->port(), audio("wav"), {}, seconds(10)).status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

// The most memory the process has held (VmHWM), in bytes.
uint64_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line gives kB: for "VmHWM: 20480 kB" the text after the 6-character label parses to
    // 20480, and 1024 times that is 20971520 bytes. Without such a line the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(WebArchive, AnHourIsStreamedNotHeldInMemory) {
  start();
  int fd = openConnection(server_->port());
  std::string request = "GET /live/audio?from=@" +
                        std::to_string(outage_.stoppedMillis / 1000 - 5) +
                        "&to=%2B3600&format=wav HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Connection: close\r\n\r\n";
  ASSERT_EQ(ssize_t(request.size()), send(fd, request.data(), request.size(), 0));
  uint64_t bytes = 0;
  std::vector<char> buffer(1 << 20);
  auto deadline = std::chrono::steady_clock::now() + seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 10000) <= 0) break;
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    bytes += uint64_t(got);
  }
  close(fd);
  // The 44-byte header and an hour of two-byte samples: 317520044 bytes.
  const uint64_t wavBytes = 44 + 3600ull * 44100 * 2;
  EXPECT_GT(bytes, wavBytes);  // the body and its headers
  uint64_t peak = peakResident(server_->process().pid());
  std::cout << "brenlo-web's peak resident memory: " << peak / 1048576 << " MiB for "
            << wavBytes / 1048576 << " MiB sent" << std::endl;
  // Holding the whole excerpt would push the peak past 317 MB; a third of that, about 106 MB,
  // leaves room for the server itself.
  EXPECT_LT(peak, wavBytes / 3);
}

// Waits for the head of the answer on `fd`: the server has taken the request.
bool answerBegins(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  char byte = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    // Takes one byte at a time, so that nothing after the blank line is read and the rest stays to
    // fill the buffers.
    if (poll(&wait, 1, 1000) == 1 && recv(fd, &byte, 1, 0) == 1) got += byte;
  }
  return got.rfind("HTTP/1.1 200", 0) == 0;
}

TEST_F(WebArchive, RequestsBeyondTheOpenLimitAreRefused) {
  // One open connection is the limit, so the held download turns the next request away, even one
  // for a plain page.
  start({"--max-connections", "1", "--timeout", "5"});
  int held = openConnection(server_->port());
  std::string request = "GET /live/audio?from=@" +
                        std::to_string(outage_.stoppedMillis / 1000 - 5) +
                        "&to=%2B3600&format=wav HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(ssize_t(request.size()), send(held, request.data(), request.size(), 0));
  // Counted once it is answered; then it stops reading, and holds its place
  // until the time-out.
  ASSERT_TRUE(answerBegins(held, seconds(10)));
  HttpResponse refused = httpGet(server_->port(), "/", {}, seconds(5));
  EXPECT_EQ(503, refused.status);
  EXPECT_EQ("5", refused.header("retry-after"));
  // The place is freed by the server's time-out, not by the client closing.
  EXPECT_TRUE(shutWithin(held, seconds(15)));
  close(held);
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = httpGet(server_->port(), "/", {}, seconds(5)).status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

}  // namespace
