// Plain TCP on 127.0.0.1 for the tests: a port to give a server, and an
// HTTP GET with a time bound, for the servers the tests start.
#ifndef BRENLO_LOOPBACK_H
#define BRENLO_LOOPBACK_H

#include <netinet/in.h>

#include <chrono>
#include <string>

namespace testsupport {

// A port the kernel just handed out on 127.0.0.1. Another process may take it
// before the server binds it, so a server started on it is checked to be
// the test's own, and started again on another one when it is not.
// 127.0.0.1 at `port`.
sockaddr_in loopbackAddress(int port);

int freeLoopbackPort();

// The whole answer (status line, headers, body) to a GET of `path` from
// 127.0.0.1:`port`, read until the server closes or `timeout` passes; empty
// when nothing answers. With `statusLineOnly` it stops after the status line.
std::string loopbackHttpGet(int port, const std::string& path, std::chrono::milliseconds timeout,
                            bool statusLineOnly = false);

}  // namespace testsupport

#endif
