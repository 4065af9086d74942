// The bytes of an excerpt from the shared excerpt engine, made on a worker:
// WAV through WavExcerpt (its length known before the first byte, any byte
// range made on demand), FLAC through the engine's encoder writing to the
// response as it goes (no seek back, so its STREAMINFO MD5 stays unset, as
// when brenlo-excerpt writes FLAC to a pipe). The station's folder stays
// open, by descriptor, until the worker is done.
#ifndef BRENLO_WEB_EXCERPT_SOURCE_H
#define BRENLO_WEB_EXCERPT_SOURCE_H

#include <string>

#include "ExcerptRequest.h"
#include "StationRoot.h"

// The plan for `span` in the folder `folder`, with its length (WAV) and the
// worker's part; `error` is set when the span cannot be served (the folder
// does not read, or the archive holds no audio in it).
AudioPlan planExcerptBytes(Fd folder, const SpanRequest& span, std::string& error);

#endif
