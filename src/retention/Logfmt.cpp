/*
 * Turns key=value lines into maps and single pairs into text. Writing picks the bare or the quoted
 * form of a value. Reading walks the line left to right with one index, which readQuoted shares
 * and moves past a quoted value. Anything malformed makes the whole line none, so a caller gets no
 * partial map.
 */
#include "Logfmt.h"

#include "Escape.h"

namespace {

bool needsQuotes(const std::string& value) {
  if (value.empty() || !isUtf8(value)) return true;
  // Taken as unsigned, so that UTF-8 bytes from 0x80 up do not count as below the blank where char
  // is signed.
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7F) return true;
  }
  return false;
}

// Text that is not UTF-8 has every byte beyond ASCII escaped, so that the
// file stays UTF-8 throughout.
std::string quoted(const std::string& value) {
  static const char kDigits[] = "0123456789abcdef";
  bool utf8 = isUtf8(value);
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < ' ' || c == 0x7F || (!utf8 && c >= 0x80)) {
      // Always two digits, as readQuoted needs: byte 0x1B becomes \x1b.
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// -1 for anything but a hex digit; capitals are read too, though quoted() writes small letters.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The quoted value starting after the opening quote at `at`; moves `at`
// past the closing quote.
std::optional<std::string> readQuoted(const std::string& line, size_t& at) {
  std::string value;
  while (at < line.size() && line[at] != '"') {
    char c = line[at++];
    if (c != '\\') {
      value += c;
      continue;
    }
    if (at >= line.size()) return std::nullopt;
    char e = line[at++];
    if (e == 'n') {
      value += '\n';
    } else if (e == 't') {
      value += '\t';
    } else if (e == '"' || e == '\\') {
      value += e;
    } else if (e == 'x' && at + 1 < line.size() && hexDigit(line[at]) >= 0 &&
               hexDigit(line[at + 1]) >= 0) {
      // Both digits were checked above, so neither is -1: \x1b gives 1 * 16 + 11 = 27.
      value += char(hexDigit(line[at]) * 16 + hexDigit(line[at + 1]));
      at += 2;
    } else {
      return std::nullopt;
    }
  }
  // The loop also ends at the end of the line, which means the closing quote is missing.
  if (at >= line.size()) return std::nullopt;
  ++at;
  return value;
}

}  // namespace

std::string logfmtPair(const std::string& key, const std::string& value) {
  return key + "=" + (needsQuotes(value) ? quoted(value) : value);
}

std::optional<std::map<std::string, std::string>> parseLogfmt(const std::string& line) {
  std::map<std::string, std::string> pairs;
  size_t at = 0;
  while (true) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) break;
    size_t equals = line.find('=', at);
    if (equals == std::string::npos || equals == at) return std::nullopt;
    std::string key = line.substr(at, equals - at);
    // A word without its own '=' ends up in the next key: "a b=1" gives the key "a b".
    if (key.find(' ') != std::string::npos) return std::nullopt;
    at = equals + 1;
    std::string value;
    if (at < line.size() && line[at] == '"') {
      ++at;
      std::optional<std::string> text = readQuoted(line, at);
      if (!text) return std::nullopt;
      value = *text;
    } else {
      // A bare value runs to the next blank, so a=b=c reads as a with the value "b=c".
      size_t end = line.find(' ', at);
      value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? line.size() : end;
    }
    pairs[key] = value;
  }
  // An empty or blank line is none too, not an empty map.
  if (pairs.empty()) return std::nullopt;
  return pairs;
}
