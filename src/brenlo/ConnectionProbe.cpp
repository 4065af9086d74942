/*
 * Makes one asynchronous GIO connection and reports how it ended. probeConnection checks the URI
 * and hands a heap-allocated Probe to GIO; probeFinished takes it back and calls its callback
 * once, with an empty text or the failure.
 */
#include "ConnectionProbe.h"

#include <gio/gio.h>

#include <memory>

namespace {

constexpr guint kProbeTimeoutSeconds = 15;

struct Probe {
  std::string target;  // "HOST:PORT"
  ProbeDone done;
};

void probeFinished(GObject* client, GAsyncResult* result, gpointer data) {
  // Takes ownership back from the raw pointer, so both ways out free the Probe, after its callback
  // has run.
  std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
  GError* error = nullptr;
  GSocketConnection* connection =
      g_socket_client_connect_finish(G_SOCKET_CLIENT(client), result, &error);
  // Drops the reference that probeConnection created and left for this callback.
  g_object_unref(client);
  if (connection != nullptr) {
    g_io_stream_close(G_IO_STREAM(connection), /*cancellable=*/nullptr, /*error=*/nullptr);
    g_object_unref(connection);
    probe->done("");
    return;
  }
  std::string failure = probe->target + ": " + error->message;
  g_error_free(error);
  probe->done(failure);
}

}  // namespace

bool probeConnection(const std::string& uri, ProbeDone done) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, /*error=*/nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool tls = g_ascii_strcasecmp(scheme, "https") == 0;
  if ((!tls && g_ascii_strcasecmp(scheme, "http") != 0) || host == nullptr || *host == '\0') {
    g_uri_unref(parsed);
    return false;
  }
  int port = g_uri_get_port(parsed);
  if (port < 0) port = tls ? 443 : 80;
  auto* probe = new Probe{std::string(host) + ":" + std::to_string(port), std::move(done)};
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_tls(client, tls);
  g_socket_client_set_timeout(client, kProbeTimeoutSeconds);
  // An address of host and port, not a "HOST:PORT" text, which an IPv6
  // address would not survive.
  GSocketConnectable* address = g_network_address_new(host, static_cast<guint16>(port));
  g_socket_client_connect_async(client, address, /*cancellable=*/nullptr, probeFinished, probe);
  g_object_unref(address);
  // Only now, since scheme and host point into the parsed URI.
  g_uri_unref(parsed);
  return true;
}
