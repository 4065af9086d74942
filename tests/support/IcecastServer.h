#ifndef BRENLO_ICECAST_SERVER_H
#define BRENLO_ICECAST_SERVER_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

// A real Icecast 2 server (/usr/bin/icecast2) on 127.0.0.1, on a free port of
// its own, configured from a fresh folder. Constructing it returns once the
// server answers HTTP; it is ended, by PID, with its scope. Throws
// std::runtime_error when it cannot be started.
class IcecastServer {
 public:
  IcecastServer();
  ~IcecastServer();
  IcecastServer(const IcecastServer&) = delete;
  IcecastServer& operator=(const IcecastServer&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:PORT/MOUNT for a mount such as "/live.mp3".
  std::string url(const std::string& mount) const;

  // Starts a source client: gst-launch-1.0 running `head` (elements that put
  // out parsed MP3 frames, words as gst-launch takes them) into shout2send on
  // `mount`, synchronised to the clock so it plays in real time. Returns once
  // the mount answers 200; throws when the source ends or the mount does not
  // answer within 20 s.
  std::unique_ptr<Process> startSource(const std::string& mount,
                                       const std::vector<std::string>& head);

  // The HTTP status a GET of `path` gets (0 when nothing answers within
  // `timeout`). The connection is closed right after the status line.
  int httpStatus(const std::string& path,
                 std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;
  // The whole answer (status line, headers, body) to a GET of `path`, read
  // until the server closes or `timeout` passes; empty when nothing answers.
  // With `statusLineOnly` it stops after the status line.
  std::string httpGet(const std::string& path,
                      std::chrono::milliseconds timeout = std::chrono::seconds(2),
                      bool statusLineOnly = false) const;

  // The password source clients log in with, as user "source".
  const std::string& sourcePassword() const { return sourcePassword_; }

  bool running();
  // Ends the server (SIGTERM, then SIGKILL) if it still runs.
  void stop();
  // Starts it again, on the same port, with no source; throws when it
  // cannot be started.
  void restart();
  // What the server printed: its error and access logs go to standard error.
  std::string log() const;

 private:
  bool launch();

  TempDir dir_;  // declared first, so removed after the server has ended
  int port_ = 0;
  std::string id_;  // the server's location, unique to this fixture
  std::string sourcePassword_;
  std::unique_ptr<Process> server_;
};

}  // namespace testsupport

#endif
