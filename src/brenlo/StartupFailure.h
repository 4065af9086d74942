// Ends the process before it records anything, with one line on standard
// error and exit status 1.
#ifndef BRENLO_STARTUP_FAILURE_H
#define BRENLO_STARTUP_FAILURE_H

#include <string>

[[noreturn]] void exitWithFailure(const std::string& message);

#endif
