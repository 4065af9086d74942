// Bounds on what a client can hold of the server: every request is watched
// from its first byte to its last byte written, and a connection that makes
// no progress (reads no headers, takes no body) for the time-out is shut
// down, so a client that stalls never holds a worker or a connection for
// ever. Only GET and HEAD without a body are taken, with a bounded URI, and
// at most a bounded number of requests are open at once.
#ifndef BRENLO_WEB_REQUEST_LIMITS_H
#define BRENLO_WEB_REQUEST_LIMITS_H

#include <libsoup/soup.h>

#include <cstddef>

constexpr size_t kMaxUriBytes = 4096;
constexpr size_t kMaxHeaderBytes = 16384;

class RequestLimits {
 public:
  RequestLimits(double timeoutSeconds, unsigned maxOpen)
      : timeoutMillis_(unsigned(timeoutSeconds * 1000)), maxOpen_(maxOpen) {}
  // Watches every request `server` starts from now on.
  void attach(SoupServer* server);
  unsigned open() const { return open_; }

  // The request made progress (a chunk written): its time-out starts over.
  static void progressed(SoupServerMessage* msg);

 private:
  static void request_started_callback(SoupServer* server, SoupServerMessage* msg, gpointer self);
  static void got_headers_callback(SoupServerMessage* msg, gpointer self);
  static void progress_callback(SoupServerMessage* msg, gpointer);
  static void finished_callback(SoupServerMessage* msg, gpointer self);

  unsigned timeoutMillis_;
  unsigned maxOpen_;
  unsigned open_ = 0;
};

#endif
