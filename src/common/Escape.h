// Text from outside (a server's reason phrase, a URI, a path, an element's
// name, a tag) made safe for one console line: control characters, the
// backslash and bytes that are not UTF-8 are written as escapes, so that the
// text can neither end the line nor move the cursor or command the terminal.
#ifndef BRENLO_ESCAPE_H
#define BRENLO_ESCAPE_H

#include <string>

// `text` with TAB, LF and CR as \t, \n and \r, every other control
// character (C0, DEL, and C1 such as U+009B) as \xHH of each of its bytes,
// the backslash as \\, and each byte of an invalid UTF-8 sequence as \xHH.
// Printable UTF-8 passes unchanged.
std::string escapeText(const std::string& text);

// Whether `text` is valid UTF-8 throughout (C1 controls included).
bool isUtf8(const std::string& text);

#endif
