// Helpers for brenlo-web's tests: the server run as a process on a port of
// its own choosing on 127.0.0.1, HTTP exchanges over a plain socket with a
// time bound, and archives of station folders to serve.
#ifndef BRENLO_WEB_SUPPORT_H
#define BRENLO_WEB_SUPPORT_H

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StatusSupport.h"

namespace testsupport {

// brenlo-web on 127.0.0.1:0 over `root`; constructing it returns once it has
// printed its "listening on" line (throws when it does not within 20 s).
class WebServerProcess {
 public:
  WebServerProcess(const fs::path& root, const std::vector<std::string>& extraArgs = {},
                   const std::vector<std::string>& extraEnv = {"TZ=Europe/Berlin"});
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

struct HttpResponse {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const;
};

// Sends `request` (the raw bytes) to 127.0.0.1:`port`, reads the answer until
// the server closes, or until a Content-Length's worth of body came, or the
// time runs out.
HttpResponse httpExchange(int port, const std::string& request,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
// A GET of `target` ("/path?query") with `headers` ("Name: value" each).
HttpResponse httpGet(int port, const std::string& target,
                     const std::vector<std::string>& headers = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The brenlo-web and brenlo-excerpt programs under test.
std::string webBinary();

// Writes the bytes of a WAV file to decode it: the samples after its 44-byte
// header.
std::vector<int16_t> wavSamples(const std::string& bytes);

}  // namespace testsupport

#endif
