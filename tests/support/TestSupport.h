#ifndef BRENLO_TEST_SUPPORT_H
#define BRENLO_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Timeline.h"

namespace testsupport {

namespace fs = std::filesystem;

// Samples in a one-second segment: 39 frames of 1152.
constexpr size_t kOneSecondSegmentSamples = 39 * 1152;

// The two lines each segment ends with on standard error.
inline const std::string kSegmentSucceeded =
    "encoding: succeeded\n   state: FLAC__STREAM_ENCODER_UNINITIALIZED\n";
inline const std::string kSegmentFailed =
    "encoding: FAILED\n   state: FLAC__STREAM_ENCODER_UNINITIALIZED\n";

// What a decoded stream at `rate`, which cannot be linked, prints on
// standard error.
inline std::string linkFailedAt(int rate) {
  return "\tType is audio/x-raw but link failed.\n  cause: the stream decodes at " +
         std::to_string(rate) + " Hz; brenlo records 44100 Hz only and does not resample\n";
}

std::string repeat(const std::string& text, size_t times);
size_t occurrences(const std::string& text, const std::string& part);

// A fresh folder, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Mounts made after this are seen only by the test process and its children,
// so that one killed on time-out leaves none in the machine's own mount table.
void isolateMounts();

// Makes `dir` the working directory for its scope.
class WorkingDir {
 public:
  explicit WorkingDir(const fs::path& dir);
  ~WorkingDir();

 private:
  fs::path previous_;
};

// Sends standard output and error (the file descriptors, so printf, iostreams
// and libraries alike) to files until stop().
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  void stop();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  int savedOut_ = -1;
  int savedErr_ = -1;
  fs::path outFile_;
  fs::path errFile_;
  std::string out_;
  std::string err_;
};

struct FlacContents {
  bool decoded = false;  // the whole file decoded without error and its MD5 matched
  unsigned channels = 0;
  unsigned bitsPerSample = 0;
  unsigned sampleRate = 0;
  uint64_t totalSamples = 0;
  std::string md5;              // STREAMINFO's MD5 in hex; all zeros when never set
  std::vector<int> blockTypes;  // metadata blocks in file order
  std::string vendor;
  std::vector<std::string> comments;
  std::vector<unsigned> paddingLengths;
  std::vector<int16_t> samples;  // channel 0
};

// Reads a FLAC file back with libFLAC's stream decoder.
FlacContents decodeFlac(const fs::path& file);

// The MD5 of `samples` as 16-bit little-endian bytes, in hex, worked out
// with GLib rather than libFLAC: for 16-bit mono it is what STREAMINFO holds.
std::string pcmMd5(const std::vector<int16_t>& samples);

// STREAMINFO's MD5 when libFLAC never rewrote it.
inline const std::string kUnsetMd5(32, '0');

// Files in `dir` ending in `extension`, in the order `ls -v` gives for
// segment names (T, T-1, T-2, ... by number).
std::vector<fs::path> segmentFiles(const fs::path& dir, const std::string& extension = ".flac");

// Every file in `dir` is a whole segment (MD5 set and the decoded audio's;
// mono, 16-bit, 44100 Hz, `samples` in STREAMINFO and decoded), and there
// are `count`; after them may come one tail, a whole segment with fewer
// samples, which the recorder writes when it stops or its source ends.
::testing::AssertionResult wholeSegments(const fs::path& dir, size_t count, size_t samples);

// The line the recorder prints before it writes a tail.
inline const std::string kTailLine = " s as a shorter segment (";

// Decodes every segment in `dir` in order and joins their samples.
std::vector<int16_t> joinedSegments(const fs::path& dir);

// Every line of the timeline files in `dir`, day by day, in file order.
std::vector<TimelineRecord> timelineOf(const fs::path& dir);

// Errors of air times in ms, summed up as "n=3 min -1 median 0 max 2 ms".
struct Errors {
  std::vector<int64_t> millis;
  void add(int64_t value) { millis.push_back(value); }
  std::string summary() const;
};

std::vector<unsigned char> toBytes(const std::vector<int16_t>& samples);
std::vector<unsigned char> readFile(const fs::path& file);
std::string readText(const fs::path& file);
void writeFile(const fs::path& file, const std::string& bytes);

// Writes a canonical 16-bit PCM WAV; `samples` are interleaved.
void writeWav(const fs::path& file, const std::vector<int16_t>& samples, int rate, int channels);

