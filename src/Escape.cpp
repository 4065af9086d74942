#include "Escape.h"

#include <glib.h>

namespace {

void appendHex(std::string& out, unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// One ASCII byte: printable ones as they are.
void appendAscii(std::string& out, char byte) {
  switch (byte) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  unsigned char code = static_cast<unsigned char>(byte);
  if (code < 0x20 || code == 0x7F) {
    appendHex(out, code);
  } else {
    out += byte;
  }
}

// The length of the valid UTF-8 sequence at `at`, of a character that is not
// a C1 control; 0 when there is none.
size_t printableSequence(const std::string& text, size_t at) {
  gunichar c = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
  if (c >= 0x80 && c <= 0x9F) return 0;
  return static_cast<size_t>(g_utf8_skip[static_cast<unsigned char>(text[at])]);
}

}  // namespace

std::string escapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      appendAscii(out, text[at++]);
      continue;
    }
    size_t length = printableSequence(text, at);
    if (length == 0) {
      appendHex(out, static_cast<unsigned char>(text[at++]));
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}
