// Recording real files and an HTTP stream end to end through the program.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "TestSupport.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

class Recording : public ::testing::Test {
 protected:
  fs::path input(const std::string& name) const { return inputs_.path() / name; }

  // Runs brenlo on `uri` with one-second segments until the end of stream
  // and the tail it writes there.
  std::unique_ptr<Process> recordToEnd(const std::string& uri) {
    auto process =
        std::make_unique<Process>(std::vector<std::string>{brenloBinary(), uri, "1"}, out_.path());
    EXPECT_TRUE(process->waitForOut("End of stream", seconds(60)))
        << process->out() << process->err();
    EXPECT_TRUE(waitForTail(*process, out_.path(), kOneSecondSegmentSamples, seconds(60)));
    return process;
  }

  // Every segment decodes with a good MD5 and holds exactly one segment; the
  // last, the tail, holds `tail` samples (0: any number fewer).
  void expectWholeSegments(size_t count, size_t tail) {
    auto files = segmentFiles(out_.path());
    ASSERT_EQ(count + 1, files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      FlacContents contents = decodeFlac(files[i]);
      EXPECT_TRUE(contents.decoded) << files[i];
      EXPECT_EQ(1u, contents.channels);
      if (i < count || tail != 0) {
        EXPECT_EQ(i < count ? kOneSecondSegmentSamples : tail, contents.samples.size()) << files[i];
      } else {
        EXPECT_GT(kOneSecondSegmentSamples, contents.samples.size()) << files[i];
      }
    }
  }

  // The segments, joined, are the reference decode, bit for bit: the last
  // part segment too, as the tail.
  void expectRecordingOf(const std::vector<int16_t>& reference) {
    size_t full = reference.size() / kOneSecondSegmentSamples;
    ASSERT_GT(full, 0u);
    expectWholeSegments(full, reference.size() - full * kOneSecondSegmentSamples);
    EXPECT_TRUE(joinedSegments(out_.path()) == reference);
  }

  TempDir inputs_;
  TempDir out_;
};

TEST_F(Recording, MonoWavIsRecordedBitExactInWholeSegments) {
  std::vector<int16_t> samples = testSamples(3 * kOneSecondSegmentSamples + 20000, 41);
  writeWav(input("in.wav"), samples, 44100, 1);
  std::string uri = fileUri(input("in.wav"));
  auto process = recordToEnd(uri);
  // Still running after the end of stream, so ended by the test's signal; a
  // file is not read again; the partial last segment is written at the end.
  process->stop();
  EXPECT_EQ(-SIGTERM, process->status());
  EXPECT_EQ("record time: 1\nconnecting to " + uri +
                "\nstream_source adding pad..src_0\nPad Name: src_0\nlinking audio/x-raw\n"
                "\tLink succeeded audio/x-raw\nEnd of stream\n"
                "writing the last 0.454 s as a shorter segment (end)\n",
            process->out());
  EXPECT_EQ(repeat(kSegmentSucceeded, 4), process->err());
  expectRecordingOf(samples);
}

TEST_F(Recording, StereoMp3IsRecordedAsMono) {
  ASSERT_TRUE(
      gstLaunch("audiotestsrc wave=white-noise num-buffers=200 ! "
                "audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! filesink location=" +
                input("stereo.mp3").string()));
  std::string uri = fileUri(input("stereo.mp3"));
  auto process = recordToEnd(uri);
  process->stop();
  expectRecordingOf(referenceDecode(uri));
}

struct OtherRate {
  const char* name;
  const char* encoder;  // nullptr: a WAV file
  std::vector<std::string> environment;
};

void PrintTo(const OtherRate& c, std::ostream* os) {
  *os << c.name;
}

class SourceAt48000Hz : public Recording, public ::testing::WithParamInterface<OtherRate> {};

