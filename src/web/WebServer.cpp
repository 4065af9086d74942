/*
 * Answers a browser's requests for station pages and audio over HTTP. libsoup hands each request
 * to a static callback, which splits the raw path and passes the segments to route(). Fixed
 * addresses are answered there; the rest go to station(), which decodes and checks the segments
 * before it opens a folder. The constructor wires up the handler and optional password check, and
 * listen() must then succeed before requests can arrive.
 */
#include "WebServer.h"

#include <cstring>

#include "Html.h"
#include "Pages.h"
#include "Responses.h"

namespace {

// Keeps empty segments and returns at least one, so callers may read element 0 unchecked: "/"
// gives {""}, "/fm/" gives {"fm", ""} and "/fm/audio" gives {"fm", "audio"}.
std::vector<std::string> splitPath(const char* path) {
  std::vector<std::string> segments;
  const char* start = path[0] == '/' ? path + 1 : path;
  for (;;) {
    const char* slash = std::strchr(start, '/');
    segments.emplace_back(start, slash ? size_t(slash - start) : std::strlen(start));
    if (!slash) break;
    start = slash + 1;
  }
  return segments;
}

// Null means either no query at all or no such key. The text belongs to the query table, so it
// must not be kept beyond the request.
const char* queryValue(GHashTable* query, const char* key) {
  return query ? static_cast<const char*>(g_hash_table_lookup(query, key)) : nullptr;
}

}  // namespace

// The options are copied, but root and auth are only referred to and must outlive the server. A
// null auth leaves every path open.
WebServer::WebServer(const WebOptions& options, const StationRoot& root, BasicAuth* auth)
    : options_(options),
      root_(root),
      auth_(auth),
      limits_(options.timeoutSeconds, options.maxConnections),
      audio_(options.maxExcerpts, options.maxExcerptSeconds) {
  // raw-paths: the handler gets the path as sent, so that "%2F" or "%2e%2e"
  // are seen as what they are before any decoding.
  server_.reset(SOUP_SERVER(
      g_object_new(SOUP_TYPE_SERVER, "raw-paths", TRUE, "server-header", "brenlo-web", nullptr)));
  limits_.attach(server_.get());
  // libsoup keeps the bare `this`, so the object must not move or die while server_ can still call
  // back.
  soup_server_add_handler(server_.get(), "/", request_callback, this, nullptr);
  if (auth_) {
    authDomain_.reset(soup_auth_domain_basic_new("realm", "brenlo", nullptr));
    soup_auth_domain_add_path(authDomain_.get(), "/");
    // A health check needs no password: it says only whether the root reads.
    soup_auth_domain_remove_path(authDomain_.get(), "/healthz");
    soup_auth_domain_basic_set_auth_callback(authDomain_.get(), auth_callback, this, nullptr);
    soup_server_add_auth_domain(server_.get(), authDomain_.get());
  }
}

bool WebServer::listen(std::string& url, std::string& error) {
  // Parses numeric addresses only; a host name is not looked up and fails here.
  GObjectPtr<GSocketAddress> address(
      g_inet_socket_address_new_from_string(options_.listenHost.c_str(), options_.listenPort));
  if (!address) {
    error = "not an IP address: " + options_.listenHost;
    return false;
  }
  GError* raw = nullptr;
  if (!soup_server_listen(server_.get(), address.get(), SoupServerListenOptions(0), &raw)) {
    GErrorPtr failure(raw);
    error = "cannot listen on " + options_.listenHost + ":" + std::to_string(options_.listenPort) +
            ": " + failure->message;
    return false;
  }
  // Asked only after listening, when the real port is known. The caller owns both the list and its
  // URIs, hence the full free below.
  GSList* uris = soup_server_get_uris(server_.get());
  if (uris) {
    GText text(g_uri_to_string(static_cast<GUri*>(uris->data)));
    url = text.get();
  }
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return true;
}

