// Console output in whole lines: each line, with its line end, leaves the
// process in one write, and lines of different threads never interleave.
// Where a stream is the systemd journal ($JOURNAL_STREAM names its device and
// inode, see sd-daemon(3)), error lines start with "<3>" and warnings with
// "<4>", so that the journal records their priority; elsewhere (a terminal,
// a pipe, a file) every line is printed as it is.
#ifndef BRENLO_CONSOLE_H
#define BRENLO_CONSOLE_H

#include <string>

namespace console {

enum class Priority { info, warning, error };

// `line` and a line end on standard output.
void out(const std::string& line, Priority priority = Priority::info);
// `line` and a line end on standard error.
void err(const std::string& line, Priority priority = Priority::error);

// The prefix a line of `priority` takes on descriptor `fd`: empty unless
// `fd` is the journal stream that $JOURNAL_STREAM names.
std::string journalPrefix(int fd, Priority priority);

}  // namespace console

#endif
