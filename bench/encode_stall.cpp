// How long one compressBuffer of a full segment holds the thread that hands
// blocks over (the encode runs inside addToBuffer, on the streaming thread).
//
//   encode_stall [benchmark flags] MONO_WAV
//
// MONO_WAV: 16-bit mono 44100 Hz PCM (bench/make-input's music-3600s-mono.wav).
// Each iteration fills a segment from the next stretch of that music, wrapping
// at its end, and encodes it; the FLAC file is written in a fresh temporary
// folder and deleted, untimed, after each iteration. The recorder's console
// lines go to a log in that folder; they are counted at the end.
//
// Benchmarks, each for 60, 600 and 3600 s segments:
//   Compress  StreamRecorderTestPeer::compress: the copy of the segment into
//             the recorder's buffer, then compressBuffer
//   Copy      a memcpy of the same size (the part of Compress that is not
//             compressBuffer)
//   Clear     a memset of the segment buffer, which addToBuffer runs after
//             every compressBuffer, on the same thread
//   Proposed  Compress with another way of handing the samples to libFLAC
//             (FLAC__stream_encoder_process on 4608-sample blocks instead of
//             FLAC__stream_encoder_process_interleaved on 576-sample ones);
//             before the benchmarks run, its file is checked to be byte for
//             byte the one compressBuffer writes from the same segment
//
// Compress and Proposed also report worst_ms, the slowest single iteration.
#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "StreamRecorderTestPeer.h"

namespace {

namespace fs = std::filesystem;

constexpr double kSampleRate = 44100.0;

std::vector<unsigned char> gMusic;  // the WAV's PCM bytes
fs::path gLogFile;                  // where the recorder's console lines go

uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Reads the PCM of a RIFF WAV file that is 16-bit mono at 44100 Hz.
std::vector<unsigned char> readMonoWav(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::vector<unsigned char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) != 0 ||
      std::memcmp(all.data() + 8, "WAVE", 4) != 0) {
    throw std::runtime_error(file.string() + " is not a WAV file");
  }
  bool formatOk = false;
  size_t pos = 12;
  while (pos + 8 <= all.size()) {
    const unsigned char* chunk = all.data() + pos;
    uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      formatOk = le16(chunk + 8) == 1 && le16(chunk + 10) == 1 && le32(chunk + 12) == 44100 &&
                 le16(chunk + 22) == 16;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!formatOk) throw std::runtime_error(file.string() + " is not 16-bit mono 44100 Hz PCM");
      size_t length = std::min<size_t>(size, all.size() - pos - 8) & ~size_t{1};
      return std::vector<unsigned char>(chunk + 8, chunk + 8 + length);
    }
    pos += 8 + size + (size & 1);
  }
  throw std::runtime_error(file.string() + " has no data chunk");
}

