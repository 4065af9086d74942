// A hold's FROM and TO as the command line gives them.
#ifndef BRENLO_RETENTION_HOLD_TIME_H
#define BRENLO_RETENTION_HOLD_TIME_H

#include <cstdint>
#include <optional>
#include <string>

// Milliseconds since the Unix epoch, or none with `error` saying why.
std::optional<int64_t> parseHoldTime(const std::string& text, std::string& error);

#endif
