// brenlo-web's command line: where it listens, the archive it serves, who
// may read it, and the bounds on what a client can ask of it.
#ifndef BRENLO_WEB_OPTIONS_H
#define BRENLO_WEB_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

struct WebOptions {
  std::string listenHost = "127.0.0.1";
  unsigned listenPort = 8090;  // 0: a free port, said on the "listening on" line
  std::string root = "/var/lib/brenlo";
  std::string authFile;  // empty: no authentication of its own
  double maxExcerptSeconds = 6 * 3600.0;
  unsigned maxExcerpts = 8;    // excerpts streamed at once; more get 503
  double timeoutSeconds = 30;  // a request read, or a response not taken, for this long is cut
  unsigned maxConnections = 64;
};

// The options in `args` (without the program name); none, with `error` set,
// for a usage error. `--help` gives none with `error` empty.
std::optional<WebOptions> parseWebOptions(const std::vector<std::string>& args, std::string& error);

// "6h", "90m", "45s", "1h30m" or plain seconds "3600"; none for anything
// else or for 0.
std::optional<double> parseDuration(const std::string& text);

extern const char* const kWebUsage;

#endif
