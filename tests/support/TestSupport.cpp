/*
 * Gives the tests scratch folders, captured output, FLAC decoding and checking, generated audio,
 * and child processes followed through what they print. Changes to the working directory and to
 * the standard streams last as long as the object that made them, and nested ones must end in
 * reverse order. A child's output goes to temporary files unless descriptors are given; the waits
 * poll those files and reap the child without blocking, so a program that ends early also ends the
 * wait. The GStreamer helpers run gst-launch-1.0 as such a child, and their callers read back the
 * file it wrote.
 */
#include "TestSupport.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <gst/gst.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

std::string repeat(const std::string& text, size_t times) {
  std::string all;
  for (size_t i = 0; i < times; ++i) all += text;
  return all;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character on, so overlapping matches count: "aa" occurs three times in
  // "aaaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "brenlo-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken rights away from the folder, and without them its entries could not be
  // listed or removed. Errors are dropped because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void isolateMounts() {
  static bool done = false;
  if (done) return;
  done = true;
  // The new namespace starts as a copy whose mounts may still be shared with the old one; marking
  // them all private keeps later mounts inside this process and its children. Where unshare is not
  // permitted, nothing changes.
  if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

// The old directory is read before the change. It belongs to the whole process, so other threads
// see the switch too.
WorkingDir::WorkingDir(const fs::path& dir) : previous_(fs::current_path()) {
  fs::current_path(dir);
}

WorkingDir::~WorkingDir() {
  fs::current_path(previous_);
}

namespace {

int redirect(int fd, const fs::path& file) {
  // Text still buffered belongs to the old target, so it is written out before the descriptor is
  // switched.
  std::fflush(nullptr);
  int saved = dup(fd);
  int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The copy made by dup2 does not carry O_CLOEXEC, so child programs inherit the redirected
  // stream.
  dup2(target, fd);
  close(target);
  return saved;
}

void restore(int fd, int saved) {
  // Sends buffered text to the capture file before the stream points back at its old target.
  std::fflush(nullptr);
  dup2(saved, fd);
  close(saved);
}

}  // namespace

OutputCapture::OutputCapture() {
  static int counter = 0;
  // The process id keeps parallel test programs apart, and the counter keeps captures within one
  // program apart.
  std::string stem = "brenlo-capture-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  outFile_ = fs::temp_directory_path() / (stem + ".out");
  errFile_ = fs::temp_directory_path() / (stem + ".err");
  savedOut_ = redirect(STDOUT_FILENO, outFile_);
  savedErr_ = redirect(STDERR_FILENO, errFile_);
}

OutputCapture::~OutputCapture() {
  stop();
}

void OutputCapture::stop() {
  // A negative descriptor marks a capture already stopped, so the destructor does nothing after an
  // explicit stop().
  if (savedOut_ < 0) return;
  restore(STDOUT_FILENO, savedOut_);
  restore(STDERR_FILENO, savedErr_);
  savedOut_ = savedErr_ = -1;
  out_ = readText(outFile_);
  err_ = readText(errFile_);
  fs::remove(outFile_);
  fs::remove(errFile_);
}

// ---- FLAC ---------------------------------------------------------------

namespace {

FLAC__StreamDecoderWriteStatus onWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* data) {
  auto* contents = static_cast<FlacContents*>(data);
  // Only channel 0 is kept, so for stereo files the samples are those of the first channel.
  for (unsigned i = 0; i < frame->header.blocksize; ++i) {
    contents->samples.push_back(static_cast<int16_t>(buffer[0][i]));
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

std::string hex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    // The high half comes first: 0x3f becomes "3f".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

void onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data) {
  auto* contents = static_cast<FlacContents*>(data);
  // Block types are kept in file order, including those the switch does not look into.
  contents->blockTypes.push_back(block->type);
  switch (block->type) {
    case FLAC__METADATA_TYPE_STREAMINFO:
      contents->channels = block->data.stream_info.channels;
      contents->bitsPerSample = block->data.stream_info.bits_per_sample;
      contents->sampleRate = block->data.stream_info.sample_rate;
      contents->totalSamples = block->data.stream_info.total_samples;
      contents->md5 = hex(block->data.stream_info.md5sum, sizeof block->data.stream_info.md5sum);
      break;
    case FLAC__METADATA_TYPE_VORBIS_COMMENT: {
      const auto& vc = block->data.vorbis_comment;
      // Vorbis comment strings carry a length, so they are copied by it and not up to a zero byte.
      contents->vendor.assign(reinterpret_cast<const char*>(vc.vendor_string.entry),
                              vc.vendor_string.length);
      for (unsigned i = 0; i < vc.num_comments; ++i) {
        contents->comments.emplace_back(reinterpret_cast<const char*>(vc.comments[i].entry),
                                        vc.comments[i].length);
      }
      break;
    }
    case FLAC__METADATA_TYPE_PADDING:
      contents->paddingLengths.push_back(block->length);
      break;
    default:
      break;
  }
}

void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
  static_cast<FlacContents*>(data)->decoded = false;
}

}  // namespace

