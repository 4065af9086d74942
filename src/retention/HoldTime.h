// A hold's FROM and TO as the command line gives them, read as
// brenlo-excerpt reads a span (src/common/AirTime.h): ISO 8601 with an
// offset or Z, local time in $TZ's zone (refused where a clock change makes
// it missing or twofold), @UNIX; TO may also be +SECONDS after FROM.
#ifndef BRENLO_RETENTION_HOLD_TIME_H
#define BRENLO_RETENTION_HOLD_TIME_H

#include <cstdint>
#include <optional>
#include <string>

// Milliseconds since the Unix epoch, or none with `error` saying why.
std::optional<int64_t> parseHoldTime(const std::string& text, std::string& error);
std::optional<int64_t> parseHoldEnd(const std::string& text, int64_t fromMillis,
                                    std::string& error);

#endif
