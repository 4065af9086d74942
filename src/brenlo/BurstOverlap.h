// Records audio once across a reconnect: a server that sends a new listener
// a burst of its last seconds (Icecast: 64 KiB as Debian ships it) starts
// the next connection with bytes the last one already delivered. The last
// kTailBytes of the stream's audio bytes, as they went on to the decoder,
// are kept; a new connection's first bytes are looked for in them, and
// where they continue that tail to its very end, that much is dropped, so
// that the stream goes on exactly where it stopped. Bytes that may still
// turn out to be a repeat are held back and pass in order once they do not.
// The bytes compared carry no ICY metadata (they are taken behind
// icydemux), since that sits at other places in each connection. An Ogg
// stream's connection begins with its header pages, sent anew to each
// listener, and only then the burst: those pages always pass, and the bytes
// after them are compared. Playlists are left alone: HLS fragments carry
// sequence numbers of their own.
#ifndef BRENLO_BURST_OVERLAP_H
#define BRENLO_BURST_OVERLAP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BurstOverlap {
 public:
  // More than any burst a server is likely to be set to send.
  static constexpr size_t kTailBytes = 512 * 1024;
  // The first bytes of a connection that are looked for in the tail.
  static constexpr size_t kAnchorBytes = 512;
  // A connection that passed less (a playlist, a server's short answer)
  // brought no audio to repeat: the next one is not compared with it.
  static constexpr size_t kLeastBytes = 4096;
  // Ogg header pages longer than this are taken for no headers at all.
  static constexpr size_t kLongestOggHeaders = 256 * 1024;

  enum class Action {
    pass,     // the block goes on as it is
    replace,  // `bytes` go on instead of the block
    drop,     // nothing goes on (held back, or a repeat)
  };
  struct Outcome {
    Action action = Action::pass;
    std::string bytes;
  };

  // A new connection, while no streaming thread runs; `compare` says whether
  // its first bytes may repeat the tail (a live network stream, which may
  // be connected again: only then is its tail kept).
  void nextConnection(bool compare);
  // The connection's next block of audio bytes, on the streaming thread.
  Outcome take(const uint8_t* data, size_t size);

  // The last bytes passed, in order, at most kTailBytes: what a restarted
  // process's first connection is compared with, since its burst repeats
  // them too. While no streaming thread feeds it.
  std::string tailBytes() const;
  // Takes such bytes as the last connection's, before the first connection.
  void seed(const std::string& bytes);

  // Repeated bytes dropped at the start of this connection, and the bytes
  // passed on by all connections so far.
  uint64_t droppedBytes() const { return dropped_.load(); }
  uint64_t passedBytes() const { return passed_.load(); }

 private:
  enum class State { off, collecting, verifying, passing };

  Outcome decide();
  void keep(const uint8_t* data, size_t size);
  Outcome release(size_t overlap);

  std::unique_ptr<uint8_t[]> ring_;  // the last bytes passed, kTailBytes at most
  size_t ringEnd_ = 0;               // where the next byte goes
  size_t ringFill_ = 0;
  std::string tail_;  // the ring in order, for the connection being compared
  State state_ = State::off;
  bool first_ = true;               // before the connection's first block
  std::string held_;                // this connection's bytes held back
  size_t headers_ = 0;              // Ogg header pages at held_'s start, passed as they are
  std::vector<size_t> candidates_;  // places in tail_ that held_ may continue from
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> passed_{0};
  uint64_t passedAtConnect_ = 0;  // passed_ when this connection began
  bool tailComparable_ = false;   // the last connection that passed bytes passed enough
};

#endif