FlacContents decodeFlac(const fs::path& file) {
  FlacContents contents;
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  // Both settings have to come before init. By default the decoder reports STREAMINFO alone;
  // responding to all blocks brings comments and padding to onMetadata as well.
  FLAC__stream_decoder_set_md5_checking(decoder, true);
  FLAC__stream_decoder_set_metadata_respond_all(decoder);
  if (FLAC__stream_decoder_init_file(decoder, file.c_str(), onWrite, onMetadata, onError,
                                     &contents) == FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    // Set before decoding starts, so that onError can clear it during the run; one error is enough
    // to leave it false.
    contents.decoded = true;
    if (!FLAC__stream_decoder_process_until_end_of_stream(decoder)) contents.decoded = false;
    // finish returns false when the MD5 signature does not match.
    if (!FLAC__stream_decoder_finish(decoder)) contents.decoded = false;
  }
  FLAC__stream_decoder_delete(decoder);
  return contents;
}

std::string pcmMd5(const std::vector<int16_t>& samples) {
  // For 16-bit mono these little-endian bytes are what FLAC's own signature is computed over, so
  // the result can be compared with FlacContents::md5.
  std::vector<unsigned char> bytes = toBytes(samples);
  struct ChecksumDeleter {
    void operator()(GChecksum* checksum) const { g_checksum_free(checksum); }
  };
  std::unique_ptr<GChecksum, ChecksumDeleter> checksum(g_checksum_new(G_CHECKSUM_MD5));
  g_checksum_update(checksum.get(), bytes.data(), static_cast<gssize>(bytes.size()));
  // The text belongs to the checksum; it is copied into the returned string before the deleter
  // frees it.
  return g_checksum_get_string(checksum.get());
}

namespace {

// "T" -> (T, 0), "T-K" -> (T, K); names that are not segments sort first.
std::pair<unsigned long long, unsigned long long> segmentKey(const std::string& stem) {
  // A failed read leaves zero, so "abc" gives (0, 0), while "1700-2" gives (1700, 2).
  unsigned long long time = 0, suffix = 0;
  char dash = 0;
  std::istringstream in(stem);
  in >> time;
  if (in >> dash) in >> suffix;
  return {time, suffix};
}

}  // namespace

std::vector<fs::path> segmentFiles(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == extension) files.push_back(entry.path());
  }
  // Keys compare as numbers, so T comes before T-1 and T-10 after T-2, which plain text order
  // would turn round.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return segmentKey(a.stem().string()) < segmentKey(b.stem().string());
  });
  return files;
}

