// /STATION/audio: an excerpt streamed as it is made. The span is planned on
// the main loop (times parsed, segments found, errors answered at once);
// the bytes are made on a worker thread and handed to the main loop in
// bounded chunks, with the message paused while none is ready, so that a
// long excerpt never blocks a page and is never held whole in memory.
// WAV has a known length, so its byte ranges are served (206) and a
// browser's player can seek; FLAC is sent whole.
#ifndef BRENLO_WEB_AUDIO_STREAMS_H
#define BRENLO_WEB_AUDIO_STREAMS_H

#include <libsoup/soup.h>

#include <atomic>
#include <memory>
#include <string>

#include "ExcerptRequest.h"
#include "StationRoot.h"

class AudioStreams {
 public:
  AudioStreams(unsigned maxActive, double maxExcerptSeconds)
      : maxActive_(maxActive), maxExcerptSeconds_(maxExcerptSeconds) {}
  void serve(SoupServerMessage* msg, Fd folder, const std::string& station, GHashTable* query);
  unsigned active() const { return active_->load(); }

 private:
  unsigned maxActive_;
  double maxExcerptSeconds_;
  std::shared_ptr<std::atomic<unsigned>> active_ = std::make_shared<std::atomic<unsigned>>(0);
};

#endif