// Mono 16-bit WAV bytes at `rate` as a live stream sends them: the header
// gives no length, so GStreamer knows no duration.
std::string liveWav(const std::vector<int16_t>& samples, uint32_t rate = 44100);

// Deterministic noise-like test samples.
std::vector<int16_t> testSamples(size_t count, uint32_t seed);

// Descriptors that take the place of a program's output files, such as a
// pipe's write end; -1 keeps the file.
struct ProcessOutputs {
  int out = -1;
  int err = -1;
};

// The user a program runs as from its start, when the test runs as root: a
// server that refuses root (Icecast) would change user itself, and that
// change clears the signal that ends it with the test.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

// A program started by a test, with its output going to files, and with
// LC_ALL=C and no LANGUAGE, so that GStreamer's messages are untranslated.
// The test's process is the only one it ever signals. It is ended (SIGTERM,
// then SIGKILL) when it goes out of scope, and killed by the kernel when the
// test's process dies first, so that no path leaves it running.
class Process {
 public:
  Process(const std::vector<std::string>& args, const fs::path& workDir,
          const std::vector<std::string>& extraEnv = {}, ProcessOutputs outputs = {},
          const RunAs* runAs = nullptr);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard output (or error) holds `text`; false on timeout or exit.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout);
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout);
  bool running();
  // Waits for the process to end; returns false if it is still running.
  bool waitExit(std::chrono::milliseconds timeout);
  // Ends it with SIGTERM (then SIGKILL) if it still runs.
  void stop();
  bool exited() const { return exited_; }
  // Exit status, or -signal when a signal ended it.
  int status() const { return status_; }

 private:
  bool waitFor(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout);
  bool reap(bool block);

  pid_t pid_ = -1;
  fs::path outFile_;
  fs::path errFile_;
  bool exited_ = false;
  int status_ = 0;
};

// Whole segments `process` reported as written ("encoding: succeeded"
// lines, less the tails it announced).
size_t completedSegments(const Process& process);
// Tails `process` announced.
size_t tails(const Process& process);
// Waits until `process` has written `count` segments; a failure, with what it
// printed, when it ends or the time runs out first.
::testing::AssertionResult waitForSegments(Process& process, size_t count,
                                           std::chrono::milliseconds timeout);

// Waits until `process` has announced a tail and `dir` holds it (a segment
// of fewer than `segmentSamples`), with every segment's outcome reported.
::testing::AssertionResult waitForTail(Process& process, const fs::path& dir, size_t segmentSamples,
                                       std::chrono::milliseconds timeout);

// Runs a program to its end, killing it after `timeout`.
struct RunResult {
  bool exited = false;
  int status = 0;
  std::string out;
  std::string err;
};
RunResult run(const std::vector<std::string>& args, const fs::path& workDir,
              std::chrono::milliseconds timeout);

// The brenlo program under test.
std::string brenloBinary();

// A URI for a local file, percent-encoded.
std::string fileUri(const fs::path& file);

// Runs a shell-free command (for fixtures made with gst-launch-1.0 or sox);
// returns true when it exited with 0 within `timeout`.
bool runTool(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
             const std::vector<std::string>& extraEnv = {});

// Runs gst-launch-1.0 with `description` (words split at blanks, so paths
// must not hold any); true when it ended with 0 within a minute.
bool gstLaunch(const std::string& description, const std::vector<std::string>& extraEnv = {});
// The bytes of a mono 44100 Hz MP3 of pink noise, `buffers` blocks of 1024
// samples long, made as `file`; empty when that failed.
std::string pinkNoiseMp3(const fs::path& file, int buffers);

// The GST_PLUGIN_FEATURE_RANK setting that makes another GStreamer program
// pick the decoders brenlo picks (it ranks mpg123audiodec one step above
// avdec_mp3 at start-up); empty when there is nothing to rank or the
// variable is already set.
std::vector<std::string> recorderDecoderRanks();

// Runs `head` (gst-launch words that put out decoded audio) into
// audioconvert to mono S16LE at 44100 Hz, as the recorder converts, and
// returns the samples; empty when the pipeline failed.
std::vector<int16_t> gstDecode(const std::string& head, const std::vector<std::string>& env = {});

// Decodes `uri` the way the recorder's pipeline does (uridecodebin with the
// recorder's decoder ranks, then audioconvert to mono S16LE at 44100 Hz) and
// returns the samples.
std::vector<int16_t> referenceDecode(const std::string& uri);

}  // namespace testsupport

#endif
