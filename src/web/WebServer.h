// brenlo-web's HTTP server on libsoup 3: one handler for every path, which
// routes "/", "/healthz", "/STATION/DAY" and "/STATION/audio" from the raw
// (still percent-encoded) path, decoding each segment once itself. Runs on
// the thread-default main context; excerpts are made on worker threads.
#ifndef BRENLO_WEB_WEB_SERVER_H
#define BRENLO_WEB_WEB_SERVER_H

#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <vector>

#include "AudioStreams.h"
#include "BasicAuth.h"
#include "GlibHandles.h"
#include "RequestLimits.h"
#include "StationRoot.h"
#include "WebOptions.h"

class WebServer {
 public:
  WebServer(const WebOptions& options, const StationRoot& root, BasicAuth* auth);
  // Listens on the options' address; false with `error` set. `url` is the
  // address it took (with the port chosen when 0 was asked for).
  bool listen(std::string& url, std::string& error);

 private:
  static void request_callback(SoupServer* server, SoupServerMessage* msg, const char* path,
                               GHashTable* query, gpointer self);
  static gboolean auth_callback(SoupAuthDomain* domain, SoupServerMessage* msg, const char* user,
                                const char* password, gpointer self);
  void route(SoupServerMessage* msg, const std::vector<std::string>& segments, GHashTable* query);
  void station(SoupServerMessage* msg, const std::vector<std::string>& segments, GHashTable* query);

  WebOptions options_;
  const StationRoot& root_;
  BasicAuth* auth_;
  GObjectPtr<SoupServer> server_;
  GObjectPtr<SoupAuthDomain> authDomain_;
  RequestLimits limits_;
  AudioStreams audio_;
};

#endif
