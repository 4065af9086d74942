// What /STATION/audio?from=...&to=...&format=flac|wav asks for, checked and
// planned on the main loop: the span (times read as brenlo-excerpt reads
// them, at most the longest excerpt allowed), the format, the file name that
// names the station and the span, and the length in bytes where it is known
// in advance (WAV). The bytes themselves are made later, on a worker.
#ifndef BRENLO_WEB_EXCERPT_REQUEST_H
#define BRENLO_WEB_EXCERPT_REQUEST_H

#include <glib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "StationRoot.h"

struct ByteSpan {
  uint64_t begin = 0;
  uint64_t end = 0;  // past the last byte; 0 with no known length: to the end
};

using ChunkSink = std::function<bool(const char* data, size_t size)>;

struct AudioPlan {
  unsigned status = 200;
  std::string error;  // set with a 4xx status when the request cannot be served
  std::string contentType;
  std::string fileName;
  std::optional<uint64_t> length;
  // Runs on a worker: writes the bytes of `span` (all of them for an
  // unknown length) to the sink, which returns false once the client has
  // gone. Returns "" or why it stopped.
  std::function<std::string(ByteSpan span, const ChunkSink& sink)> produce;
};

// The span a request asks for.
struct SpanRequest {
  int64_t fromMillis = 0;
  int64_t toMillis = 0;
  bool wav = false;
  std::string zone;  // "" for the server's
};

// from, to (or an hour when it is left out), format and zone from the
// query; none, with `error` saying which and why, when they do not read or
// the span is longer than `maxSeconds`.
std::optional<SpanRequest> readSpanRequest(GHashTable* query, double maxSeconds,
                                           std::string& error);

AudioPlan planAudio(Fd folder, const std::string& station, GHashTable* query,
                    double maxExcerptSeconds);

#endif