// Sends standard output and error to the log file for its scope.
class Quiet {
 public:
  Quiet() {
    std::cout.flush();
    std::fflush(nullptr);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    int fd = open(gLogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  ~Quiet() {
    std::cout.flush();
    std::fflush(nullptr);
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int savedOut_;
  int savedErr_;
};

// Copies `bytes.size()` bytes of music starting at `offset`, wrapping at its end.
void fillFromMusic(std::vector<unsigned char>& bytes, size_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    offset %= gMusic.size();
    size_t take = std::min(bytes.size() - done, gMusic.size() - offset);
    std::memcpy(bytes.data() + done, gMusic.data() + offset, take);
    done += take;
    offset += take;
  }
}

// Deletes the FLAC files in the working folder; returns how many and their bytes.
std::pair<int, uintmax_t> removeSegments() {
  int count = 0;
  uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(fs::current_path())) {
    if (entry.path().extension() != ".flac") continue;
    ++count;
    bytes += entry.file_size();
    fs::remove(entry.path());
  }
  return {count, bytes};
}

void setCounters(benchmark::State& state, uint32_t segmentBytes) {
  double audioSeconds = segmentBytes / 2 / kSampleRate;
  state.counters["audio_s"] = audioSeconds;
  // Seconds of audio per second of wall time.
  state.counters["x_realtime"] =
      benchmark::Counter(audioSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * segmentBytes);
}

// ---- the proposed way of handing a segment to libFLAC -------------------

constexpr uint32_t kProposedBlock = 4608;  // libFLAC's block size at level 5

// compressBuffer's encoder settings and metadata, with the segment handed
// over as one channel in blocks of kProposedBlock samples.
bool proposedCompress(const unsigned char* audio, uint32_t nBytes, const char* file) {
  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  if (encoder == nullptr) return false;
  FLAC__bool ok = true;
  ok &= FLAC__stream_encoder_set_verify(encoder, true);
  ok &= FLAC__stream_encoder_set_compression_level(encoder, 5);
  ok &= FLAC__stream_encoder_set_channels(encoder, 1);
  ok &= FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
  ok &= FLAC__stream_encoder_set_sample_rate(encoder, 44100);
  ok &= FLAC__stream_encoder_set_total_samples_estimate(encoder, nBytes / 2);
  FLAC__StreamMetadata* comments = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
  FLAC__StreamMetadata* padding = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING);
  for (auto [name, value] : {std::pair{"ARTIST", "artist"}, std::pair{"YEAR", "year"}}) {
    FLAC__StreamMetadata_VorbisComment_Entry entry;
    ok &= FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name, value);
    ok &= FLAC__metadata_object_vorbiscomment_append_comment(comments, entry, /*copy=*/false);
  }
  padding->length = 1234;
  FLAC__StreamMetadata* blocks[2] = {comments, padding};
  ok &= FLAC__stream_encoder_set_metadata(encoder, blocks, 2);
  ok &= FLAC__stream_encoder_init_file(encoder, file, nullptr, nullptr) ==
        FLAC__STREAM_ENCODER_INIT_STATUS_OK;

  std::vector<FLAC__int32> pcm(kProposedBlock);
  const FLAC__int32* channels[1] = {pcm.data()};
  const uint32_t samples = nBytes / 2;
  for (uint32_t done = 0; ok && done < samples;) {
    const uint32_t n = std::min(samples - done, kProposedBlock);
    const unsigned char* in = audio + 2 * static_cast<size_t>(done);
    for (uint32_t k = 0; k < n; ++k) {
      pcm[k] = static_cast<FLAC__int32>(static_cast<int8_t>(in[2 * k + 1])) * 256 +
               static_cast<FLAC__int32>(in[2 * k]);
    }
    ok = FLAC__stream_encoder_process(encoder, channels, n);
    done += n;
  }
  ok &= FLAC__stream_encoder_finish(encoder);
  FLAC__stream_encoder_delete(encoder);
  FLAC__metadata_object_delete(comments);
  FLAC__metadata_object_delete(padding);
  return ok;
}

std::vector<unsigned char> fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Encodes one 60 s segment both ways; true when the files are identical.
bool proposedMatchesRecorder() {
  StreamRecorderTestPeer::Recorder recorder;
  Quiet quiet;
  recorder = StreamRecorderTestPeer::sized(60);
  std::vector<unsigned char> bytes(StreamRecorderTestPeer::bufferSize(*recorder));
  fillFromMusic(bytes, bytes.size() * 7);
  removeSegments();
  StreamRecorderTestPeer::compress(*recorder, bytes);
  std::vector<unsigned char> fromRecorder;
  for (const auto& entry : fs::directory_iterator(fs::current_path())) {
    if (entry.path().extension() == ".flac") fromRecorder = fileBytes(entry.path());
  }
  removeSegments();
  bool ok = proposedCompress(bytes.data(), static_cast<uint32_t>(bytes.size()), "proposed.flac");
  std::vector<unsigned char> fromProposed = fileBytes("proposed.flac");
  removeSegments();
  return ok && !fromRecorder.empty() && fromRecorder == fromProposed;
}

// ---- benchmarks ----------------------------------------------------------

using Clock = std::chrono::steady_clock;

