// The tests' archive made by web_archive_fixture (a CTest fixture), and what
// the tests read of it: where it is, the live recording's outage, and the
// excerpt engine's own cut of a span, to compare the server's with.
#ifndef BRENLO_WEB_ARCHIVE_H
#define BRENLO_WEB_ARCHIVE_H

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

// Copies the archive's stations (live, dst, fall) into `root`.
void copyArchive(const fs::path& root);

struct Outage {
  int64_t stoppedMillis = 0;    // the source was stopped
  int64_t restartedMillis = 0;  // and started again
};
Outage liveOutage();

// The day ("2026-12-31") in Europe/Berlin of `millis`, and the index of its
// real hour that holds it.
struct LocalPlace {
  std::string day;
  int hour = 0;
};
LocalPlace placeInBerlin(int64_t millis);

// The samples the excerpt engine cuts from `folder` for FROM and TO as the
// server reads them (in Europe/Berlin for a time without an offset).
std::vector<int16_t> engineExcerpt(const fs::path& folder, const std::string& from,
                                   const std::string& to);

// What brenlo-excerpt writes for FOLDER FROM TO into a file named `out`
// (its extension gives the format); empty when it writes nothing.
std::string programExcerpt(const fs::path& folder, const std::string& from, const std::string& to,
                           const fs::path& out);

}  // namespace testsupport

#endif