// No resampling: the link is refused, whichever decoder reads the file.
TEST_P(SourceAt48000Hz, FailsToLinkAndWritesNothing) {
  fs::path file = input(std::string("in48.") + (GetParam().encoder ? "mp3" : "wav"));
  if (GetParam().encoder) {
    ASSERT_TRUE(
        gstLaunch("audiotestsrc wave=pink-noise num-buffers=100 ! "
                  "audio/x-raw,rate=48000,channels=2 ! " +
                  std::string(GetParam().encoder) + " ! filesink location=" + file.string()));
  } else {
    writeWav(file, testSamples(48000 * 2, 42), 48000, 1);
  }
  Process process({brenloBinary(), fileUri(file), "1"}, out_.path(), GetParam().environment);
  ASSERT_TRUE(process.waitExit(seconds(30))) << process.out() << process.err();
  EXPECT_EQ(1, process.status());
  EXPECT_EQ(linkFailedAt(48000), process.err());
  EXPECT_NE(std::string::npos, process.out().find("linking audio/x-raw\n"));
  EXPECT_TRUE(segmentFiles(out_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SourceAt48000Hz,
    ::testing::Values(
        OtherRate{"wav", nullptr, {}}, OtherRate{"mp3", "lamemp3enc", {}},
        OtherRate{"mp3_mpg123", "lamemp3enc", {"GST_PLUGIN_FEATURE_RANK=mpg123audiodec:MAX"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Recording, VideoTrackIsLeftAloneAndTheAudioRecorded) {
  // 150 buffers of 1024 samples: three full segments of audio.
  ASSERT_TRUE(
      gstLaunch("audiotestsrc num-buffers=150 ! audio/x-raw,rate=44100,channels=1 ! "
                "vorbisenc ! mux. videotestsrc num-buffers=60 ! theoraenc ! mux. "
                "matroskamux name=mux ! filesink location=" +
                input("av.mkv").string()));
  auto process = recordToEnd(fileUri(input("av.mkv")));
  process->stop();
  std::string out = process->out();
  EXPECT_NE(std::string::npos, out.find("Pad Name: src_0\n"));
  EXPECT_NE(std::string::npos, out.find("Pad Name: src_1\n"));
  EXPECT_EQ(1u, occurrences(out, "linking ")) << out;
  // Vorbis decodes a few hundred samples more than went in: any tail.
  expectWholeSegments(150 * 1024 / kOneSecondSegmentSamples, 0);
}

// Ending the process from the streaming thread: status 1 every time, no crash.
TEST_F(Recording, SecondAudioTrackEndsTheProcessWithStatusOne) {
  ASSERT_TRUE(
      gstLaunch("audiotestsrc num-buffers=100 ! audio/x-raw,rate=44100,channels=1 ! "
                "vorbisenc ! mux. audiotestsrc wave=white-noise num-buffers=100 ! "
                "audio/x-raw,rate=44100,channels=1 ! vorbisenc ! mux. "
                "matroskamux name=mux ! filesink location=" +
                input("two.mkv").string()));
  for (int attempt = 0; attempt < 10; ++attempt) {
    Process process({brenloBinary(), fileUri(input("two.mkv")), "1"}, out_.path());
    ASSERT_TRUE(process.waitExit(seconds(30))) << attempt;
    EXPECT_EQ(1, process.status()) << attempt;
    EXPECT_NE(std::string::npos,
              process.err().find("\tType is audio/x-raw but link failed.\n  cause: the stream has "
                                 "a second audio track; brenlo records a single one\n"))
        << process.err();
    EXPECT_EQ(2u, occurrences(process.out(), "linking audio/x-raw\n")) << process.out();
  }
  EXPECT_TRUE(segmentFiles(out_.path()).empty());
}

TEST_F(Recording, Mp3OverHttpIsRecordedLikeTheFile) {
  ASSERT_TRUE(
      gstLaunch("audiotestsrc wave=pink-noise num-buffers=150 ! "
                "audio/x-raw,rate=44100,channels=1 ! lamemp3enc ! filesink location=" +
                input("radio.mp3").string()));
  Process server({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                  inputs_.path().string()},
                 inputs_.path());
  ASSERT_TRUE(server.waitForOut("port ", seconds(20))) << server.err();
  std::smatch port;
  std::string banner = server.out();
  ASSERT_TRUE(std::regex_search(banner, port, std::regex("port ([0-9]+)")));
  std::string uri = "http://127.0.0.1:" + port[1].str() + "/radio.mp3";

  auto process = recordToEnd(uri);
  // The file has a length, so its end is the end: it is not fetched again,
  // which would be announced within a second.
  EXPECT_FALSE(process->waitForOut("reconnecting", seconds(3))) << process->out();
  process->stop();
  EXPECT_EQ(-SIGTERM, process->status());
  EXPECT_NE(std::string::npos,
            process->out().find("\tLink succeeded audio/x-raw\nEnd of stream\n"));
  EXPECT_EQ(1u, occurrences(server.err(), "\"GET /radio.mp3 HTTP/1.1\" 200")) << server.err();
  expectRecordingOf(referenceDecode(fileUri(input("radio.mp3"))));
}

// With a plug-in missing, the element it would make is named and nothing runs.
struct Missing {
  const char* name;
  std::vector<std::string> plugins;  // the only plug-ins GStreamer may load
  std::string factory;
};

void PrintTo(const Missing& c, std::ostream* os) {
  *os << c.name;
}

class MissingPlugin : public Recording, public ::testing::WithParamInterface<Missing> {};

TEST_P(MissingPlugin, NamesTheElementAndEndsWithStatusOne) {
  fs::path plugins = inputs_.path() / "plugins";
  fs::create_directory(plugins);
  for (const auto& plugin : GetParam().plugins) {
    fs::create_symlink(fs::path(GST_PLUGINS_DIR) / ("libgst" + plugin + ".so"),
                       plugins / ("libgst" + plugin + ".so"));
  }
  Process process({brenloBinary(), "file:///none.wav", "1"}, out_.path(),
                  {"GST_PLUGIN_SYSTEM_PATH_1_0=" + plugins.string(), "GST_PLUGIN_PATH_1_0=",
                   "GST_REGISTRY_1_0=" + (inputs_.path() / "registry.bin").string()});
  ASSERT_TRUE(process.waitExit(seconds(30)));
  EXPECT_EQ(1, process.status());
  EXPECT_EQ("missing GStreamer element: " + GetParam().factory + "\n", process.err());
  EXPECT_EQ("record time: 1\n", process.out());
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, MissingPlugin,
    ::testing::Values(Missing{"none", {}, "uridecodebin"},
                      Missing{"no_audioconvert", {"playback", "coreelements"}, "audioconvert"},
                      Missing{"no_core", {"playback", "audioconvert"}, "capsfilter"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