::testing::AssertionResult wholeSegments(const fs::path& dir, size_t count, size_t samples) {
  std::vector<fs::path> files = segmentFiles(dir);
  // One file more than `count` is allowed: the tail left when a recording stops partway through a
  // segment.
  if (files.size() != count && files.size() != count + 1) {
    return ::testing::AssertionFailure()
           << files.size() << " files for " << count << " completed segments";
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path& file = files[i];
    FlacContents contents = decodeFlac(file);
    // Files are sorted, so the extra one is the last. It must be shorter than a segment but not
    // empty, and agree with its own sample count and MD5.
    if (i == count) {
      bool tail = contents.decoded && contents.totalSamples < samples &&
                  contents.totalSamples == contents.samples.size() && contents.totalSamples > 0 &&
                  contents.md5 == pcmMd5(contents.samples);
      if (!tail) {
        return ::testing::AssertionFailure()
               << file << " after " << count
               << " segments is no whole, shorter tail: " << contents.totalSamples << " samples";
      }
      continue;
    }
    // STREAMINFO's claims are checked against the decoded audio too, so a file with a right header
    // but missing samples fails.
    if (!contents.decoded || contents.channels != 1 || contents.bitsPerSample != 16 ||
        contents.sampleRate != 44100 || contents.totalSamples != samples ||
        contents.samples.size() != samples || contents.md5 != pcmMd5(contents.samples)) {
      return ::testing::AssertionFailure()
             << file << ": decoded " << contents.decoded << ", " << contents.channels << " ch, "
             << contents.bitsPerSample << " bits, " << contents.sampleRate << " Hz, "
             << contents.totalSamples << " samples in STREAMINFO, " << contents.samples.size()
             << " decoded, MD5 " << contents.md5 << " for " << pcmMd5(contents.samples);
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<int16_t> joinedSegments(const fs::path& dir) {
  std::vector<int16_t> joined;
  for (const auto& file : segmentFiles(dir)) {
    FlacContents contents = decodeFlac(file);
    // Segments are joined end to end in name order, with nothing put in for gaps in time.
    joined.insert(joined.end(), contents.samples.begin(), contents.samples.end());
  }
  return joined;
}

std::vector<TimelineRecord> timelineOf(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (timelineFileDay(entry.path().filename().string())) files.push_back(entry.path());
  }
  // A directory is listed in no fixed order, so the files are sorted by path; records keep their
  // order within each file.
  std::sort(files.begin(), files.end());
  std::vector<TimelineRecord> records;
  for (const fs::path& file : files) {
    for (TimelineRecord& record : readTimelineFile(file.string())) records.push_back(record);
  }
  return records;
}

std::string Errors::summary() const {
  if (millis.empty()) return "none";
  std::vector<int64_t> sorted = millis;
  std::sort(sorted.begin(), sorted.end());
  // With an even number of values the median is the upper of the middle two: 1, 2, 3, 9 gives 3.
  return "n=" + std::to_string(sorted.size()) + " min " + std::to_string(sorted.front()) +
         " median " + std::to_string(sorted[sorted.size() / 2]) + " max " +
         std::to_string(sorted.back()) + " ms";
}

// ---- files --------------------------------------------------------------

std::vector<unsigned char> toBytes(const std::vector<int16_t>& samples) {
  std::vector<unsigned char> bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t sample : samples) {
    // Going through unsigned gives the two's complement bits: -2 is 0xFFFE and is stored as FE FF.
    auto value = static_cast<uint16_t>(sample);
    bytes.push_back(static_cast<unsigned char>(value & 0xFF));
    bytes.push_back(static_cast<unsigned char>(value >> 8));
  }
  return bytes;
}

std::vector<unsigned char> readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

namespace {

void putLE(std::string& out, uint32_t value, int width) {
  // Lowest byte first: 44100 is 0xAC44, so a width of 4 gives 44 AC 00 00.
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A canonical 16-bit PCM WAV: its 44-byte header giving `dataSize` bytes of
// audio (0 for a live stream, whose RIFF size then counts the header alone),
// then `samples`.
std::string wav(const std::vector<int16_t>& samples, uint32_t rate, uint32_t channels,
                uint32_t dataSize) {
  std::string out = "RIFF";
  // The RIFF size leaves out its own tag and size field, so the header adds 44 - 8 = 36.
  putLE(out, dataSize + 36, 4);
  out += "WAVEfmt ";
  putLE(out, 16, 4);
  putLE(out, 1, 2);
  putLE(out, channels, 2);
  putLE(out, rate, 4);
  // Bytes per second: 44100 Hz mono at two bytes a sample gives 88200.
  putLE(out, rate * channels * 2, 4);
  putLE(out, channels * 2, 2);
  putLE(out, 16, 2);
  out += "data";
  putLE(out, dataSize, 4);
  std::vector<unsigned char> pcm = toBytes(samples);
  return out.append(pcm.begin(), pcm.end());
}

}  // namespace

void writeWav(const fs::path& file, const std::vector<int16_t>& samples, int rate, int channels) {
  // `samples` holds the values of all channels interleaved, so the byte count is twice its size
  // whatever `channels` is.
  writeFile(file, wav(samples, static_cast<uint32_t>(rate), static_cast<uint32_t>(channels),
                      static_cast<uint32_t>(samples.size() * 2)));
}

std::vector<int16_t> testSamples(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  // Both ends are included, so full-scale values occur as well. The same seed gives the same
  // samples again.
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<int16_t> samples(count);
  for (auto& sample : samples) sample = static_cast<int16_t>(value(generator));
  return samples;
}

// ---- processes ----------------------------------------------------------

namespace {

// In the child: the user first, since a change of user clears the
// parent-death signal.
bool becomeUser(const RunAs* runAs) {
  if (runAs == nullptr) return true;
  // The order matters: once the user id is given up, the process may no longer change its groups.
  return setgroups(0, nullptr) == 0 && setgid(runAs->gid) == 0 && setuid(runAs->uid) == 0;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& workDir,
            const std::vector<std::string>& extraEnv, const fs::path& outFile,
            const fs::path& errFile, ProcessOutputs outputs, const RunAs* runAs) {
  // GStreamer's messages are translated, so every program runs untranslated.
  // A variable `extraEnv` sets is taken out of the inherited ones, since
  // getenv(3) finds the first of two.
  std::vector<std::string> replaced = {"LC_ALL=", "LANGUAGE="};
  // "NAME=VALUE" is cut to "NAME=", so each entry needs its '='. Keeping the sign stops LANG from
  // also matching LANGUAGE.
  for (const std::string& entry : extraEnv)
    replaced.push_back(entry.substr(0, entry.find('=') + 1));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool kept = std::none_of(replaced.begin(), replaced.end(), [&entry](const std::string& name) {
      return entry.rfind(name, 0) == 0;
    });
    if (kept) env.push_back(entry);
  }
  env.push_back("LC_ALL=C");
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // These point into the strings of `args` and `env`, which must stay unchanged until exec. They
  // are built before the fork, so the child has little left to do but system calls.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::fflush(nullptr);
  // The child compares this with getppid() after arming its parent-death signal; a difference
  // means the parent had already died, when no signal would come.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The files are opened before the change of user, so they need only the rights of the test
    // itself.
    int in = open("/dev/null", O_RDONLY);
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A given descriptor takes the file's place, but the file has still been created, so out()
    // then reads as empty.
    if (outputs.out >= 0) out = outputs.out;
    if (outputs.err >= 0) err = outputs.err;
    if (!becomeUser(runAs)) _exit(126);
    // A test that dies without its destructors (killed on its time-out, a
    // crash) takes its programs with it: none is left running.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    if (in < 0 || out < 0 || err < 0 || chdir(workDir.c_str()) != 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // A name without a slash is looked up along PATH, which is how gst-launch-1.0 is found.
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec fails. 127 means the program could not be started, 126 that the
    // preparation before it failed.
    _exit(127);
  }
  return pid;
}

}  // namespace

