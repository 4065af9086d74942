// Figures as brenlo-status prints them for people: durations ("3 min") and
// sizes ("52.1 GiB"). Names are escaped with brenlo's own escapeText.
#ifndef BRENLO_STATUS_READABLE_H
#define BRENLO_STATUS_READABLE_H

#include <cstdint>
#include <string>

// "N s" below 2 minutes, "N min" below 2 hours, "N h" below 2 days, else
// "N days"; rounded down.
std::string readableDuration(double seconds);
// Bytes in B, KiB, MiB, GiB or TiB, one decimal above B.
std::string readableBytes(uint64_t bytes);

#endif
