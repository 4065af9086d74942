// Station formats through the program, from real servers on 127.0.0.1: live
// HLS made by ffmpeg and served by python's http.server (and the air times
// its EXT-X-PROGRAM-DATE-TIME gives), AAC and Ogg Vorbis
// (chained too) sent to Icecast by a PUT source, the MP3 decoder that is
// picked, and the formats that are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include "IcecastPutSource.h"
#include "IcecastServer.h"
#include "Stretches.h"
#include "TestSupport.h"
#include "TimecodedSource.h"
#include "Timeline.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int kRate = 44100;
constexpr size_t kSegmentSamples = kOneSecondSegmentSamples;
// A decoder that joins a stream part-way puts out its first frames without
// the overlap of the frames before them, so a recording is matched against a
// reference decode of the whole stream from this sample on.
constexpr size_t kSkip = 4096;
constexpr size_t kProbe = 512;  // samples located in the reference to align a recording
// The float decoders' output (AAC, Vorbis) is quantized by audioconvert with
// its default TPDF dither, whose noise depends on where decoding started:
// a recording and a reference decode of the same stream were seen to differ
// by at most 2 in any sample (AAC over HLS, Vorbis over Icecast).
constexpr int kDitherTolerance = 2;

std::unique_ptr<Process> record(const std::string& uri, const fs::path& dir,
                                const std::vector<std::string>& env = {}) {
  return std::make_unique<Process>(std::vector<std::string>{brenloBinary(), uri, "1"}, dir, env);
}

// Stops a recorder, which finishes a segment being written first, then
// checks that what it wrote is the whole segments it reported, at least
// `atLeast` of them.
void stopAndExpectWholeSegments(Process& brenlo, const fs::path& dir, size_t atLeast) {
  EXPECT_TRUE(brenlo.running()) << brenlo.err();
  brenlo.stop();
  EXPECT_EQ(-SIGTERM, brenlo.status());
  size_t completed = completedSegments(brenlo);
  EXPECT_GE(completed, atLeast);
  EXPECT_TRUE(wholeSegments(dir, completed, kSegmentSamples));
}

// The recording, from kSkip on, is one unbroken stretch of `reference`, each
// sample within `tolerance`: nothing lost, doubled or altered anywhere.
::testing::AssertionResult isUnbrokenPartOf(const std::vector<int16_t>& recorded,
                                            const std::vector<int16_t>& reference, int tolerance,
                                            size_t* startsAt = nullptr) {
  if (recorded.size() < kSkip + kProbe) {
    return ::testing::AssertionFailure() << "only " << recorded.size() << " samples recorded";
  }
  auto near = [&](size_t at, size_t i) {
    return std::abs(reference[at] - recorded[i]) <= tolerance;
  };
  std::vector<size_t> found;
  for (size_t at = 0; at + kProbe <= reference.size() && found.size() < 2; ++at) {
    size_t i = 0;
    while (i < kProbe && near(at + i, kSkip + i)) ++i;
    if (i == kProbe) found.push_back(at);
  }
  if (found.size() != 1) {
    return ::testing::AssertionFailure()
           << "samples " << kSkip << " to " << kSkip + kProbe << " of the recording occur "
           << found.size() << " times in the reference (" << reference.size() << " samples)";
  }
  if (found[0] < kSkip) {
    return ::testing::AssertionFailure() << "the recording starts before the reference";
  }
  size_t base = found[0] - kSkip;  // the reference's sample for recorded[0]
  size_t mismatches = 0;
  size_t first = recorded.size();
  for (size_t i = kSkip; i < recorded.size(); ++i) {
    if (base + i >= reference.size() || !near(base + i, i)) {
      ++mismatches;
      first = std::min(first, i);
    }
  }
  if (mismatches != 0) {
    return ::testing::AssertionFailure()
           << mismatches << " of " << recorded.size() << " samples recorded differ by more than "
           << tolerance << " from the reference aligned at its sample " << base << ", the first at "
           << first;
  }
  if (startsAt != nullptr) *startsAt = base;
  return ::testing::AssertionSuccess();
}

// A rising chirp over seeded noise: any stretch of it occurs in it once.
std::vector<int16_t> chirp(size_t count, uint32_t seed) {
  std::vector<int16_t> noise = testSamples(count, seed);
  std::vector<int16_t> samples(count);
  double phase = 0;
  for (size_t i = 0; i < count; ++i) {
    phase += 2 * M_PI * (150.0 + 4000.0 * static_cast<double>(i) / count) / kRate;
    samples[i] = static_cast<int16_t>(0.35 * 32767 * std::sin(phase) + 0.15 * noise[i]);
  }
  return samples;
}

bool ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin", "-y"});
  return runTool(args, seconds(60), {});
}

// Decodes `file` with the given GStreamer elements after filesrc, converted
// as the recorder converts.
std::vector<int16_t> decodeWith(const fs::path& file, const std::string& elements) {
  return gstDecode("filesrc location=" + file.string() + " ! " + elements);
}