Process::Process(const std::vector<std::string>& args, const fs::path& workDir,
                 const std::vector<std::string>& extraEnv, ProcessOutputs outputs,
                 const RunAs* runAs) {
  static int counter = 0;
  std::string stem = "brenlo-proc-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  outFile_ = fs::temp_directory_path() / (stem + ".out");
  errFile_ = fs::temp_directory_path() / (stem + ".err");
  pid_ = spawn(args, workDir, extraEnv, outFile_, errFile_, outputs, runAs);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() {
  // The child is stopped before its output files are removed, so a Process never outlives its
  // object.
  stop();
  std::error_code ignored;
  fs::remove(outFile_, ignored);
  fs::remove(errFile_, ignored);
}

std::string Process::out() const {
  return readText(outFile_);
}
std::string Process::err() const {
  return readText(errFile_);
}

bool Process::reap(bool block) {
  // A child can be waited for only once, so its status is kept and later calls answer from it.
  if (exited_) return true;
  int raw = 0;
  pid_t done = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  // waitpid gives 0 while the child still runs, and -1 on an error; neither counts as an exit.
  if (done != pid_) return false;
  exited_ = true;
  // Signals are stored as negative numbers: exit code 3 gives 3, death by SIGKILL gives -9.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  return true;
}

bool Process::running() {
  return !reap(false);
}

bool Process::waitFor(const fs::path& file, const std::string& text,
                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readText(file).find(text) != std::string::npos) return true;
    // The file is read once more after the exit, since the text may have been written between the
    // last read and the end.
    if (!running()) return readText(file).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Process::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(outFile_, text, timeout);
}

