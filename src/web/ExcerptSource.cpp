/*
 * Plans an excerpt up front and leaves its bytes for later. planExcerptBytes opens the archive,
 * plans the span and stores in the plan a function that shares ownership of a Source. Running that
 * function calls produceWav, which copies a byte range in blocks, or produceFlac, which encodes
 * the whole excerpt into the sink.
 */
#include "ExcerptSource.h"

#include <memory>

#include "AirTime.h"
#include "Excerpt.h"

namespace {

constexpr size_t kReadBytes = 64 * 1024;

// What the worker owns: the folder's descriptor, which the engine's path
// names, and the engine's own objects, made on the main loop.
struct Source {
  // Must stay open as long as path is used, because path refers to this descriptor. Being declared
  // first, it is also destroyed last, after wav.
  Fd folder;
  std::string path;
  ExcerptPlan plan;
  std::unique_ptr<WavExcerpt> wav;
};

std::string produceWav(Source& source, ByteSpan span, const ChunkSink& sink) {
  std::string buffer(kReadBytes, '\0');
  // An end of 0 stands for the whole rest of the file.
  uint64_t end = span.end != 0 ? span.end : source.wav->size();
  for (uint64_t at = span.begin; at < end;) {
    // The last block is cut to fit: 150000 bytes go out as 65536, 65536 and 18928. A shorter read
    // is fine, as the position moves on by what was really read.
    size_t want = size_t(std::min<uint64_t>(kReadBytes, end - at));
    size_t got = source.wav->read(at, reinterpret_cast<unsigned char*>(&buffer[0]), want);
    // Without this return, a read that yields nothing would leave the position unchanged and the
    // loop would never end.
    if (got == 0) return "the WAV excerpt ended early at byte " + std::to_string(at);
    if (!sink(buffer.data(), got)) return "the client went away";
    at += got;
  }
  return "";
}

std::string produceFlac(Source& source, const ChunkSink& sink) {
  ExcerptReader reader(source.path, source.plan);
  ExcerptOutput output = encodeExcerptFlac(
      reader, [&sink](const unsigned char* bytes, size_t count, std::string& error) {
        if (sink(reinterpret_cast<const char*>(bytes), count)) return true;
        error = "the client went away";
        return false;
      });
  return output.error;
}

}  // namespace

AudioPlan planExcerptBytes(Fd folder, const SpanRequest& span, std::string& error) {
  // Shared because std::function needs a copyable capture, and Source holds a unique_ptr and
  // cannot be copied.
  auto source = std::make_shared<Source>();
  source->path = descriptorPath(folder.get());
  source->folder = std::move(folder);
  Archive archive(source->path);
  AudioPlan plan;
  if (!archive.error().empty()) {
    error = "the station's folder cannot be read";
    return plan;
  }
  source->plan = planExcerpt(archive, span.fromMillis, span.toMillis, /*fill=*/true);
  // Checked before a format is chosen, so a span without audio sets error and leaves produce
  // empty, whichever format was asked for.
  if (source->plan.audioSamples == 0) {
    error = "the archive holds no audio from " + formatAirTime(span.fromMillis, span.zone) +
            " to " + formatAirTime(span.toMillis, span.zone);
    return plan;
  }
  if (span.wav) {
    source->wav = std::make_unique<WavExcerpt>(source->path, source->plan);
    if (!source->wav->error().empty()) {
      error = source->wav->error();
      return plan;
    }
    plan.length = source->wav->size();
    plan.produce = [source](ByteSpan bytes, const ChunkSink& sink) {
      return produceWav(*source, bytes, sink);
    };
  } else {
    // The byte range is ignored: length stays unset for FLAC, and the encoder runs from the start
    // each time.
    plan.produce = [source](ByteSpan, const ChunkSink& sink) { return produceFlac(*source, sink); };
  }
  return plan;
}
