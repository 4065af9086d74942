// brenlo-web [--listen ADDR:PORT] [--root DIR] [--auth-file FILE] ...: the
// archive of every station under the root in a browser: each station's
// state and coverage, a day as a strip of hours, play from any instant and
// download any span as FLAC or WAV. Read-only: it never changes the archive.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BasicAuth.h"
#include "Console.h"
#include "Escape.h"
#include "GlibHandles.h"
#include "StationRoot.h"
#include "WebOptions.h"
#include "WebServer.h"

namespace {

gboolean stop_callback(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  std::optional<WebOptions> options = parseWebOptions(args, error);
  if (!options) {
    if (error.empty()) {
      std::printf("%s\n", kWebUsage);
      return 0;
    }
    console::err("brenlo-web: " + escapeText(error));
    console::err(kWebUsage);
    return 2;
  }
  StationRoot root;
  if (!root.open(options->root, error)) {
    console::err("brenlo-web: " + escapeText(error));
    return 1;
  }
  BasicAuth auth;
  bool withAuth = !options->authFile.empty();
  if (withAuth && !auth.load(options->authFile, error)) {
    console::err("brenlo-web: " + escapeText(error));
    return 1;
  }
  WebServer server(*options, root, withAuth ? &auth : nullptr);
  std::string url;
  if (!server.listen(url, error)) {
    console::err("brenlo-web: " + escapeText(error));
    return 1;
  }
  console::out(
      "listening on " + url + " for the stations in " + escapeText(options->root) +
      (withAuth ? " (HTTP basic authentication, " + std::to_string(auth.users()) + " users)" : ""));
  MainLoop loop(g_main_loop_new(nullptr, FALSE));
  g_unix_signal_add(SIGTERM, stop_callback, loop.get());
  g_unix_signal_add(SIGINT, stop_callback, loop.get());
  g_main_loop_run(loop.get());
  console::out("stopping");
  return 0;
}
