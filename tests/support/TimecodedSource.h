// A live source whose every instant can be told: it plays an MP3 of seeded
// noise over a chirp, made at test time, to a mount of the tests' Icecast in
// real time, and knows when each of its samples was on air. A recording of
// it is located in the MP3's own decode (any stretch of 1/100 s occurs in it
// once), so the air time of every recorded sample is known to the sample.
//
// The time model is a station's: sample k of the decode is on air at
// onAir(k) = T0 + k / 44100 s, T0 being the real time of the first start(),
// and the frame that holds it is handed to the server as soon as all of its
// samples have been on air (an encoder without delay). While the source is
// stopped or paused its frames are not sent, and it goes on with the frame
// of the moment, as a station that was off the air. The MP3 plays in a
// loop, so a soak may run for longer than it.
//
// Also a TCP relay between the server and a listener, which a test closes to
// cut the listener's connection while the station plays on.
#ifndef BRENLO_TIMECODED_SOURCE_H
#define BRENLO_TIMECODED_SOURCE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IcecastServer.h"

namespace testsupport {

class TimecodedSource {
 public:
  static constexpr size_t kFrameSamples = 1152;

  // Makes `seconds` of audio in `dir` as a 44100 Hz mono 128 kbit/s CBR MP3
  // and its decode; ready() tells whether that worked.
  TimecodedSource(IcecastServer& server, const std::string& mount, const fs::path& dir,
                  int seconds);
  ~TimecodedSource();
  TimecodedSource(const TimecodedSource&) = delete;
  TimecodedSource& operator=(const TimecodedSource&) = delete;

  bool ready() const { return !reference_.empty() && !frames_.empty(); }
  // The MP3's decode, as brenlo's pipeline decodes the whole file.
  const std::vector<int16_t>& reference() const { return reference_; }
  size_t frames() const { return frames_.size(); }

  // Connects to the mount (a PUT) and plays from the frame due now; the
  // mount is live when it returns. Throws std::runtime_error when refused.
  void start();
  // Closes the source's connection: the mount goes away.
  void stop();
  // Sends nothing, the connection held open (a frozen encoder); resume()
  // goes on with the frame due then.
  void pause();
  void resume();
  // False once the server closed the connection (a restart) or stop().
  bool connected() const { return fd_ >= 0 && !broken_; }

  // Real time (µs since the epoch) at which sample `sample` of the
  // endless loop was on air.
  int64_t onAirMicros(uint64_t sample) const;
  // The loop's sample that was on air at real time `micros`.
  uint64_t sampleAt(int64_t micros) const;
  // The send log: each frame sent, by its number in the loop, and the real
  // time it went to the server.
  struct Sent {
    uint64_t frame;
    int64_t realMicros;
  };
  std::vector<Sent> sent() const;
  // The most any frame was sent after it was due, in µs.
  int64_t latestMicros() const { return latest_.load(); }

 private:
  bool encode(const fs::path& dir, int seconds);
  void play();
  void end();

  IcecastServer& server_;
  std::string mount_;
  std::vector<std::string> frames_;  // the MP3's frames
  std::vector<int16_t> reference_;
  int64_t startReal_ = -1;   // T0: real µs
  int64_t startSteady_ = 0;  // T0 on the steady clock, ns
  int fd_ = -1;
  std::atomic<bool> broken_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> latest_{0};
  mutable std::mutex logMutex_;
  std::vector<Sent> log_;
  std::thread sender_;
};

// Accepts connections on 127.0.0.1 and relays each, both ways, to a port of
// the same host. cut() closes every connection relayed so far; later ones
// are relayed again.
class TcpRelay {
 public:
  explicit TcpRelay(int targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  void cut();
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  struct Pair {
    int client;
    int server;
  };
  void run();

  int targetPort_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cutting_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace testsupport

#endif
