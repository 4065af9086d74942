#include "Escape.h"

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

// The code point of the valid UTF-8 sequence of `length` bytes at `at`, or
// -1: truncated, overlong, a surrogate or beyond U+10FFFF.
long decodeSequence(const std::string& text, size_t at, size_t length) {
  static const unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  static const long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (at + length > text.size()) return -1;
  long code = static_cast<unsigned char>(text[at]) & kLeadMask[length];
  for (size_t i = 1; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(text[at + i]);
    if ((byte & 0xC0) != 0x80) return -1;
    code = (code << 6) | (byte & 0x3F);
  }
  if (code < kSmallest[length] || code > 0x10FFFF) return -1;
  if (code >= 0xD800 && code <= 0xDFFF) return -1;
  return code;
}

// The length a sequence with this lead byte takes; 0 for a byte that leads
// none (a continuation byte, or F8 to FF, whose low bits the 4-byte mask
// would drop, so that F9 80 80 80 would pass for U+40000).
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  return lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
}

// The length of the valid UTF-8 sequence at `at`, of a character that is not
// a C1 control; 0 when there is none.
size_t printableSequence(const std::string& text, size_t at) {
  size_t length = sequenceLength(static_cast<unsigned char>(text[at]));
  if (length < 2) return 0;
  long code = decodeSequence(text, at, length);
  if (code < 0 || (code >= 0x80 && code <= 0x9F)) return 0;
  return length;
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

bool isUtf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    size_t length = sequenceLength(static_cast<unsigned char>(text[at]));
    if (length == 0 || (length > 1 && decodeSequence(text, at, length) < 0)) return false;
    at += length;
  }
  return true;
}
