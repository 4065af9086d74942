// A source client for the tests' Icecast server that is not shout2send: it
// sends a stream by HTTP PUT with a Content-Type of the test's choosing, in
// real time, as stations' encoders do, so AAC and chained Ogg reach a mount.
#ifndef BRENLO_ICECAST_PUT_SOURCE_H
#define BRENLO_ICECAST_PUT_SOURCE_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "IcecastServer.h"

namespace testsupport {

// Bytes to send once `at` seconds have passed since the stream started.
struct TimedChunk {
  double at;
  std::string bytes;
};

// The ADTS frames of an AAC file, each due when the audio before it has
// played (1024 samples a frame at the rate in its header). Empty when the
// bytes are not whole ADTS frames.
std::vector<TimedChunk> adtsFrames(const std::string& bytes);

// The pages of an Ogg file, each due when the audio up to its granule
// position has played at `rate`. A chained file (logical streams one after
// another, each from granule 0) plays on across its links. Empty when the
// bytes are not whole Ogg pages.
std::vector<TimedChunk> oggPages(const std::string& bytes, int rate);

// Connects a source to `mount` by PUT with `contentType` and waits up to
// 10 s for the server's 200. Returns the socket, or -1 with what the server
// answered in `answer`.
int openPutSource(IcecastServer& server, const std::string& mount, const std::string& contentType,
                  std::string* answer);

// Sets the title the server sends the mount's listeners in ICY metadata, as
// an encoder does at a new track; true when the server took it.
bool setIcecastTitle(IcecastServer& server, const std::string& mount, const std::string& title);

class IcecastPutSource {
 public:
  // Connects, sends the PUT with `contentType` and waits for the server's
  // 200 (throws std::runtime_error when it does not come within 10 s), then
  // sends `chunks` on a thread of its own. The mount is live when this
  // returns.
  IcecastPutSource(IcecastServer& server, const std::string& mount, const std::string& contentType,
                   std::vector<TimedChunk> chunks);
  ~IcecastPutSource();
  IcecastPutSource(const IcecastPutSource&) = delete;
  IcecastPutSource& operator=(const IcecastPutSource&) = delete;

  // Sets the title the server sends the mount's listeners in ICY metadata,
  // as an encoder does at a new track; true when the server took it.
  bool setTitle(const std::string& title);

  // True once every chunk has been sent (or the server went away).
  bool finished() const { return finished_; }
  // Closes the connection, which ends the stream at the server.
  void stop();

 private:
  void send();

  IcecastServer& server_;
  std::string mount_;
  int fd_ = -1;
  std::vector<TimedChunk> chunks_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::thread sender_;
};

}  // namespace testsupport

#endif