void runCompress(benchmark::State& state, bool proposed) {
  StreamRecorderTestPeer::Recorder recorder;
  {
    Quiet quiet;
    recorder = StreamRecorderTestPeer::sized(static_cast<int>(state.range(0)));
  }
  uint32_t size = StreamRecorderTestPeer::bufferSize(*recorder);
  std::vector<unsigned char> bytes(size);
  unsigned char* target = const_cast<unsigned char*>(StreamRecorderTestPeer::audioBuffer(*recorder));
  size_t offset = 0;
  uintmax_t flacBytes = 0;
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fillFromMusic(bytes, offset);
    offset += size;
    {
      Quiet quiet;
      state.ResumeTiming();
      auto start = Clock::now();
      if (proposed) {
        std::memcpy(target, bytes.data(), size);  // as the peer's compress does
        proposedCompress(target, size, "proposed.flac");
      } else {
        StreamRecorderTestPeer::compress(*recorder, bytes);
      }
      worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      state.PauseTiming();
    }
    auto [files, fileBytes] = removeSegments();
    if (files != 1) {
      state.SkipWithError("compressBuffer did not write exactly one file");
      break;
    }
    flacBytes += fileBytes;
    state.ResumeTiming();
  }
  setCounters(state, size);
  state.counters["worst_ms"] = worst;
  if (state.iterations() > 0) {
    state.counters["flac_ratio"] = static_cast<double>(flacBytes) / state.iterations() / size;
  }
}

void BM_Compress(benchmark::State& state) { runCompress(state, false); }
void BM_Proposed(benchmark::State& state) { runCompress(state, true); }

void BM_Copy(benchmark::State& state) {
  StreamRecorderTestPeer::Recorder recorder;
  {
    Quiet quiet;
    recorder = StreamRecorderTestPeer::sized(static_cast<int>(state.range(0)));
  }
  uint32_t size = StreamRecorderTestPeer::bufferSize(*recorder);
  std::vector<unsigned char> bytes(size);
  fillFromMusic(bytes, 0);
  unsigned char* target = const_cast<unsigned char*>(StreamRecorderTestPeer::audioBuffer(*recorder));
  for (auto _ : state) {
    std::memcpy(target, bytes.data(), size);
    benchmark::ClobberMemory();
  }
  setCounters(state, size);
}

void BM_Clear(benchmark::State& state) {
  StreamRecorderTestPeer::Recorder recorder;
  {
    Quiet quiet;
    recorder = StreamRecorderTestPeer::sized(static_cast<int>(state.range(0)));
  }
  uint32_t size = StreamRecorderTestPeer::bufferSize(*recorder);
  unsigned char* target = const_cast<unsigned char*>(StreamRecorderTestPeer::audioBuffer(*recorder));
  for (auto _ : state) {
    std::memset(target, 0, size);
    benchmark::ClobberMemory();
  }
  setCounters(state, size);
}

double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void segmentArgs(benchmark::internal::Benchmark* b) {
  b->Arg(60)->Arg(600)->Arg(3600)->Unit(benchmark::kMillisecond)->UseRealTime();
  b->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);
}

BENCHMARK(BM_Compress)->Apply(segmentArgs);
BENCHMARK(BM_Copy)->Apply(segmentArgs);
BENCHMARK(BM_Clear)->Apply(segmentArgs);
BENCHMARK(BM_Proposed)->Apply(segmentArgs);

int countLines(const fs::path& file, const std::string& line) {
  std::ifstream in(file);
  int count = 0;
  for (std::string text; std::getline(in, text);) count += text == line;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::cerr << "usage: encode_stall [benchmark flags] MONO_WAV" << std::endl;
    return 2;
  }
  fs::path wav = fs::absolute(argv[1]);
  try {
    gMusic = readMonoWav(wav);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  }
  if (gMusic.empty()) {
    std::cerr << wav << " holds no audio" << std::endl;
    return 2;
  }

  std::string pattern = (fs::temp_directory_path() / "encode-stall-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  fs::path dir = pattern;
  fs::current_path(dir);
  gLogFile = dir / "console.log";

  std::cout << "music: " << wav.filename().string() << ", " << gMusic.size() / 2 << " samples"
            << std::endl;
  bool same = proposedMatchesRecorder();
  std::cout << "proposed encoder path writes the same file as compressBuffer: " << (same ? "yes" : "NO")
            << std::endl;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  int succeeded = countLines(gLogFile, "encoding: succeeded");
  int failed = countLines(gLogFile, "encoding: FAILED");
  std::cout << "encodes: " << succeeded << " succeeded, " << failed << " failed" << std::endl;
  fs::current_path(dir.parent_path());
  fs::remove_all(dir);
  return failed == 0 && same ? 0 : 1;
}
