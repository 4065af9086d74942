// brenlo-excerpt as a program, over folders of real segments: every
// excerpt's samples are checked against the samples the segments hold
// (decoded with libFLAC, or read from the WAV); spans inside one segment,
// across two, across an outage and before the first segment; local times in
// a DST gap and a repeated hour refused with one line and accepted with an
// offset; whole segments joined with their MD5; a damaged segment named and
// filled; an archive without timeline lines; OUT written whole or not at
// all; and a folder that the real brenlo recorded from a file until SIGKILL.
#include <FLAC/metadata.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "ArchiveSupport.h"
#include "Excerpt.h"

using namespace testsupport;

namespace {

constexpr long long kT0 = 1798725900;  // 2026-12-31T14:05:00Z
// The same instant in milliseconds. Segment names carry whole seconds, while timeline lines carry
// air times in milliseconds, so calls to line() mix both units.
constexpr int64_t kMs0 = kT0 * 1000;
// Samples in one second of the mono 44100 Hz audio used here, so a span of 1.5 s is 66150 samples.
constexpr size_t kSecond = 44100;
// Three refusals print this after their error line. It is a std::string so that a literal before
// it can be joined to it with +.
const std::string kUsage =
    "usage: brenlo-excerpt [--force] [--no-fill] [--zone ZONE] [--json] FOLDER FROM TO OUT\n";

// Nothing is checked here: from + count must not pass the end of v, or the iterators are invalid.
// Callers with a length known only at run time have to assert it first.
std::vector<int16_t> slice(const std::vector<int16_t>& v, size_t from, size_t count) {
  return std::vector<int16_t>(v.begin() + from, v.begin() + from + count);
}

// The two vectors must be different objects, since inserting a vector's own range into itself is
// undefined.
void append(std::vector<int16_t>& to, const std::vector<int16_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The digest a test works out for itself from the expected samples, to hold against both the
// program's report and the one stored in the FLAC file.
std::string md5Of(const std::vector<int16_t>& samples) {
  PcmMd5 md5;
  md5.add(samples.data(), samples.size());
  return md5.hex();
}

// A WAV file's samples, after its 44-byte header; its header's data size
// must match.
std::vector<int16_t> wavSamples(const fs::path& file) {
  std::vector<unsigned char> bytes = readFile(file);
  // A file that is too short or whose size field disagrees gives no samples, so the comparison
  // with the expected audio fails instead of reading past the end.
  if (bytes.size() < 44) return {};
  // The size is little-endian: 200 bytes of samples are stored as C8 00 00 00. The top byte is
  // widened to unsigned before its shift, because a set high bit would not fit in a signed int.
  uint32_t size = bytes[40] | bytes[41] << 8 | bytes[42] << 16 | uint32_t(bytes[43]) << 24;
  if (size != bytes.size() - 44) return {};
  std::vector<int16_t> samples((bytes.size() - 44) / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Low byte first. The cast restores the sign: FF FF makes 65535, which becomes -1.
    samples[i] = static_cast<int16_t>(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8);
  }
  return samples;
}

// Reads the digest from the file's STREAMINFO block without decoding any audio. The "?" given on
// failure can't equal a digest of 32 hex digits, so an unreadable file fails the comparison.
std::string streamInfoMd5(const fs::path& file) {
  FLAC__StreamMetadata info;
  if (!FLAC__metadata_get_streaminfo(file.c_str(), &info)) return "?";
  std::string hex;
  for (unsigned char byte : info.data.stream_info.md5sum) {
    static const char* kHex = "0123456789abcdef";
    // High half first, so the byte A5 adds "a" and then "5".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

// Directory order is unspecified, hence the sort. Hidden files are listed too, which is how the
// tests notice a temporary file left beside OUT.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh temporary folder with a "station" folder of segments to read and an "out"
// folder for results. A test usually calls segment(), then line() to place that segment in time,
// then excerpt(), and compares what was written with slices of audio_.
class BrenloExcerptTest : public ::testing::Test {
 protected:
  // The second goes into the file name and marks where the segment ends: 10 s of audio on air from
  // kT0 is named kT0 + 10. The seed grows with each call, so that segments differ and a mixed-up
  // order shows in the comparison.
  std::string segment(long long second, size_t samples) {
    audio_.push_back(testSamples(samples, static_cast<uint32_t>(audio_.size() + 7)));
    return writeSegment(station(), second, audio_.back());
  }
  ::testing::AssertionResult line(const std::string& file, size_t index, int64_t airMillis,
                                  long long nameSecond) {
    // The sample count comes from audio_[index], so index must be the place of this file among the
    // segments made so far. A line whose count doesn't fit its file is not used, and the segment
    // would then be placed by its name.
    return writeTimelineLine(station(), lineFor(file, audio_[index].size(), airMillis), nameSecond);
  }
  fs::path station() const { return dir_.path() / "station"; }
  fs::path out(const std::string& name) const { return dir_.path() / "out" / name; }
  void SetUp() override {
    // create_directory makes one level only, which is enough because dir_ already exists when
    // SetUp runs.
    fs::create_directory(station());
    fs::create_directory(dir_.path() / "out");
  }
  RunResult excerpt(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    return runExcerpt(args, dir_.path(), env);
  }

  TempDir dir_;
  // The samples of each segment in the order they were made, which is the index line() takes. A
  // test that writes a segment file by hand must add an entry itself to keep the two in step.
  std::vector<std::vector<int16_t>> audio_;
};

// ---- refusals ----------------------------------------------------------------

struct Refusal {
  // Also becomes the last part of the test's name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> args;  // "F" is the station folder, "O" the output
  std::string error;              // all of standard error; F stands for the folder
  // Extra environment for the run as NAME=value, used to set the local zone through TZ instead of
  // --zone.
  std::vector<std::string> env;
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of Refusal. Without
// it a failure would print the struct as raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

// The base fixture is already a Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class BrenloExcerptRefusalTest : public BrenloExcerptTest,
                                 public ::testing::WithParamInterface<Refusal> {};

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty from would match at every position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_P(BrenloExcerptRefusalTest, SaysWhyInOneLineAndWritesNothing) {
  // A sound segment on air from 14:05:00 to 14:05:10 stands in the folder, so a refusal comes from
  // the arguments and not from an empty archive.
  std::string file = segment(kT0 + 10, 10 * kSecond);
  ASSERT_TRUE(line(file, 0, kMs0, kT0 + 10));
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) {
    if (arg == "O") {
      args.push_back(out("x.flac"));
    } else if (arg == "F" || arg.rfind("F/", 0) == 0) {
      // Only the leading F is swapped for the folder: "F/absent" keeps its "/absent", and a lone
      // "F" adds nothing.
      args.push_back(station().string() + arg.substr(1));
    } else {
      args.push_back(arg);
    }
  }
  RunResult result = excerpt(args, GetParam().env);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(1, result.status);
  // The whole of standard error is compared, so one extra line fails the case. The placeholder in
  // the expected text is {F} with braces, which keeps the F of words such as FROM untouched.
  EXPECT_EQ(replaced(GetParam().error, "{F}", station()), result.err);
  EXPECT_EQ("", result.out);
  EXPECT_TRUE(namesIn(dir_.path() / "out").empty());
}

// A macro rather than a constant, because adjacent string literals are joined only when both are
// literals.
#define NOT_A_TIME \
  " (give 2026-12-31T14:05:00.123Z, an offset such as +01:00, a local time, or @UNIX)\n"
// In to_before_from, 15:05:00+01:00 is 14:05:00Z, five seconds before FROM, though its clock
// reading looks later. The +0 of empty_span makes both ends equal, which is refused as well. In
// repeated_hour_in_tz FROM has an offset, so that TO is the only ambiguous time.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrenloExcerptRefusalTest,
    ::testing::Values(
        Refusal{"bad_from",
                {"F", "yesterday", "+10", "O"},
                "brenlo-excerpt: FROM: not a time: \"yesterday\"" NOT_A_TIME,
                {}},
        Refusal{"bad_to",
                {"F", "2026-12-31T14:05:01Z", "+2m", "O"},
                "brenlo-excerpt: TO: not a length: \"+2m\" (give +SECONDS)\n",
                {}},
        Refusal{"to_before_from",
                {"F", "2026-12-31T14:05:05Z", "2026-12-31T15:05:00+01:00", "O"},
                "brenlo-excerpt: TO (2026-12-31T14:05:00.000Z) is not after FROM "
                "(2026-12-31T14:05:05.000Z)\n",
                {}},
        Refusal{"empty_span",
                {"F", "@1798725905", "+0", "O"},
                "brenlo-excerpt: TO (2026-12-31T14:05:05.000Z) is not after FROM "
                "(2026-12-31T14:05:05.000Z)\n",
                {}},
        Refusal{"dst_gap",
                {"--zone", "Europe/Berlin", "F", "2026-03-29T02:30", "+10", "O"},
                "brenlo-excerpt: FROM: \"2026-03-29T02:30\" in Europe/Berlin does not exist: the "
                "clocks went forward past it; give an offset\n",
                {}},
        Refusal{"repeated_hour",
                {"--zone", "Europe/Berlin", "F", "2026-10-25T02:30", "+10", "O"},
                "brenlo-excerpt: FROM: \"2026-10-25T02:30\" in Europe/Berlin happens twice, at "
                "+02:00 and at +01:00; say which with an offset, as 2026-10-25T02:30+02:00\n",
                {}},
        Refusal{"repeated_hour_in_tz",
                {"F", "2026-10-25T02:00:00+02:00", "2026-10-25T02:30:00", "O"},
                "brenlo-excerpt: TO: \"2026-10-25T02:30:00\" in Europe/Berlin happens twice, at "
                "+02:00 and at +01:00; say which with an offset, as "
                "2026-10-25T02:30:00+02:00\n",
                {"TZ=Europe/Berlin"}},
        Refusal{"unknown_zone",
                {"--zone", "Mars/Base", "F", "@1798725905", "+1", "O"},
                "brenlo-excerpt: unknown time zone \"Mars/Base\"\n" + kUsage,
                {}},
        Refusal{"absent_folder",
                {"F/absent", "@1798725905", "+1", "O"},
                "brenlo-excerpt: cannot read {F}/absent: No such file or directory\n",
                {}},
        Refusal{"no_audio",
                {"F", "2026-12-31T13:00:00Z", "+60", "O"},
                "brenlo-excerpt: no audio in {F} from 2026-12-31T13:00:00.000Z to "
                "2026-12-31T13:01:00.000Z\n",
                {}},
        Refusal{"three_words",
                {"F", "@1798725905", "+1"},
                "brenlo-excerpt: needs FOLDER FROM TO OUT\n" + kUsage,
                {}},
        Refusal{"unknown_option",
                {"--fast", "F", "@1798725905", "+1", "O"},
                "brenlo-excerpt: unknown option --fast\n" + kUsage,
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrenloExcerptTest, NeverReplacesAFileUnlessForced) {
  std::string file = segment(kT0 + 10, 10 * kSecond);
  ASSERT_TRUE(line(file, 0, kMs0, kT0 + 10));
  writeFile(out("x.flac"), "keep me");
  RunResult kept = excerpt({station(), "@1798725901", "+1", out("x.flac")});
  EXPECT_EQ(1, kept.status);
  EXPECT_EQ("brenlo-excerpt: " + out("x.flac").string() + " exists (--force replaces it)\n",
            kept.err);
  EXPECT_EQ("keep me", readText(out("x.flac")));
  RunResult forced = excerpt({"--force", station(), "@1798725901", "+1", out("x.flac")});
  EXPECT_EQ(0, forced.status) << forced.err;
  // The span starts one second after the segment went on air, so it holds the segment's second
  // second of samples.
  EXPECT_EQ(slice(audio_[0], kSecond, kSecond), decodeFlac(out("x.flac")).samples);
  // The forced run must leave OUT alone in the folder, with no temporary file next to it.
  EXPECT_EQ((std::vector<std::string>{"x.flac"}), namesIn(dir_.path() / "out"));
}

// A write that fails half way (the file size limit) leaves neither OUT nor
// the hidden file it was written under.
TEST_F(BrenloExcerptTest, AFailedWriteLeavesNoFile) {
  std::string file = segment(kT0 + 10, 10 * kSecond);
  ASSERT_TRUE(line(file, 0, kMs0, kT0 + 10));
  // Ten seconds of WAV take 882044 bytes, far over the limit of 100000. Past the limit the kernel
  // sends SIGXFSZ, which by default ends the process, so the checks for a normal exit also require
  // that the program outlives that signal and reports the failed write.
  RunResult r = run({"prlimit", "--fsize=100000", BRENLO_EXCERPT_BINARY, station(), "@1798725900",
                     "+10", out("big.wav")},
                    dir_.path(), std::chrono::seconds(60));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("brenlo-excerpt: cannot write: File too large (" + out("big.wav").string() + ")\n",
            r.err);
  EXPECT_TRUE(namesIn(dir_.path() / "out").empty());
}

// ---- excerpts ----------------------------------------------------------------

TEST_F(BrenloExcerptTest, ASpanInsideOneSegment) {
  std::string file = segment(kT0 + 10, 10 * kSecond);
  ASSERT_TRUE(line(file, 0, kMs0, kT0 + 10));
  RunResult r = excerpt({"--zone", "UTC", station(), "2026-12-31T14:05:02.500Z",
                         "2026-12-31T15:05:04+01:00", out("a.flac")});
  ASSERT_EQ(0, r.status) << r.err;
  // From 2.5 s to 4 s into the segment: sample 110250 up to 176400, which is 66150 samples. The
  // end is given as 15:05:04+01:00, the same instant as 14:05:04Z.
  std::vector<int16_t> expected = slice(audio_[0], 2 * kSecond + kSecond / 2, kSecond * 3 / 2);
  FlacContents flac = decodeFlac(out("a.flac"));
  EXPECT_TRUE(flac.decoded);
  EXPECT_EQ(expected, flac.samples);
  // FLAC stores the MD5 of the unencoded samples, so it must equal the digest of the expected
  // slice.
  EXPECT_EQ(md5Of(expected), streamInfoMd5(out("a.flac")));
  EXPECT_EQ(
      "excerpt 2026-12-31T14:05:02.500+00:00 to 2026-12-31T14:05:04.000+00:00: 66150 "
      "samples (1.500 s), MD5 " +
          md5Of(expected) +
          "\n"
          "start: placed by the timeline, within 30 ms\n"
          "segment " +
          file +
          ": samples 110250 to 176400 (66150), on air from "
          "2026-12-31T14:05:02.500+00:00\n",
      r.err);
  EXPECT_EQ((std::vector<std::string>{"a.flac"}), namesIn(dir_.path() / "out"));
}

TEST_F(BrenloExcerptTest, AcrossTwoSegmentsAndAnOutageAsWav) {
  std::string a = segment(kT0 + 3, 3 * kSecond);
  std::string b = segment(kT0 + 6, 3 * kSecond);
  std::string c = segment(kT0 + 30, 3 * kSecond);
  ASSERT_TRUE(line(a, 0, kMs0, kT0 + 3));
  // Segment b ends up directly behind a, as 10 ms lies within the timeline's 30 ms. No 441 samples
  // of silence go between them, and the report below gives b's air time as 14:05:03.000.
  ASSERT_TRUE(line(b, 1, kMs0 + 3010, kT0 + 6));    // follows on, 10 ms off
  ASSERT_TRUE(line(c, 2, kMs0 + 26500, kT0 + 30));  // after 20.5 s off air
  RunResult r = excerpt({"--json", station(), "@1798725902", "2026-12-31T14:05:28Z", out("b.wav")});
  // Status 2 means that OUT was written but part of the span was not in the archive. A span held
  // in full gives 0 and a refusal 1.
  ASSERT_EQ(2, r.status) << r.err;
  std::vector<int16_t> expected = slice(audio_[0], 2 * kSecond, kSecond);
  append(expected, audio_[1]);
  // The gap runs from 14:05:06.000, where b ends once joined to a, to c at 14:05:26.500: 20.5 s or
  // 904050 samples. With 1 s of a, 3 s of b and 1.5 s of c this makes the 26 s asked for.
  append(expected, std::vector<int16_t>(20 * kSecond + kSecond / 2, 0));
  append(expected, slice(audio_[2], 0, kSecond + kSecond / 2));
  EXPECT_EQ(expected, wavSamples(out("b.wav")));
  EXPECT_NE(std::string::npos, r.err.find("\"md5\":\"" + md5Of(expected) + "\"")) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("\"gaps\":[{\"air\":\"2026-12-31T14:05:06.000Z\",\"samples\":904050,"
                       "\"seconds\":20.500,\"filled\":true}]"))
      << r.err;
  // "position" counts samples in OUT: b starts after the one second taken from a, at 44100.
  EXPECT_NE(std::string::npos, r.err.find("{\"file\":\"" + b +
                                          "\",\"first_sample\":0,\"samples\":132300,"
                                          "\"position\":44100,\"air\":\"2026-12-31T14:05:03."
                                          "000Z\"}"))
      << r.err;
  EXPECT_EQ('\n', r.err.back());
  // One newline, and the check above says it is the last character, so the JSON report is a single
  // line.
  EXPECT_EQ(1u, occurrences(r.err, "\n"));

  // Leaving the gap out shortens OUT to 5.5 s, but the status stays 2 and the missing length is
  // still reported.
  RunResult left =
      excerpt({"--no-fill", station(), "@1798725902", "2026-12-31T14:05:28Z", out("c.wav")});
  ASSERT_EQ(2, left.status) << left.err;
  std::vector<int16_t> without = slice(audio_[0], 2 * kSecond, kSecond);
  append(without, audio_[1]);
  append(without, slice(audio_[2], 0, kSecond + kSecond / 2));
  EXPECT_EQ(without, wavSamples(out("c.wav")));
  EXPECT_NE(std::string::npos, left.err.find("20.500 s (904050 samples) not in the archive, "
                                             "left out"))
      << left.err;
}

TEST_F(BrenloExcerptTest, BeforeTheFirstSegment) {
  std::string a = segment(kT0 + 2, 2 * kSecond);
  ASSERT_TRUE(line(a, 0, kMs0, kT0 + 2));
  RunResult r = excerpt({station(), "@1798725899.25", "+1.25", out("d.flac")});
  ASSERT_EQ(2, r.status) << r.err;
  // The span opens 0.75 s before the segment, which gives 33075 samples of silence, and its last
  // 0.5 s takes 22050 samples of audio.
  std::vector<int16_t> expected(kSecond * 3 / 4, 0);
  append(expected, slice(audio_[0], 0, kSecond / 2));
  EXPECT_EQ(expected, decodeFlac(out("d.flac")).samples);
}

struct LocalCase {
  const char* name;
  const char* from;
  size_t segment;  // which segment's first second it is
};

void PrintTo(const LocalCase& c, std::ostream* os) {
  *os << c.name;
}

class BrenloExcerptLocalTest : public BrenloExcerptTest,
                               public ::testing::WithParamInterface<LocalCase> {};

// Segments on air at 02:30 summer time and 02:30 winter time on the night
// the clocks go back, and at 03:30 summer time on the night they go forward.
TEST_P(BrenloExcerptLocalTest, AnOffsetSaysWhichLocalTime) {
  // As UTC these are 00:30 and 01:30 on 25 October and 01:30 on 29 March 2026. The first two are
  // an hour apart, yet both read 02:30 in Berlin.
  const long long summer = 1792888200, winter = 1792891800, spring = 1774747800;
  // The order of this list fixes the indices 0, 1 and 2 that LocalCase::segment refers to. It is
  // not the order in time, since spring is the earliest.
  for (long long start : {summer, winter, spring}) {
    std::string file = segment(start + 2, 2 * kSecond);
    // segment() has just added its samples, so the last index is the one for this file.
    ASSERT_TRUE(line(file, audio_.size() - 1, start * 1000, start + 2));
  }
  RunResult r =
      excerpt({"--zone", "Europe/Berlin", station(), GetParam().from, "+1", out("e.flac")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(slice(audio_[GetParam().segment], 0, kSecond), decodeFlac(out("e.flac")).samples);
}

// gap_offset names a local time that the clocks skipped, but its offset still fixes the instant at
// 01:30Z. after_gap is 03:30 at +02:00, the same instant, so both expect segment 2.
INSTANTIATE_TEST_SUITE_P(Times, BrenloExcerptLocalTest,
                         ::testing::Values(LocalCase{"summer", "2026-10-25T02:30+02:00", 0},
                                           LocalCase{"winter", "2026-10-25T02:30+01:00", 1},
                                           LocalCase{"gap_offset", "2026-03-29T02:30+01:00", 2},
                                           LocalCase{"after_gap", "2026-03-29T03:30", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrenloExcerptTest, WholeSegmentsWithoutTimelineGiveTheirSamplesAndMd5) {
  // Lengths of whole 10 ms, so that names place them on whole milliseconds.
  segment(kT0 + 2, 2 * kSecond + 441 * 3);
  // By their names the pieces don't meet exactly: this one lasts 1.5 s and would start 0.5 s after
  // the first ends, and the third, 3.01 s long, would start 10 ms before this one ends. Both
  // differences lie within the 4000 ms allowed for names, so the three must be joined with nothing
  // added or cut.
  segment(kT0 + 4, 2 * kSecond - 441 * 50);
  segment(kT0 + 7, 3 * kSecond + 441);
  std::vector<int16_t> joined;
  for (const auto& a : audio_) append(joined, a);
  // The first one starts at its name less its length: 2.03 s.
  double from = kT0 + 2 - 2.03;
  char fromText[32], length[32];
  std::snprintf(fromText, sizeof fromText, "@%.3f", from);
  // The three segments hold 288414 samples, which prints as "+6.540". Whole 10 ms lengths matter
  // here, because three decimals must give the exact sample count back.
  std::snprintf(length, sizeof length, "+%.3f", static_cast<double>(joined.size()) / kSecond);
  RunResult r = excerpt({station(), fromText, length, out("f.flac")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(joined, decodeFlac(out("f.flac")).samples);
  EXPECT_EQ(md5Of(joined), streamInfoMd5(out("f.flac")));
  EXPECT_NE(std::string::npos, r.err.find("MD5 " + md5Of(joined) + "\n")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("start: estimated from segment names, within 4000 ms\n"))
      << r.err;
  // The leading newline counts only lines that begin with the word, so "segment" inside another
  // line is not counted.
  EXPECT_EQ(3u, occurrences(r.err, "\nsegment "));
}

TEST_F(BrenloExcerptTest, ADamagedSegmentIsNamedAndFilled) {
  std::string a = segment(kT0 + 1, kSecond);
  std::string bad = std::to_string(kT0 + 2) + ".flac";
  writeFile(station() / bad, "not flac at all");
  // Stands for the damaged file, which segment() did not make. It gives line() a length of one
  // second for that file, keeps the next segment at index 2, and serves as the silence expected in
  // OUT.
  audio_.push_back(std::vector<int16_t>(kSecond, 0));
  std::string c = segment(kT0 + 3, kSecond);
  ASSERT_TRUE(line(a, 0, kMs0, kT0 + 1));
  // The file can't be decoded, so its timeline line is what tells where the damaged second lies
  // and how long it is.
  ASSERT_TRUE(line(bad, 1, kMs0 + 1000, kT0 + 2));
  ASSERT_TRUE(line(c, 2, kMs0 + 2000, kT0 + 3));
  RunResult r = excerpt({"--zone", "UTC", station(), "@1798725900", "+3", out("g.wav")});
  ASSERT_EQ(2, r.status) << r.err;
  std::vector<int16_t> expected = audio_[0];
  append(expected, audio_[1]);
  append(expected, audio_[2]);
  EXPECT_EQ(expected, wavSamples(out("g.wav")));
  EXPECT_NE(std::string::npos,
            r.err.find("gap 2026-12-31T14:05:01.000+00:00: 1.000 s (44100 samples) of damaged "
                       "segment " +
                       bad + " (not a FLAC file), filled with silence\n"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("damaged " + bad + ": not a FLAC file\n")) << r.err;
}

TEST_F(BrenloExcerptTest, StandardOutputTakesFlac) {
  std::string a = segment(kT0 + 2, 2 * kSecond);
  ASSERT_TRUE(line(a, 0, kMs0, kT0 + 2));
  RunResult r = excerpt({station(), "@1798725900.5", "+1", "-"});
  ASSERT_EQ(0, r.status) << r.err;
  // decodeFlac reads from a path, so the bytes caught from standard output are put in a file
  // first.
  writeFile(out("h.flac"), r.out);
  EXPECT_EQ(slice(audio_[0], kSecond / 2, kSecond), decodeFlac(out("h.flac")).samples);
}

// The real recorder, from a local WAV file in one-second segments, killed
// with SIGKILL while it publishes them: what it left reads back whole.
TEST_F(BrenloExcerptTest, AFolderTheRecorderLeftAtSigkill) {
  // Far longer than the five segments waited for, so that there is still audio left to record when
  // the signal comes.
  std::vector<int16_t> source = testSamples(40 * kSecond, 99);
  writeWav(dir_.path() / "source.wav", source, 44100, 1);
  Process brenlo({brenloBinary(), fileUri(dir_.path() / "source.wav"), "1"}, station());
  ASSERT_TRUE(waitForSegments(brenlo, 5, std::chrono::seconds(60)));
  // SIGKILL can't be caught, so the recorder gets no chance to finish or tidy up the folder.
  kill(brenlo.pid(), SIGKILL);
  // The folder is read only once the process has ended, so that joinedSegments() and Archive see
  // the same files.
  ASSERT_TRUE(brenlo.waitExit(std::chrono::seconds(10)));
  std::vector<int16_t> joined = joinedSegments(station());
  // At least five, not exactly: more segments may appear between the wait and the signal.
  ASSERT_GE(joined.size(), 5 * kOneSecondSegmentSamples);
  Archive archive(station());
  ASSERT_GE(archive.size(), 5u);
  // oldest() is empty for an archive without segments, so the size check above has to come before
  // it is dereferenced.
  int64_t start = archive.oldest()->startMillis();
  char fromText[32], length[32];
  std::snprintf(fromText, sizeof fromText, "@%.3f", static_cast<double>(start) / 1000);
  // Half a second more than they hold: the segments' samples, then silence.
  std::snprintf(length, sizeof length, "+%.3f", static_cast<double>(joined.size()) / kSecond + 0.5);
  RunResult r = excerpt({station(), fromText, length, out("i.flac")});
  // The extra half second lies past the last segment and counts as missing audio, hence 2 and not
  // 0.
  ASSERT_EQ(2, r.status) << r.err;
  std::vector<int16_t> got = decodeFlac(out("i.flac")).samples;
  // Must hold before slice() is called, which doesn't check its range.
  ASSERT_GE(got.size(), joined.size());
  EXPECT_EQ(joined, slice(got, 0, joined.size()));
  // Whatever follows the recorded samples has to be silence. Its exact length is left open.
  EXPECT_EQ(std::vector<int16_t>(got.size() - joined.size(), 0),
            slice(got, joined.size(), got.size() - joined.size()));
  // The recorder recorded the file's own samples, from its start.
  EXPECT_EQ(slice(source, 0, joined.size()), joined);
}

}  // namespace
