/*
 * Fills in a libsoup message for pages and errors through respond() and for redirects apart from
 * it, both paths calling securityHeaders() so that no response made here goes without those
 * headers.
 */
#include "Responses.h"

#include "Html.h"

void securityHeaders(SoupServerMessage* msg) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(
      headers, "Content-Security-Policy",
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
      "media-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Referrer-Policy", "same-origin");
}

void respond(SoupServerMessage* msg, unsigned status, const char* contentType,
             const std::string& body) {
  securityHeaders(msg);
  soup_server_message_set_status(msg, status, nullptr);
  // Copied because body may be a temporary, as the error page is, and libsoup sends it after this
  // returns.
  soup_server_message_set_response(msg, contentType, SOUP_MEMORY_COPY, body.data(), body.size());
}

void respondHtml(SoupServerMessage* msg, const std::string& page) {
  // no-cache lets a browser keep the page but makes it ask again before reusing it.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-cache");
  respond(msg, SOUP_STATUS_OK, "text/html; charset=utf-8", page);
}

void respondError(SoupServerMessage* msg, unsigned status, const std::string& message) {
  respond(msg, status, "text/html; charset=utf-8", errorPage(status, message));
}

void respondRedirect(SoupServerMessage* msg, const std::string& location) {
  securityHeaders(msg);
  // See Other has the client fetch location with GET.
  soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, location.c_str());
}