// The element factories a process created, from its GStreamer debug log.
std::vector<std::string> createdElements(const fs::path& log) {
  std::vector<std::string> names;
  std::string text = readText(log);
  std::regex created("creating element \"([^\"]+)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), created), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The debug settings under which a process logs each element it creates.
std::vector<std::string> elementLog(const fs::path& log) {
  return {"GST_DEBUG=GST_ELEMENT_FACTORY:4", "GST_DEBUG_FILE=" + log.string()};
}

// python3's http.server on 127.0.0.1, at a port the kernel picks, serving `dir`.
class HttpFolder {
 public:
  explicit HttpFolder(const fs::path& dir)
      : server_({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                 dir.string()},
                dir, {}) {
    if (!server_.waitForOut(" port ", seconds(20))) return;
    std::smatch port;
    std::string banner = server_.out();
    if (std::regex_search(banner, port, std::regex(" port ([0-9]+)"))) port_ = port[1].str();
  }
  bool ready() const { return !port_.empty(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }

 private:
  Process server_;
  std::string port_;
};

// ---- live HLS ---------------------------------------------------------------

// How ffmpeg writes a live HLS playlist.
struct HlsOutput {
  const char* fragmentSeconds;  // -hls_time
  const char* listSize;         // fragments the playlist names; "0": all
  const char* flags;            // -hls_flags
  const char* segmentType;      // -hls_segment_type
  const char* extension;
};

// ffmpeg encoding `wav` in real time to AAC in a live HLS playlist,
// live.m3u8 in `live`, its fragments segNNN beside it.
std::vector<std::string> liveHlsEncoder(const fs::path& wav, const fs::path& live,
                                        const HlsOutput& output) {
  fs::create_directories(live);
  std::string extension = output.extension;
  std::vector<std::string> args = {"ffmpeg",
                                   "-v",
                                   "error",
                                   "-nostdin",
                                   "-re",
                                   "-i",
                                   wav.string(),
                                   "-c:a",
                                   "aac",
                                   "-b:a",
                                   "128k",
                                   "-f",
                                   "hls",
                                   "-hls_time",
                                   output.fragmentSeconds,
                                   "-hls_list_size",
                                   output.listSize,
                                   "-hls_flags",
                                   output.flags,
                                   "-hls_segment_type",
                                   output.segmentType};
  if (extension == ".m4s") args.insert(args.end(), {"-hls_fmp4_init_filename", "init.mp4"});
  args.insert(args.end(), {"-hls_segment_filename", (live / ("seg%03d" + extension)).string(),
                           (live / "live.m3u8").string()});
  return args;
}

// The reference: every fragment ffmpeg wrote in `live`, joined in `dir`,
// decoded as one file; `count` says how many there were.
std::vector<int16_t> fragmentsDecoded(const fs::path& live, const std::string& extension,
                                      const fs::path& dir, size_t* count) {
  std::vector<fs::path> fragments;
  for (const auto& entry : fs::directory_iterator(live)) {
    if (entry.path().extension() == extension) fragments.push_back(entry.path());
  }
  std::sort(fragments.begin(), fragments.end());
  std::string whole = extension == ".m4s" ? readText(live / "init.mp4") : "";
  for (const fs::path& fragment : fragments) whole += readText(fragment);
  fs::path joined = dir / ("whole" + std::string(extension == ".m4s" ? ".mp4" : ".ts"));
  writeFile(joined, whole);
  *count = fragments.size();
  return referenceDecode(fileUri(joined));
}

// Waits until the playlist in `live` names `count` fragments.
bool waitForFragments(const fs::path& live, Process& encoder, size_t count) {
  auto deadline = std::chrono::steady_clock::now() + seconds(40);
  while (occurrences(readText(live / "live.m3u8"), "#EXTINF") < count &&
         std::chrono::steady_clock::now() < deadline && encoder.running()) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  return occurrences(readText(live / "live.m3u8"), "#EXTINF") >= count;
}

struct HlsCase {
  const char* name;
  const char* segmentType;  // ffmpeg's -hls_segment_type
  const char* extension;
  // ffmpeg's -hls_time: fragments longer than the 3 s without audio that
  // make a plain stream stalled arrive in bursts that far apart.
  const char* fragmentSeconds;
  // Enough that the playlist slides on while they are recorded.
  size_t segments;
};

void PrintTo(const HlsCase& c, std::ostream* out) {
  *out << c.name;
}

class LiveHls : public ::testing::TestWithParam<HlsCase> {
 protected:
  TempDir inputs_;
  TempDir www_;
  TempDir out_;
};

// ffmpeg encodes AAC in real time into 2 s (or 6 s) segments, naming four of them in
// a playlist that slides on as it grows (each file renamed into place when
// complete); brenlo joins it live and records it to the end of the test.
TEST_P(LiveHls, SlidingPlaylistIsRecordedInWholeUnbrokenSegments) {
  const HlsCase& param = GetParam();
  fs::path wav = inputs_.path() / "live.wav";
  writeWav(wav, chirp(40 * kRate, 7), kRate, 1);
  fs::path live = www_.path() / "live";
  std::string extension = param.extension;
  Process encoder(
      liveHlsEncoder(wav, live,
                     {param.fragmentSeconds, "4", "temp_file", param.segmentType, param.extension}),
      live, {});
  ASSERT_TRUE(waitForFragments(live, encoder, 3)) << encoder.err();
  HttpFolder server(www_.path());
  ASSERT_TRUE(server.ready());

  fs::path log = inputs_.path() / "brenlo.log";
  auto brenlo = record(server.url("/live/live.m3u8"), out_.path(), elementLog(log));
  // The segments listed at the start arrive at once, then one a second.
  ASSERT_TRUE(waitForSegments(*brenlo, param.segments, seconds(60)));
  stopAndExpectWholeSegments(*brenlo, out_.path(), param.segments);
  // The playlist slid on while brenlo was reading it.
  EXPECT_EQ(std::string::npos, readText(live / "live.m3u8").find("#EXT-X-MEDIA-SEQUENCE:0\n"))
      << readText(live / "live.m3u8");
  encoder.stop();
  // Never taken for stalled between its bursts.
  EXPECT_EQ(1u, occurrences(brenlo->out(), "\tLink succeeded audio/x-raw\n")) << brenlo->out();
  EXPECT_EQ(std::string::npos, brenlo->err().find("stalled")) << brenlo->err();
  EXPECT_TRUE(contains(createdElements(log), "hlsdemux"));

  size_t fragments = 0;
  std::vector<int16_t> reference = fragmentsDecoded(live, extension, inputs_.path(), &fragments);
  size_t startsAt = 0;
  EXPECT_TRUE(
      isUnbrokenPartOf(joinedSegments(out_.path()), reference, kDitherTolerance, &startsAt));
  std::cout << fragments << " HLS segments written; the recording starts at sample " << startsAt
            << " of their audio" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Segments, LiveHls,
                         ::testing::Values(HlsCase{"mpeg_ts", "mpegts", ".ts", "2", 10},
                                           HlsCase{"fragmented_mp4", "fmp4", ".m4s", "2", 10},
                                           HlsCase{"mpeg_ts_in_6_s_fragments", "mpegts", ".ts", "6",
                                                   32}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- air times a playlist gives -----------------------------------------------

// A fragment a playlist names: its EXTINF, and its EXT-X-PROGRAM-DATE-TIME
// (ms since the epoch) when it has one.
struct Fragment {
  double seconds = 0;
  std::optional<int64_t> programMillis;
};

// ffmpeg writes "2026-12-31T22:39:37.835+0000" on a UTC clock.
std::vector<Fragment> playlistFragments(const std::string& playlist) {
  std::vector<Fragment> fragments;
  std::regex entry("#EXTINF:([0-9.]+),\n(?:#EXT-X-PROGRAM-DATE-TIME:([0-9T:.-]+)\\+0000\n)?");
  for (std::sregex_iterator it(playlist.begin(), playlist.end(), entry), end; it != end; ++it) {
    Fragment fragment{std::stod((*it)[1].str()), std::nullopt};
    if ((*it)[2].matched) fragment.programMillis = parseUtcMillis((*it)[2].str() + "Z");
    fragments.push_back(fragment);
  }
  return fragments;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct StationCase {
  const char* name;
  // Puts the station in `www` (a live one runs in `encoder`) and returns the
  // path to record there.
  std::string (*start)(const fs::path& inputs, const fs::path& www,
                       std::unique_ptr<Process>* encoder);
  AirClock clock;                 // what every line must say
  size_t segments = 6;            // recorded before the test stops brenlo
  const char* extension = ".ts";  // of an HLS station's fragments
};

void PrintTo(const StationCase& c, std::ostream* out) {
  *out << c.name;
}

// Every fragment is kept, so that the playlist names them all at the end;
// joined once it names six, so that the recording begins past the first.
std::string liveHls(const fs::path& inputs, const fs::path& www, const char* flags,
                    std::unique_ptr<Process>* encoder, const char* segmentType = "mpegts",
                    const char* extension = ".ts") {
  fs::path wav = inputs / "live.wav";
  writeWav(wav, chirp(60 * kRate, 9), kRate, 1);
  fs::path live = www / "live";
  *encoder = std::make_unique<Process>(
      liveHlsEncoder(wav, live, {"2", "0", flags, segmentType, extension}), live,
      std::vector<std::string>{"TZ=UTC"});  // for EXT-X-PROGRAM-DATE-TIME
  return waitForFragments(live, **encoder, 6) ? "/live/live.m3u8" : "";
}

std::string hlsWithProgramTimes(const fs::path& inputs, const fs::path& www,
                                std::unique_ptr<Process>* encoder) {
  return liveHls(inputs, www, "temp_file+program_date_time", encoder);
}

std::string fmp4HlsWithProgramTimes(const fs::path& inputs, const fs::path& www,
                                    std::unique_ptr<Process>* encoder) {
  return liveHls(inputs, www, "temp_file+program_date_time", encoder, "fmp4", ".m4s");
}

std::string hlsWithoutProgramTimes(const fs::path& inputs, const fs::path& www,
                                   std::unique_ptr<Process>* encoder) {
  return liveHls(inputs, www, "temp_file", encoder);
}

// A live playlist written as time passes over fragments ffmpeg made at once,
// its program date-times from the time it began; `changes` are the
// writer's: the fragment whose date-time jumps (after an
// EXT-X-DISCONTINUITY) and by how many seconds, and the fragment count at
// which it stops writing for a while, and how many seconds (0: never).
std::string pacedPlaylist(const fs::path& inputs, const fs::path& www,
                          std::unique_ptr<Process>* writer,
                          const std::vector<std::string>& changes) {
  fs::path wav = inputs / "live.wav";
  writeWav(wav, chirp(60 * kRate, 9), kRate, 1);
  fs::path live = www / "live";
  fs::create_directories(live);
  if (!ffmpeg({"-i", wav.string(), "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "2",
               "-hls_list_size", "0", "-hls_playlist_type", "vod", "-hls_segment_filename",
               (live / "seg%03d.ts").string(), (live / "vod.m3u8").string()})) {
    return "";
  }
  static const char* kWriter = R"(
import datetime, os, re, sys, time
folder, jumpAt, jump, pauseAt, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
fragments = re.findall(r'#EXTINF:([0-9.]+),\n(seg[0-9]+\.ts)', open(folder + '/vod.m3u8').read())
ends = [sum(float(f[0]) for f in fragments[:n + 1]) for n in range(len(fragments))]
start = time.time() - ends[2]
def stamp(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%S.%f')[:-3] + '+0000'
for count in range(3, len(fragments) + 1):
    lines = ['#EXTM3U', '#EXT-X-VERSION:3', '#EXT-X-TARGETDURATION:2', '#EXT-X-MEDIA-SEQUENCE:0']
    for k, (seconds, name) in enumerate(fragments[:count]):
        if k == jumpAt:
            lines.append('#EXT-X-DISCONTINUITY')
        began = start + (ends[k - 1] if k > 0 else 0) + (jump if k >= jumpAt else 0)
        lines += ['#EXTINF:' + seconds + ',', '#EXT-X-PROGRAM-DATE-TIME:' + stamp(began), name]
    with open(folder + '/live.tmp', 'w') as out:
        out.write('\n'.join(lines) + '\n')
    os.replace(folder + '/live.tmp', folder + '/live.m3u8')
    print(count, flush=True)
    if count == pauseAt:
        time.sleep(pause)
    time.sleep(max(0, start + ends[count - 1] - time.time()) if count < len(fragments) else 60)
)";
  std::vector<std::string> args = {"/usr/bin/python3", "-c", kWriter, live.string()};
  args.insert(args.end(), changes.begin(), changes.end());
  *writer = std::make_unique<Process>(args, live);
  return (*writer)->waitForOut("3\n", seconds(20)) ? "/live/live.m3u8" : "";
}

// The date-times jump back by 20 s at the fifth fragment: a segment that
// begins before the jump is timed by the date-time before it.
std::string hlsWithAJumpInProgramTime(const fs::path& inputs, const fs::path& www,
                                      std::unique_ptr<Process>* writer) {
  return pacedPlaylist(inputs, www, writer, {"4", "-20", "0", "0"});
}

// The playlist stops growing for 14 s after six fragments: brenlo gives the
// connection up as stalled and joins the playlist again further on, and the
// join says how much air time it missed, by the date-times.
std::string hlsThatStalls(const fs::path& inputs, const fs::path& www,
                          std::unique_ptr<Process>* writer) {
  return pacedPlaylist(inputs, www, writer, {"1000", "0", "6", "14"});
}

// Its ID3v2.4 recording date (TDRC), with a time, reaches the pipeline as the
// same date-time tag that hlsdemux sends.
std::string mp3WithRecordingDate(const fs::path&, const fs::path& www, std::unique_ptr<Process>*) {
  bool made = ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=20",
                      "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "4", "-metadata",
                      "date=2020-01-02T03:04:05", (www / "dated.mp3").string()});
  return made ? "/dated.mp3" : "";
}

class StationAirTimes : public ::testing::TestWithParam<StationCase> {
 protected:
  // The recording's segment air times and joins against the PDT of the
  // fragment that holds each, found by the recording's place in the
  // fragments' audio.
  void expectProgramTimes(const std::vector<TimelineRecord>& records);

  TempDir inputs_;
  TempDir www_;
  TempDir out_;
};

// What a line may say it is off by: a decoded block (an AAC frame, 23 ms)
// and the PDT's millisecond. Arrival would be seconds late.
constexpr int kProgramUncertaintyMillis = 26;

// The air times a playlist's date-times give the fragments' audio: the PDT
// of the fragment that holds a sample, plus the sample's place in it.
struct ProgramTimes {
  std::vector<Fragment> fragments;
  std::vector<uint64_t> begins;  // where each fragment begins, by the EXTINFs

  explicit ProgramTimes(std::vector<Fragment> listed) : fragments(std::move(listed)) {
    double before = 0;
    for (const Fragment& fragment : fragments) {
      begins.push_back(static_cast<uint64_t>(std::llround(before * kRate)));
      before += fragment.seconds;
    }
  }
  bool complete() const {
    return !fragments.empty() && std::all_of(fragments.begin(), fragments.end(),
                                             [](const Fragment& f) { return f.programMillis; });
  }
  size_t holding(uint64_t at) const {
    return std::upper_bound(begins.begin(), begins.end(), at) - begins.begin() - 1;
  }
  int64_t millisIn(size_t k, uint64_t at) const {
    return *fragments[k].programMillis +
           std::llround((static_cast<double>(at) - static_cast<double>(begins[k])) * 1000 / kRate);
  }
  int64_t millisAt(uint64_t at) const { return millisIn(holding(at), at); }
  // The air time the fragment before the one holding `at` gives it: where the
  // date-times jump, what they would have said without the jump.
  int64_t millisGoingOn(uint64_t at) const {
    size_t k = holding(at);
    return millisIn(k > 0 ? k - 1 : k, at);
  }
  // Where the fragments whose date-times jump begin.
  std::vector<uint64_t> jumps() const {
    std::vector<uint64_t> found;
    for (size_t k = 1; k < fragments.size(); ++k) {
      if (std::llabs(millisIn(k, begins[k]) - millisIn(k - 1, begins[k])) > 500) {
        found.push_back(begins[k]);
      }
    }
    return found;
  }
  // Whether `at` is within `samples` of a fragment whose date-time jumps.
  bool nearJump(uint64_t at, uint64_t samples) const {
    for (uint64_t jump : jumps()) {
      if ((at > jump ? at - jump : jump - at) < samples) return true;
    }
    return false;
  }
};

// Where recorded[from ...] lies in `reference`, located by its next two
// seconds (a decoder starts afresh at a discontinuity, and its first frame
// there differs); the index there of recorded[from], or none.
std::optional<size_t> placeIn(const std::vector<int16_t>& recorded, size_t from,
                              const std::vector<int16_t>& reference) {
  size_t end = std::min(recorded.size(), from + 2 * static_cast<size_t>(kRate));
  std::vector<int16_t> part(recorded.begin() + static_cast<long>(from),
                            recorded.begin() + static_cast<long>(end));
  size_t at = 0;
  if (!isUnbrokenPartOf(part, reference, kDitherTolerance, &at)) return std::nullopt;
  return at;
}

// Walks the recording, line by line, against the playlist's date-times.
struct ProgramCheck {
  const ProgramTimes& truth;
  const std::vector<int16_t>& recorded;
  const std::vector<int16_t>& reference;
  int64_t shift = 0;  // reference index minus recording index, in this connection's audio
  Errors segments, joins, missing, ends;
  std::vector<uint64_t> timed;  // where, in the reference, lines set the air time afresh

  // A stretch of a line: from a segment's start or a join, its air time.
  struct Piece {
    uint64_t offset;
    int64_t airMillis;
  };

  uint64_t inReference(uint64_t sample) const {
    return static_cast<uint64_t>(static_cast<int64_t>(sample) + shift);
  }
  void segment(const TimelineRecord& record, uint64_t sample) {
    timed.push_back(inReference(sample));
    segments.add(record.airMillis - truth.millisAt(inReference(sample)));
    EXPECT_LE(std::abs(segments.millis.back()), record.uncertaintyMillis) << record.segment;
  }
  // A new connection's audio from the recording's `at`: where it lies in
  // the fragments, and the air time missing since the last one's end.
  void join(const TimelineJoin& join, uint64_t at, int uncertainty) {
    std::optional<size_t> placed = placeIn(recorded, at, reference);
    ASSERT_TRUE(placed.has_value()) << "the join at " << at;
    // A jump of the date-times goes on in the same audio.
    int64_t lastEnd = join.cause == JoinCause::discontinuity ? truth.millisGoingOn(*placed)
                                                             : truth.millisAt(inReference(at));
    shift = static_cast<int64_t>(*placed) - static_cast<int64_t>(at);
    timed.push_back(*placed);
    joins.add(join.airMillis - truth.millisAt(*placed));
    EXPECT_LE(std::abs(joins.millis.back()), uncertainty) << "the join at " << at;
    if (join.cause == JoinCause::start) return;
    ASSERT_TRUE(join.missingSeconds.has_value());
    missing.add(std::llround(*join.missingSeconds * 1000) - (truth.millisAt(*placed) - lastEnd));
    EXPECT_LE(std::abs(missing.millis.back()), uncertainty) << "the join at " << at;
  }
  // A stretch's last sample, `end` - 1 in the segment that begins at the
  // recording's `sample`, is timed by the stretch's air time, as a reader
  // times it. Not where the decoder starts afresh at a jump: the demuxer's
  // date-time may come a block early.
  void pieceEnd(const TimelineRecord& record, uint64_t sample, const Piece& piece, uint64_t end) {
    uint64_t last = end - 1;
    uint64_t at = inReference(sample + last);
    if (truth.nearJump(at, 4096)) return;
    int64_t timed =
        piece.airMillis + std::llround(static_cast<double>(last - piece.offset) * 1000 / kRate);
    ends.add(timed - truth.millisAt(at));
    EXPECT_LE(std::abs(ends.millis.back()), record.uncertaintyMillis)
        << record.segment << " at " << last;
  }
  // A segment's start is in the connection of a join at its offset 0.
  void line(const TimelineRecord& record, uint64_t sample) {
    EXPECT_LE(record.uncertaintyMillis, kProgramUncertaintyMillis) << record.segment;
    bool started = false;
    std::optional<Piece> piece;
    for (const TimelineJoin& at : record.joins) {
      if (at.offset > 0 && !started) {
        segment(record, sample);
        if (!piece) piece = Piece{0, record.airMillis};
      }
      started = started || at.offset > 0;
      if (piece && at.offset > piece->offset) pieceEnd(record, sample, *piece, at.offset);
      join(at, sample + at.offset, record.uncertaintyMillis);
      piece = Piece{at.offset, at.airMillis};
    }
    if (!started) segment(record, sample);
    if (!piece) piece = Piece{0, record.airMillis};
    pieceEnd(record, sample, *piece, record.samples);
  }
};

void StationAirTimes::expectProgramTimes(const std::vector<TimelineRecord>& records) {
  fs::path live = www_.path() / "live";
  ProgramTimes truth(playlistFragments(readText(live / "live.m3u8")));
  ASSERT_TRUE(truth.complete()) << readText(live / "live.m3u8");
  size_t written = 0;
  std::vector<int16_t> reference =
      fragmentsDecoded(live, GetParam().extension, inputs_.path(), &written);
  ASSERT_GE(written, truth.fragments.size());
  std::vector<int16_t> recorded = joinedSegments(out_.path());
  ProgramCheck check{truth, recorded, reference, 0, {}, {}, {}, {}, {}};
  uint64_t sample = 0;
  for (const TimelineRecord& record : records) {
    check.line(record, sample);
    sample += record.samples;
  }
  // Each jump the recording spans is where a line sets the air time afresh:
  // a segment's start or a join, within a decoded block (an AAC frame, 1024
  // samples: the demuxer's date-time may come that early).
  ASSERT_FALSE(check.timed.empty());
  for (uint64_t jump : truth.jumps()) {
    if (jump <= check.timed.front() || jump >= check.inReference(sample)) continue;
    bool joined = std::any_of(check.timed.begin(), check.timed.end(), [jump](uint64_t at) {
      return (at > jump ? at - jump : jump - at) <= 1024 + 64;
    });
    EXPECT_TRUE(joined) << "the date-times jump at sample " << jump << ", and no line says so";
  }
  std::cout << truth.fragments.size() << " fragments; segment air time error "
            << check.segments.summary() << "; join air time error " << check.joins.summary()
            << "; missing air time error " << check.missing.summary()
            << "; error at each stretch's end " << check.ends.summary() << std::endl;
}

// An HLS playlist's EXT-X-PROGRAM-DATE-TIME times its segments where it has
// one (clock=program); without it, and for any other source's date-time tag
// (an MP3's recording date), air time comes from arrival, near the time of
// recording (clock=air).
TEST_P(StationAirTimes, LinesFollowTheSourcesClock) {
  std::unique_ptr<Process> encoder;
  const std::string path = GetParam().start(inputs_.path(), www_.path(), &encoder);
  ASSERT_FALSE(path.empty()) << (encoder ? encoder->err() : "");
  HttpFolder server(www_.path());
  ASSERT_TRUE(server.ready());
  const int64_t startedMillis = nowMillis();
  Process brenlo({brenloBinary(), server.url(path), "2"}, out_.path());
  ASSERT_TRUE(waitForSegments(brenlo, GetParam().segments, seconds(90))) << brenlo.err();
  brenlo.stop();
  const int64_t stoppedMillis = nowMillis();
  if (encoder) encoder->stop();

  std::vector<TimelineRecord> records = timelineOf(out_.path());
  ASSERT_EQ(segmentFiles(out_.path()).size(), records.size()) << brenlo.err();
  for (const TimelineRecord& record : records) {
    std::cout << formatTimelineLine(record);
    EXPECT_EQ(airClockName(GetParam().clock), std::string(airClockName(record.clock)));
    EXPECT_GT(record.airMillis, startedMillis - 60 * 1000) << record.segment;
    EXPECT_LT(record.airMillis, stoppedMillis) << record.segment;
  }
  if (GetParam().clock == AirClock::program) expectProgramTimes(records);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, StationAirTimes,
    ::testing::Values(
        StationCase{"hls_with_program_date_time", hlsWithProgramTimes, AirClock::program},
        StationCase{"fmp4_hls_with_program_date_time", fmp4HlsWithProgramTimes, AirClock::program,
                    6, ".m4s"},
        StationCase{"hls_with_a_jump_in_program_time", hlsWithAJumpInProgramTime,
                    AirClock::program},
        StationCase{"hls_that_stalls", hlsThatStalls, AirClock::program, 16},
        StationCase{"hls_without_program_date_time", hlsWithoutProgramTimes, AirClock::air},
        StationCase{"mp3_with_id3_recording_date", mp3WithRecordingDate, AirClock::air}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Icecast ----------------------------------------------------------------

class IcecastFormats : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<IcecastServer>(); }

  fs::path input(const std::string& name) const { return inputs_.path() / name; }

  TempDir inputs_;
  TempDir out_;
  std::unique_ptr<IcecastServer> server_;
};

// An AAC station: ADTS frames sent by PUT as audio/aac, its title changed
// while brenlo listens, so the server interleaves ICY metadata with the
// audio it sends; none of it reaches the recording.
TEST_F(IcecastFormats, AacWithChangingTitlesIsRecordedInWholeUnbrokenSegments) {
  writeWav(input("live.wav"), chirp(30 * kRate, 11), kRate, 1);
  ASSERT_TRUE(ffmpeg({"-i", input("live.wav").string(), "-c:a", "aac", "-b:a", "128k", "-f", "adts",
                      input("live.aac").string()}));
  std::vector<TimedChunk> frames = adtsFrames(readText(input("live.aac")));
  ASSERT_FALSE(frames.empty());
  IcecastPutSource source(*server_, "/live.aac", "audio/aac", frames);
  ASSERT_TRUE(source.setTitle("First title"));

  fs::path log = inputs_.path() / "brenlo.log";
  auto brenlo = record(server_->url("/live.aac"), out_.path(), elementLog(log));
  for (size_t segments = 2; segments <= 12; segments += 2) {
    ASSERT_TRUE(waitForSegments(*brenlo, segments, seconds(30)));
    EXPECT_TRUE(source.setTitle("Title after segment " + std::to_string(segments)));
  }
  ASSERT_TRUE(waitForSegments(*brenlo, 14, seconds(30)));
  stopAndExpectWholeSegments(*brenlo, out_.path(), 14);
  EXPECT_FALSE(source.finished());

  // The stream came with ICY metadata, and icydemux took it out.
  std::vector<std::string> elements = createdElements(log);
  EXPECT_TRUE(contains(elements, "icydemux"));
  EXPECT_TRUE(contains(elements, "aacparse"));
  EXPECT_NE(std::string::npos, server_->httpGet("/status-json.xsl").find("Title after segment"));
  EXPECT_TRUE(isUnbrokenPartOf(joinedSegments(out_.path()),
                               referenceDecode(fileUri(input("live.aac"))), kDitherTolerance));
}

struct OggCase {
  const char* name;
  std::vector<double> tracks;  // seconds of each logical stream, in order
};

void PrintTo(const OggCase& c, std::ostream* out) {
  *out << c.name;
}

class OggVorbisOverIcecast : public IcecastFormats,
                             public ::testing::WithParamInterface<OggCase> {};

// An Ogg station: each track its own logical stream (new serial number and
// headers, granule positions from 0), sent one after another by PUT as
// application/ogg. brenlo records on across every change, and its segments
// are exactly what the decoder put out for each logical stream in turn.
//
// At each change the recording holds more than the track's samples: the
// tracks' own decodes, in push mode as for any network stream, hold the
// whole last Vorbis block, past the final granule position; a decode in pull
// mode (a local file) is cut at the granule position. The test prints both.
TEST_P(OggVorbisOverIcecast, RecordsOnAcrossLogicalStreams) {
  const std::vector<double>& tracks = GetParam().tracks;
  size_t total = 0;
  for (double seconds : tracks) total += static_cast<size_t>(seconds * kRate);
  std::vector<int16_t> signal = chirp(total, 5);
  std::string chained;
  std::vector<int16_t> reference;  // each logical stream decoded alone, joined
  std::vector<size_t> changes;     // where in it each logical stream after the first starts
  size_t at = 0;
  for (size_t k = 0; k < tracks.size(); ++k) {
    size_t length = static_cast<size_t>(tracks[k] * kRate);
    std::string stem = "track" + std::to_string(k);
    writeWav(input(stem + ".wav"),
             std::vector<int16_t>(signal.begin() + static_cast<long>(at),
                                  signal.begin() + static_cast<long>(at + length)),
             kRate, 1);
    at += length;
    ASSERT_TRUE(gstLaunch("filesrc location=" + input(stem + ".wav").string() +
                              " ! wavparse ! audioconvert ! vorbisenc ! oggmux"
                              " ! filesink location=" +
                              input(stem + ".ogg").string(),
                          {}));
    chained += readText(input(stem + ".ogg"));
    // The queue puts oggdemux in push mode, as a network stream does.
    std::vector<int16_t> pushed = decodeWith(input(stem + ".ogg"), "queue ! oggdemux ! vorbisdec");
    std::vector<int16_t> pulled = decodeWith(input(stem + ".ogg"), "oggdemux ! vorbisdec");
    ASSERT_FALSE(pushed.empty());
    if (k > 0) changes.push_back(reference.size());
    reference.insert(reference.end(), pushed.begin(), pushed.end());
    std::cout << "logical stream " << k << ": " << length << " samples encoded, " << pushed.size()
              << " decoded in push mode, " << pulled.size() << " in pull mode" << std::endl;
  }
  std::vector<TimedChunk> pages = oggPages(chained, kRate);
  ASSERT_FALSE(pages.empty());
  IcecastPutSource source(*server_, "/live.ogg", "application/ogg", pages);

  // Segments up to a second and a half before the stream's end: past every
  // change, and never after the end.
  const size_t wanted = (total - 3 * kRate / 2) / kSegmentSamples;
  auto brenlo = record(server_->url("/live.ogg"), out_.path());
  ASSERT_TRUE(waitForSegments(*brenlo, wanted, seconds(60)));
  stopAndExpectWholeSegments(*brenlo, out_.path(), wanted);
  EXPECT_EQ(tracks.size(), occurrences(brenlo->out(), "\tLink succeeded audio/x-raw\n"))
      << brenlo->out();
  std::vector<int16_t> joined = joinedSegments(out_.path());
  size_t startsAt = 0;
  ASSERT_TRUE(isUnbrokenPartOf(joined, reference, kDitherTolerance, &startsAt));
  // The part compared spans every change, with a second to spare after it.
  for (size_t change : changes) {
    EXPECT_LT(startsAt + kSkip, change);
    EXPECT_GT(startsAt + joined.size(), change + kRate);
  }
}

// An Ogg listener whose connection drops: Icecast begins the next one with
// the stream's header pages, then a burst of the pages the last one had
// already brought. The archive holds that audio once, and loses no more
// than the decoder's first block after the headers.
TEST_F(IcecastFormats, OggListenerCutIsRecordedOnce) {
  writeWav(input("live.wav"), chirp(40 * kRate, 13), kRate, 1);
  ASSERT_TRUE(gstLaunch("filesrc location=" + input("live.wav").string() +
                            " ! wavparse ! audioconvert ! vorbisenc ! oggmux"
                            " ! filesink location=" +
                            input("live.ogg").string(),
                        {}));
  std::vector<int16_t> reference = decodeWith(input("live.ogg"), "queue ! oggdemux ! vorbisdec");
  ASSERT_FALSE(reference.empty());
  IcecastPutSource source(*server_, "/live.ogg", "application/ogg",
                          oggPages(readText(input("live.ogg")), kRate));
  TcpRelay relay(server_->port());
  auto brenlo =
      record("http://127.0.0.1:" + std::to_string(relay.port()) + "/live.ogg", out_.path());
  ASSERT_TRUE(waitForSegments(*brenlo, 8, seconds(30)));
  relay.cut();
  ASSERT_TRUE(waitForSegments(*brenlo, 16, seconds(30)));
  stopAndExpectWholeSegments(*brenlo, out_.path(), 16);
  EXPECT_EQ(2u, occurrences(brenlo->out(), "\tLink succeeded audio/x-raw\n")) << brenlo->out();

  std::string why;
  std::vector<Stretch> stretches = stretchesOf(joinedSegments(out_.path()), reference, &why);
  ASSERT_EQ(2u, stretches.size()) << why;
  long gap = stretches[1].refBegin() - stretches[0].refEnd();
  EXPECT_GE(gap, 0) << (-gap) << " samples recorded twice at the reconnect";
  EXPECT_LE(gap, kRate / 20) << gap << " samples lost at the reconnect";
  std::cout << "at the reconnect: " << gap << " samples of the stream not in the archive"
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Streams, OggVorbisOverIcecast,
                         ::testing::Values(OggCase{"one", {17.5}},
                                           OggCase{"three_chained", {4.3, 5.1, 8.1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- refused formats --------------------------------------------------------

struct Refused {
  const char* name;
  // Makes the stream file in `dir`; returns its path, or empty on failure.
  fs::path (*make)(const fs::path& dir);
  const char* contentType;
  int granuleRate;  // Ogg: the rate of its granule positions; 0: ADTS or MP3
  int decodedRate;  // the rate its decoder puts out, which the cause line names
};

void PrintTo(const Refused& c, std::ostream* out) {
  *out << c.name;
}

fs::path aacAt(const fs::path& dir, int rate) {
  fs::path file = dir / ("in" + std::to_string(rate) + ".aac");
  bool made = ffmpeg({"-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=30",
                      "-c:a", "aac", "-b:a", "64k", "-f", "adts", file.string()});
  return made ? file : fs::path();
}

fs::path mp3At(const fs::path& dir, int rate) {
  fs::path file = dir / ("in" + std::to_string(rate) + ".mp3");
  bool made =
      gstLaunch("audiotestsrc wave=pink-noise num-buffers=" + std::to_string(30 * rate / 1024) +
                    " ! audio/x-raw,rate=" + std::to_string(rate) +
                    ",channels=1 ! lamemp3enc ! filesink location=" + file.string(),
                {});
  return made ? file : fs::path();
}

// Opus from a 44.1 kHz source: the stream's header keeps that rate as the
// input rate, but the decoder puts out 48, 24, 16, 12 or 8 kHz only.
fs::path opusFrom44100(const fs::path& dir) {
  fs::path file = dir / "in.opus";
  bool made = ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=30",
                      "-c:a", "libopus", "-b:a", "64k", "-f", "ogg", file.string()});
  return made ? file : fs::path();
}

// An MP3 mount's frames, timed by their sample counts.
std::vector<TimedChunk> mp3Frames(const std::string& bytes) {
  static const int kBitrates[2][16] = {
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // MPEG-2
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};  // MPEG-1
  static const int kRates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
  std::vector<TimedChunk> frames;
  double at = 0;
  size_t offset = 0;
  while (offset + 4 <= bytes.size()) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[offset + i]); };
    if (byte(0) != 0xFF || (byte(1) & 0xE0) != 0xE0 || ((byte(1) >> 1) & 3) != 1) return {};
    int version = (byte(1) >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2
    if (version != 3 && version != 2) return {};
    int mpeg1 = version == 3 ? 1 : 0;
    int bitrate = kBitrates[mpeg1][byte(2) >> 4];
    int rateIndex = (byte(2) >> 2) & 3;
    if (bitrate == 0 || rateIndex == 3) return {};
    int rate = kRates[mpeg1][rateIndex];
    int samples = mpeg1 ? 1152 : 576;
    size_t length = static_cast<size_t>(samples / 8 * bitrate * 1000 / rate) + ((byte(2) >> 1) & 1);
    frames.push_back({at, bytes.substr(offset, std::min(length, bytes.size() - offset))});
    at += static_cast<double>(samples) / rate;
    offset += length;
  }
  return frames;
}

class RefusedFormat : public IcecastFormats, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedFormat, EndsWithTheLinkMessageAndStatusOne) {
  const Refused& param = GetParam();
  fs::path file = param.make(inputs_.path());
  ASSERT_FALSE(file.empty());
  std::string bytes = readText(file);
  std::string type = param.contentType;
  std::vector<TimedChunk> chunks = param.granuleRate != 0 ? oggPages(bytes, param.granuleRate)
                                   : type == "audio/aac"  ? adtsFrames(bytes)
                                                          : mp3Frames(bytes);
  ASSERT_FALSE(chunks.empty());
  IcecastPutSource source(*server_, "/refused", type, chunks);

  std::string url = server_->url("/refused");
  auto brenlo = record(url, out_.path());
  ASSERT_TRUE(brenlo->waitExit(seconds(20))) << "still running\n" << brenlo->out() << brenlo->err();
  EXPECT_EQ(1, brenlo->status());
  EXPECT_EQ(linkFailedAt(param.decodedRate), brenlo->err());
  EXPECT_NE(std::string::npos, brenlo->out().find("linking audio/x-raw\n")) << brenlo->out();
  EXPECT_TRUE(segmentFiles(out_.path()).empty());
  EXPECT_FALSE(source.finished());  // refused while the station was still on air
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RefusedFormat,
    ::testing::Values(Refused{"ogg_opus_48000",
                              [](const fs::path& d) {
                                fs::path file = d / "in48.opus";
                                return gstLaunch(
                                           "audiotestsrc wave=pink-noise num-buffers=1400 ! "
                                           "audio/x-raw,rate=48000,channels=1 ! opusenc ! oggmux ! "
                                           "filesink location=" +
                                               file.string(),
                                           {})
                                           ? file
                                           : fs::path();
                              },
                              "application/ogg", 48000, 48000},
                      Refused{"ogg_opus_from_44100", opusFrom44100, "application/ogg", 48000,
                              48000},
                      Refused{"aac_48000", [](const fs::path& d) { return aacAt(d, 48000); },
                              "audio/aac", 0, 48000},
                      Refused{"aac_22050", [](const fs::path& d) { return aacAt(d, 22050); },
                              "audio/aac", 0, 22050},
                      Refused{"mp3_48000", [](const fs::path& d) { return mp3At(d, 48000); },
                              "audio/mpeg", 0, 48000},
                      Refused{"mp3_22050", [](const fs::path& d) { return mp3At(d, 22050); },
                              "audio/mpeg", 0, 22050}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether a process has `library` mapped.
bool maps(pid_t pid, const std::string& library) {
  return readText("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos;
}

struct TypefinderCase {
  const char* name;
  std::vector<std::string> environment;
  bool libavMapped;
};

class Mp3Typefinding : public IcecastFormats,
                       public ::testing::WithParamInterface<TypefinderCase> {};

// An MP3 station, with ICY metadata, decoded by mpg123: typefinding it no
// longer maps the libav plug-in (and the libraries it brings), unless the
// user ranks features, which leaves libav's typefinders in place.
TEST_P(Mp3Typefinding, MapsLibavOnlyWhenTheUserRanksFeatures) {
  fs::path mp3 = mp3At(inputs_.path(), 44100);
  ASSERT_FALSE(mp3.empty());
  std::vector<TimedChunk> frames = mp3Frames(readText(mp3));
  ASSERT_FALSE(frames.empty());
  // A listener joins a station part-way through a frame, and the MP3
  // typefinder is then less than certain, so every typefinder is tried.
  frames.front().bytes.erase(0, 100);
  IcecastPutSource source(*server_, "/live.mp3", "audio/mpeg", frames);
  auto brenlo = record(server_->url("/live.mp3"), out_.path(), GetParam().environment);
  ASSERT_TRUE(waitForSegments(*brenlo, 2, seconds(30)));
  EXPECT_EQ(GetParam().libavMapped, maps(brenlo->pid(), "libgstlibav.so"));
  EXPECT_TRUE(maps(brenlo->pid(), "libgstmpg123.so"));
  stopAndExpectWholeSegments(*brenlo, out_.path(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Rankings, Mp3Typefinding,
    ::testing::Values(TypefinderCase{"default", {}, false},
                      TypefinderCase{
                          "user_ranks", {"GST_PLUGIN_FEATURE_RANK=mpg123audiodec:MAX"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the MP3 decoder ----------------------------------------------------------

struct DecoderCase {
  const char* name;
  std::vector<std::string> environment;
  const char* expected;  // the decoder that must decode the stream
  const char* other;     // the one that must not
};

void PrintTo(const DecoderCase& c, std::ostream* out) {
  *out << c.name;
}

class Mp3Decoder : public ::testing::TestWithParam<DecoderCase> {
 protected:
  TempDir inputs_;
  TempDir out_;
};

// With both decoders installed brenlo decodes MP3 with mpg123audiodec,
// unless GST_PLUGIN_FEATURE_RANK says otherwise. The two decoders' outputs
// differ in many samples, so the recording itself shows which one made it.
TEST_P(Mp3Decoder, DecodesWithTheRankedDecoder) {
  const DecoderCase& param = GetParam();
  fs::path mp3 = inputs_.path() / "in.mp3";
  writeWav(inputs_.path() / "in.wav", chirp(5 * kRate, 3), kRate, 1);
  ASSERT_TRUE(
      gstLaunch("filesrc location=" + (inputs_.path() / "in.wav").string() +
                    " ! wavparse ! audioconvert ! lamemp3enc ! filesink location=" + mp3.string(),
                {}));
  std::vector<int16_t> expected =
      decodeWith(mp3, std::string("mpegaudioparse ! ") + param.expected);
  std::vector<int16_t> other = decodeWith(mp3, std::string("mpegaudioparse ! ") + param.other);
  ASSERT_FALSE(expected.empty()) << param.expected << " is not installed";
  ASSERT_FALSE(other.empty()) << param.other << " is not installed";

  fs::path log = inputs_.path() / "brenlo.log";
  std::vector<std::string> env = elementLog(log);
  env.insert(env.end(), param.environment.begin(), param.environment.end());
  auto brenlo = record(fileUri(mp3), out_.path(), env);
  // Five seconds of audio hold four whole segments.
  ASSERT_TRUE(waitForSegments(*brenlo, 4, seconds(30)));
  brenlo->stop();
  ASSERT_TRUE(wholeSegments(out_.path(), 4, kSegmentSamples));

  std::vector<std::string> elements = createdElements(log);
  EXPECT_TRUE(contains(elements, param.expected));
  EXPECT_FALSE(contains(elements, param.other));
  std::vector<int16_t> joined = joinedSegments(out_.path());
  ASSERT_LE(joined.size(), std::min(expected.size(), other.size()));
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), expected.begin()));
  EXPECT_FALSE(std::equal(joined.begin(), joined.end(), other.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Rankings, Mp3Decoder,
    ::testing::Values(DecoderCase{"default", {}, "mpg123audiodec", "avdec_mp3"},
                      DecoderCase{"avdec_mp3_ranked_max",
                                  {"GST_PLUGIN_FEATURE_RANK=avdec_mp3:MAX"},
                                  "avdec_mp3",
                                  "mpg123audiodec"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
