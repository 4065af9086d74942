// Tells a network connection that has stopped delivering audio from one that
// is only between bursts. A plain stream (Icecast, HTTP) delivers audio all
// the time once it flows, so a few seconds without any mean a stall. An
// adaptive stream (HLS) delivers a fragment at a time, ahead of real time,
// so it has stalled only when, beyond that, it has also fallen behind real
// time by as much. A connection that brings no audio at all in its first
// seconds (a server that sends nothing, or its headers a byte a second) has
// stalled too.
#ifndef BRENLO_STALL_WATCH_H
#define BRENLO_STALL_WATCH_H

#include <cstdint>

#include "ConnectionProgress.h"

constexpr int64_t kStallMicros = 3 * 1000 * 1000;
constexpr int64_t kFirstAudioMicros = 10 * 1000 * 1000;

// How long `progress` has gone without audio at `now` that it should have
// brought, in µs; 0 when it is not stalled.
int64_t stalledFor(const ConnectionProgress& progress, bool adaptive, int64_t now);

#endif
