// Whole responses made at once: a page, an error page, a redirect; each with
// the headers every response of brenlo-web carries.
#ifndef BRENLO_WEB_RESPONSES_H
#define BRENLO_WEB_RESPONSES_H

#include <libsoup/soup.h>

#include <string>

// The headers every response carries: no framing, no sniffing, no referrer
// leaving the site, and nothing loaded from elsewhere.
void securityHeaders(SoupServerMessage* msg);

void respond(SoupServerMessage* msg, unsigned status, const char* contentType,
             const std::string& body);
void respondHtml(SoupServerMessage* msg, const std::string& page);
void respondError(SoupServerMessage* msg, unsigned status, const std::string& message);
void respondRedirect(SoupServerMessage* msg, const std::string& location);

#endif
