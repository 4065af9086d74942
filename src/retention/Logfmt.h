// The key=value lines of the holds and the retention state files: a value
// with a blank, a quote, a backslash, '=' or a control character is quoted,
// with \" \\ \n \t and \xHH escapes, as the timeline quotes its titles; so
// is one that is not UTF-8, with its bytes beyond ASCII as \xHH.
#ifndef BRENLO_RETENTION_LOGFMT_H
#define BRENLO_RETENTION_LOGFMT_H

#include <map>
#include <optional>
#include <string>

// `key=value`, the value quoted when it needs to be.
std::string logfmtPair(const std::string& key, const std::string& value);

// The pairs of one line (without its line end); none when it is not a
// sequence of key=value pairs. A key given twice keeps its last value.
std::optional<std::map<std::string, std::string>> parseLogfmt(const std::string& line);

#endif
