#include "RequestLimits.h"

#include <sys/socket.h>

#include <cstring>
#include <string>

#include "Html.h"

namespace {

constexpr const char* kWatchKey = "brenlo-web-watch";

// One request's watch: its time-out source and whether it counts as open.
struct Watch {
  SoupServerMessage* msg = nullptr;  // borrowed: the watch lives as the message's data
  unsigned timeoutMillis = 0;
  guint timer = 0;
  bool counted = false;

  ~Watch() {
    if (timer != 0) g_source_remove(timer);
  }
  void rearm();
};

gboolean timed_out_callback(gpointer data) {
  Watch* watch = static_cast<Watch*>(data);
  watch->timer = 0;
  // Shutting the socket makes libsoup's pending read or write fail, which
  // ends the message (and any excerpt behind it) on the main loop. With no
  // linger its close resets the connection at once: a client that reads
  // nothing would never take the FIN queued behind the unsent bytes.
  if (GSocket* socket = soup_server_message_get_socket(watch->msg)) {
    linger reset{1, 0};
    setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void Watch::rearm() {
  if (timer != 0) g_source_remove(timer);
  timer = g_timeout_add(timeoutMillis, timed_out_callback, this);
}

void deleteWatch(gpointer data) {
  delete static_cast<Watch*>(data);
}

Watch* watchOf(SoupServerMessage* msg) {
  return static_cast<Watch*>(g_object_get_data(G_OBJECT(msg), kWatchKey));
}

void refuse(SoupServerMessage* msg, unsigned status, const char* message) {
  std::string page = errorPage(status, message);
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, page.data(),
                                   page.size());
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                               "close");
}

bool hasBody(SoupMessageHeaders* headers) {
  switch (soup_message_headers_get_encoding(headers)) {
    case SOUP_ENCODING_NONE:
      return false;
    case SOUP_ENCODING_CONTENT_LENGTH:
      return soup_message_headers_get_content_length(headers) != 0;
    default:
      return true;
  }
}

size_t headerBytes(SoupMessageHeaders* headers) {
  size_t bytes = 0;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    bytes += strlen(name) + strlen(value) + 4;
  }
  return bytes;
}

}  // namespace

void RequestLimits::attach(SoupServer* server) {
  g_signal_connect(server, "request-started", G_CALLBACK(request_started_callback), this);
}

void RequestLimits::progressed(SoupServerMessage* msg) {
  if (Watch* watch = watchOf(msg)) watch->rearm();
}

void RequestLimits::request_started_callback(SoupServer*, SoupServerMessage* msg, gpointer self) {
  auto* limits = static_cast<RequestLimits*>(self);
  Watch* watch = new Watch;
  watch->msg = msg;
  watch->timeoutMillis = limits->timeoutMillis_;
  g_object_set_data_full(G_OBJECT(msg), kWatchKey, watch, deleteWatch);
  watch->rearm();
  g_signal_connect(msg, "got-headers", G_CALLBACK(got_headers_callback), self);
  g_signal_connect(msg, "wrote-headers", G_CALLBACK(progress_callback), nullptr);
  g_signal_connect(msg, "wrote-body-data", G_CALLBACK(progress_callback), nullptr);
  g_signal_connect(msg, "finished", G_CALLBACK(finished_callback), self);
}

// Setting a status here makes libsoup answer without reading a body and
// without calling a handler.
void RequestLimits::got_headers_callback(SoupServerMessage* msg, gpointer self) {
  auto* limits = static_cast<RequestLimits*>(self);
  Watch* watch = watchOf(msg);
  if (watch) watch->rearm();
  if (watch && !watch->counted) {
    watch->counted = true;
    ++limits->open_;
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  const char* method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  size_t uriBytes =
      strlen(g_uri_get_path(uri)) + (g_uri_get_query(uri) ? strlen(g_uri_get_query(uri)) : 0);
  if (limits->open_ > limits->maxOpen_) {
    refuse(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "Too many open requests; try again shortly.");
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Retry-After", "5");
  } else if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
    refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "Only GET and HEAD are served.");
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                 "GET, HEAD");
  } else if (hasBody(headers)) {
    refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "A request has no body here.");
  } else if (uriBytes > kMaxUriBytes) {
    refuse(msg, SOUP_STATUS_REQUEST_URI_TOO_LONG, "The address is too long.");
  } else if (headerBytes(headers) > kMaxHeaderBytes) {
    refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "The request's headers are too long.");
  }
}

void RequestLimits::progress_callback(SoupServerMessage* msg, gpointer) {
  progressed(msg);
}

void RequestLimits::finished_callback(SoupServerMessage* msg, gpointer self) {
  auto* limits = static_cast<RequestLimits*>(self);
  Watch* watch = watchOf(msg);
  if (watch && watch->counted) {
    watch->counted = false;
    --limits->open_;
  }
  // The watch's time-out ends with the request; the message (a keep-alive
  // connection's next request gets a new one) frees the watch itself.
  if (watch && watch->timer != 0) {
    g_source_remove(watch->timer);
    watch->timer = 0;
  }
}