bool Process::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(errFile_, text, timeout);
}

bool Process::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(false)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look after the deadline, so that even a timeout of 0 notices a child that has already
  // ended.
  return reap(false);
}

void Process::stop() {
  // A pid of 0 or below would make kill() address a whole group of processes.
  if (pid_ <= 0 || reap(false)) return;
  kill(pid_, SIGTERM);
  // SIGTERM leaves the program five seconds to finish its work; after SIGKILL the blocking reap
  // collects it, so no zombie stays behind and a status is set.
  if (waitExit(std::chrono::seconds(5))) return;
  kill(pid_, SIGKILL);
  reap(true);
}

size_t tails(const Process& process) {
  return occurrences(process.out(), kTailLine);
}

size_t completedSegments(const Process& process) {
  size_t succeeded = occurrences(process.err(), "encoding: succeeded\n");
  size_t tailCount = tails(process);
  // Successes include the tail's encode, so 4 successes and 1 tail give 3. The two outputs are
  // read one after the other, so the tail may be seen before its success; the test keeps the
  // unsigned difference from wrapping.
  return succeeded > tailCount ? succeeded - tailCount : 0;
}

::testing::AssertionResult waitForSegments(Process& process, size_t count,
                                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && completedSegments(process) < count) {
    // A program that has ended will complete no more segments, so waiting on is pointless; the
    // count after the loop still takes in its last output.
    if (!process.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (completedSegments(process) >= count) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << completedSegments(process) << " of " << count << " segments";
  if (process.exited()) failure << "; the process ended with status " << process.status();
  return failure << "\n" << process.out() << process.err();
}

namespace {

bool holdsATail(const fs::path& dir, size_t segmentSamples) {
  for (const fs::path& file : segmentFiles(dir)) {
    if (decodeFlac(file).totalSamples < segmentSamples) return true;
  }
  return false;
}

}  // namespace

::testing::AssertionResult waitForTail(Process& process, const fs::path& dir, size_t segmentSamples,
                                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto written = [&] {
    // The cheap text checks come first, so files are decoded only once a tail is announced and
    // there are as many state lines as files.
    return tails(process) > 0 &&
           occurrences(process.err(), "   state: ") == segmentFiles(dir).size() &&
           holdsATail(dir, segmentSamples);
  };
  while (std::chrono::steady_clock::now() < deadline && !written()) {
    if (!process.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asked again, since the program may have written its tail just before it ended.
  if (written()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no tail written\n" << process.out() << process.err();
}

RunResult run(const std::vector<std::string>& args, const fs::path& workDir,
              std::chrono::milliseconds timeout) {
  Process process(args, workDir);
  RunResult result;
  // Tells whether the program ended by itself in time. One that had to be stopped has false here
  // but still gets a status below.
  result.exited = process.waitExit(timeout);
  // Nothing may be read before this, or the output of a program still running could be cut short.
  process.stop();
  result.status = process.status();
  result.out = process.out();
  result.err = process.err();
  return result;
}

std::string brenloBinary() {
  return BRENLO_BINARY;
}

std::string fileUri(const fs::path& file) {
  // The path has to be absolute for this call, which also escapes what a URI cannot hold: a blank
  // becomes %20. On failure it returns null, and the result is empty.
  gchar* uri = g_filename_to_uri(fs::absolute(file).c_str(), /*hostname=*/nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

bool runTool(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
             const std::vector<std::string>& extraEnv) {
  // Declared before the process, so it is destroyed after it: the folder is removed only once the
  // program in it has stopped.
  TempDir scratch;
  Process process(args, scratch.path(), extraEnv);
  if (!process.waitExit(timeout)) return false;
  return process.status() == 0;
}

bool gstLaunch(const std::string& description, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> args = {"gst-launch-1.0", "-q"};
  std::istringstream words(description);
  // Words are split at blanks with no shell and no quoting, so a path or property value in
  // `description` must not contain a blank.
  for (std::string word; words >> word;) args.push_back(word);
  return runTool(args, std::chrono::seconds(60), extraEnv);
}

std::vector<std::string> recorderDecoderRanks() {
  // A setting already in the environment is inherited by the children, so none is added that would
  // replace it.
  if (std::getenv("GST_PLUGIN_FEATURE_RANK") != nullptr) return {};
  gst_init(nullptr, nullptr);
  GstPluginFeature* leaner = gst_registry_lookup_feature(gst_registry_get(), "mpg123audiodec");
  GstPluginFeature* costlier = gst_registry_lookup_feature(gst_registry_get(), "avdec_mp3");
  std::vector<std::string> setting;
  // An equal rank does not settle the choice either, so it is raised as well: ranks 100 and 128
  // give the setting 129. With one decoder missing there is nothing to decide.
  if (leaner != nullptr && costlier != nullptr &&
      gst_plugin_feature_get_rank(leaner) <= gst_plugin_feature_get_rank(costlier)) {
    setting.push_back("GST_PLUGIN_FEATURE_RANK=mpg123audiodec:" +
                      std::to_string(gst_plugin_feature_get_rank(costlier) + 1));
  }
  // Each successful lookup returns a reference of its own, which has to be given back.
  if (leaner != nullptr) gst_object_unref(leaner);
  if (costlier != nullptr) gst_object_unref(costlier);
  return setting;
}

std::vector<int16_t> gstDecode(const std::string& head, const std::vector<std::string>& env) {
  TempDir scratch;
  fs::path raw = scratch.path() / "decoded.raw";
  if (!gstLaunch(head + " ! audioconvert ! audio/x-raw,format=S16LE,channels=1,rate=44100" +
                     " ! filesink location=" + raw.string(),
                 env)) {
    return {};
  }
  std::vector<unsigned char> bytes = readFile(raw);
  // Two bytes make a sample; an odd byte at the end is dropped.
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The reverse of toBytes, low byte first: FE FF gives -2.
    samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

std::vector<int16_t> referenceDecode(const std::string& uri) {
  return gstDecode("uridecodebin uri=" + uri, recorderDecoderRanks());
}

std::string liveWav(const std::vector<int16_t>& samples, uint32_t rate) {
  // The data size of 0 marks the stream as live, though the samples follow the header all the
  // same.
  return wav(samples, rate, 1, 0);
}

std::string pinkNoiseMp3(const fs::path& file, int buffers) {
  // The length is counted in buffers, 1024 samples each by default: 100 buffers make 102400
  // samples, about 2.3 s.
  if (!gstLaunch("audiotestsrc wave=pink-noise num-buffers=" + std::to_string(buffers) +
                 " ! audio/x-raw,rate=44100,channels=1 ! lamemp3enc ! filesink location=" +
                 file.string())) {
    return "";
  }
  return readText(file);
}

}  // namespace testsupport
