// How long to wait before connecting to a live stream again: 1 s after a
// connection that brought audio and for the next four tries, so that a source
// gone for a few seconds (a restarted encoder or server) is recorded again
// within about a second of its return; then 2 s, then every 3 s for as long
// as the tries bring none, so that a station back after any outage is linked
// within a few seconds of its return. A try costs the server one request.
#ifndef BRENLO_RETRY_DELAY_H
#define BRENLO_RETRY_DELAY_H

class RetryDelay {
 public:
  static constexpr unsigned kFirstSeconds = 1;
  static constexpr unsigned kQuickTries = 5;
  static constexpr unsigned kLongestSeconds = 3;

  // The wait in seconds before the next try; `audioFlowed` tells whether the
  // connection that just ended brought audio.
  unsigned next(bool audioFlowed) {
    if (audioFlowed) seconds_ = 0;
    if (seconds_ == 0) quickTriesLeft_ = kQuickTries;
    if (quickTriesLeft_ > 0) {
      --quickTriesLeft_;
      seconds_ = kFirstSeconds;
    } else {
      seconds_ = seconds_ * 2 < kLongestSeconds ? seconds_ * 2 : kLongestSeconds;
    }
    return seconds_;
  }

 private:
  unsigned seconds_ = 0;
  unsigned quickTriesLeft_ = 0;
};

#endif
