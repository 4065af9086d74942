// Console output in whole lines: each line, with its line end, leaves the
// process in one write, and lines of different threads never interleave.
#ifndef BRENLO_CONSOLE_H
#define BRENLO_CONSOLE_H

#include <string>

namespace console {

// `line` and a line end on standard output.
void out(const std::string& line);
// `line` and a line end on standard error.
void err(const std::string& line);

}  // namespace console

#endif
