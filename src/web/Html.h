// The pages' common frame: escaping of every outside string, the head with
// the style sheet and script served by brenlo-web itself (nothing is
// fetched from elsewhere), and short error pages.
#ifndef BRENLO_WEB_HTML_H
#define BRENLO_WEB_HTML_H

#include <string>
#include <string_view>

// `text` escaped for HTML text and attribute values (g_markup_escape_text).
// Bytes that are not UTF-8 are shown as U+FFFD first.
std::string html(std::string_view text);

// A page's start up to and including <body>, with its title.
std::string pageStart(const std::string& title);
std::string pageEnd();

// A short page that says what was wrong with a request.
std::string errorPage(unsigned status, const std::string& message);

// Where the style sheet and the script are served; names starting with "."
// can never be stations.
constexpr const char* kStylePath = "/.brenlo/web.css";
constexpr const char* kScriptPath = "/.brenlo/web.js";
extern const char* const kStyleSheet;
extern const char* const kScript;

#endif