// Registered only when auth_ is set, so it needs no null check. On FALSE libsoup refuses the
// request itself and route() never sees it.
gboolean WebServer::auth_callback(SoupAuthDomain*, SoupServerMessage*, const char* user,
                                  const char* password, gpointer self) {
  auto* server = static_cast<WebServer*>(self);
  return server->auth_->check(user, password);
}

void WebServer::request_callback(SoupServer*, SoupServerMessage* msg, const char* path,
                                 GHashTable* query, gpointer self) {
  static_cast<WebServer*>(self)->route(msg, splitPath(path), query);
}

void WebServer::route(SoupServerMessage* msg, const std::vector<std::string>& segments,
                      GHashTable* query) {
  const std::string& first = segments[0];
  if (segments.size() == 1 && first.empty()) {
    PageResult page = stationListPage(root_, queryValue(query, "zone"));
    if (page.status == SOUP_STATUS_OK)
      respondHtml(msg, page.body);
    else
      respondError(msg, page.status, page.body);
  } else if (segments.size() == 1 && first == "healthz") {
    bool ok = root_.readable();
    respond(msg, ok ? SOUP_STATUS_OK : SOUP_STATUS_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8",
            ok ? "ok\n" : "the root cannot be read\n");
  } else if (segments.size() == 2 && first == ".brenlo" && segments[1] == "web.css") {
    respond(msg, SOUP_STATUS_OK, "text/css; charset=utf-8", kStyleSheet);
  } else if (segments.size() == 2 && first == ".brenlo" && segments[1] == "web.js") {
    respond(msg, SOUP_STATUS_OK, "text/javascript; charset=utf-8", kScript);
  } else {
    station(msg, segments, query);
  }
}

void WebServer::station(SoupServerMessage* msg, const std::vector<std::string>& segments,
                        GHashTable* query) {
  // Every segment is decoded before one is used, so a bad escape anywhere gives 400, even in a
  // path too long to exist.
  std::vector<std::string> decoded;
  for (const std::string& segment : segments) {
    std::optional<std::string> part = decodePathSegment(segment);
    if (!part) {
      respondError(msg, SOUP_STATUS_BAD_REQUEST,
                   "The address holds an encoded \"/\", NUL or a bad escape.");
      return;
    }
    decoded.push_back(*part);
  }
  const std::string& name = decoded[0];
  if (!validStationName(name)) {
    respondError(msg, SOUP_STATUS_BAD_REQUEST, "Not a station name.");
    return;
  }
  // A trailing slash counts as a segment: "/fm/audio/" has three and gets 404, while "/fm/" has
  // two and passes.
  if (decoded.size() > 2) {
    respondError(msg, SOUP_STATUS_NOT_FOUND, "No such page.");
    return;
  }
  Fd folder = root_.openStation(name);
  if (!folder.valid()) {
    respondError(msg, SOUP_STATUS_NOT_FOUND, "No station " + name + " here.");
    return;
  }
  const char* zone = queryValue(query, "zone");
  const char* day = queryValue(query, "day");
  // The size test comes first because decoded[1] exists only with two segments. An empty "day="
  // counts as absent and leads to today.
  if ((decoded.size() == 1 || decoded[1].empty()) && day && day[0]) {
    respondRedirect(msg, dayPath(name, day, zone));
  } else if (decoded.size() == 1 || decoded[1].empty()) {
    respondRedirect(msg, todayPath(name, zone));
  } else if (decoded[1] == "audio") {
    // The folder handle is given away here and must not be used afterwards; dayPage() below only
    // borrows it.
    audio_.serve(msg, std::move(folder), name, query);
  } else {
    PageResult page = dayPage(folder.get(), name, decoded[1], zone, queryValue(query, "hour"));
    if (page.status == SOUP_STATUS_OK)
      respondHtml(msg, page.body);
    else
      respondError(msg, page.status, page.body);
  }
}
