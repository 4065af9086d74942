// Tells a network connection that has stopped delivering audio from one that
// is only between bursts. A plain stream (Icecast, HTTP) delivers audio all
// the time once it flows, so a few seconds without any mean a stall. An
// adaptive stream (HLS) delivers a fragment at a time, ahead of real time,
// so it has stalled only when, beyond that, it has also fallen behind real
// time by as much. A connection that brings no audio at all in its first
// seconds (a server that sends nothing, or its headers a byte a second) has
// stalled too. Only the time this process ran counts: a freeze of its own
// (SIGSTOP, a suspended machine) is no stall of the source's, whose audio
// waited in the socket meanwhile.
#ifndef BRENLO_STALL_WATCH_H
#define BRENLO_STALL_WATCH_H

#include <cstdint>

#include "ConnectionProgress.h"

constexpr int64_t kStallMicros = 3 * 1000 * 1000;
constexpr int64_t kFirstAudioMicros = 10 * 1000 * 1000;

// The watch polls about once a second; a poll that comes much later than
// that means the process did not run in between. Idle time then counts from
// the poll that noticed the freeze.
class AwakeClock {
 public:
  static constexpr int64_t kFrozenMicros = 2500 * 1000;

  // Since when the watch has run without such a break, at the poll `now`.
  int64_t since(int64_t now) {
    if (lastPoll_ != 0 && now - lastPoll_ > kFrozenMicros) since_ = now;
    lastPoll_ = now;
    return since_;
  }

 private:
  int64_t lastPoll_ = 0;
  int64_t since_ = 0;
};

// How long `progress` has gone without audio at `now` that it should have
// brought, in µs, counting from `awakeSince` at the earliest; 0 when it is
// not stalled.
int64_t stalledFor(const ConnectionProgress& progress, bool adaptive, int64_t now,
                   int64_t awakeSince = 0);

#endif
