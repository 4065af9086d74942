// Recognises a resource served again from its start: a file without a
// length, which a server closes at its end and sends whole once more to the
// next connection. Each connection's first bytes, as the server sent them,
// are compared with those of the previous connection when that one brought
// audio and the server ended it. A live stream never begins twice with the same bytes, since the
// burst a server sends a new listener moves with time. (A mount whose source
// stalls sends the same burst to each new listener, but a connection given
// up as stalled is never a reference.) Bytes that match are held back until
// they stop matching, and then pass in order; a complete match drops the
// connection whole. Playlists are left alone: a live one fetched twice
// within one of its fragments is the same text.
#ifndef BRENLO_REPEATED_BYTES_H
#define BRENLO_REPEATED_BYTES_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class RepeatedBytes {
 public:
  // Enough to pass any container's header well into the audio.
  static constexpr size_t kHeadBytes = 64 * 1024;
  // A shorter answer (a server's note that a station is off the air) is no
  // resource to record once.
  static constexpr size_t kLeastBytes = 4096;

  enum class Action {
    pass,           // the block goes on as it is
    passHeldFirst,  // `held` goes on first, then the block: the match broke
    drop,           // held back while it matches
    repeatedWhole,  // the connection is the last one served again: drop it all
  };
  struct Outcome {
    Action action = Action::pass;
    std::string held;
  };

  // A new connection; `endedWhole` tells whether the last one brought audio
  // and was ended by the server, so that it is a reference.
  void nextConnection(bool endedWhole);
  // The connection's next block, as the source produced it.
  Outcome take(const uint8_t* data, size_t size);
  // Whether every later block of this connection passes as it is and its
  // first bytes are all kept: its blocks need not be taken any more.
  bool settled();

  // Whether a connection's first bytes are a playlist or a manifest.
  static bool isPlaylist(const uint8_t* data, size_t size);

 private:
  enum class State { first, matching, passing, repeated };

  Outcome match(const uint8_t* data, size_t size);

  std::mutex mutex_;  // the source's thread feeds, the main loop rotates
  State state_ = State::first;
  std::string head_;      // this connection's first bytes
  std::string expected_;  // the previous connection's, when the server ended it
  size_t matched_ = 0;
  std::string held_;
};

#endif
