// Asks the network why an HTTP source failed when GStreamer does not say:
// with libsoup 3 the HTTP source keeps the reason (connection refused, name
// not resolved, certificate not trusted) to its debug log and reports only
// "Internal data stream error.". The probe connects to the URI's host and
// port itself, with TLS for https, and hands back what failed.
#ifndef BRENLO_CONNECTION_PROBE_H
#define BRENLO_CONNECTION_PROBE_H

#include <functional>
#include <string>

// Called on the main loop: "HOST:PORT: REASON" when the connection failed,
// empty when it was made.
using ProbeDone = std::function<void(const std::string& failure)>;

// Starts the probe of an http or https `uri` on the main loop; false, and
// `done` is never called, for any other URI.
bool probeConnection(const std::string& uri, ProbeDone done);

#endif
