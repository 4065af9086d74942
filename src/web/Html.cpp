/*
 * Builds pages as plain strings: errorPage wraps its message between pageStart and pageEnd, and
 * both titles and messages pass through html on the way in.
 */
#include "Html.h"

#include <glib.h>
#include <libsoup/soup.h>

#include "GlibHandles.h"

std::string html(std::string_view text) {
  // The length is passed because a string_view need not end in a zero byte. The repaired copy
  // does, so the escaping can use -1.
  GText valid(g_utf8_make_valid(text.data(), gssize(text.size())));
  GText escaped(g_markup_escape_text(valid.get(), -1));
  return escaped.get();
}

std::string pageStart(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" +
         html(title) + "</title>\n<link rel=\"stylesheet\" href=\"" + kStylePath +
         "\">\n<script src=\"" + kScriptPath + "\" defer></script>\n</head><body>\n";
}

std::string pageEnd() {
  return "</body></html>\n";
}

std::string errorPage(unsigned status, const std::string& message) {
  std::string title = std::to_string(status) + " " + soup_status_get_phrase(status);
  return pageStart(title) + "<main><h1>" + html(title) + "</h1><p>" + html(message) +
         "</p><p><a href=\"/\">All stations</a></p></main>" + pageEnd();
}
