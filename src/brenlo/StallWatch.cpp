#include "StallWatch.h"

#include <algorithm>

#include "PcmFormat.h"

namespace {

// Audio received minus the time it took to receive it, from the first block
// on; positive while the stream is ahead of real time.
int64_t aheadOfRealTime(const ConnectionProgress& progress, int64_t now) {
  int64_t received = pcmBytesToMicros(progress.bytesHanded.load());
  return received - (now - progress.firstAudioAt.load());
}

}  // namespace

int64_t stalledFor(const ConnectionProgress& progress, bool adaptive, int64_t now,
                   int64_t awakeSince) {
  if (progress.handoffRunning.load()) return 0;  // a long encode holds the audio back
  if (!progress.broughtAudio()) {
    int64_t waited = now - std::max(progress.connectedAt.load(), awakeSince);
    return waited >= kFirstAudioMicros ? waited : 0;
  }
  int64_t idle = now - std::max(progress.lastAudioAt.load(), awakeSince);
  if (idle < kStallMicros) return 0;
  if (adaptive && -aheadOfRealTime(progress, now) < kStallMicros) return 0;
  return idle;
}
