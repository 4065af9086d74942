// A file replaced as a whole: written under a temporary name in the same
// folder, then renamed over the old one, so that a reader (node exporter's
// textfile collector) sees the old contents or the new, never a part.
#ifndef BRENLO_STATUS_ATOMIC_FILE_H
#define BRENLO_STATUS_ATOMIC_FILE_H

#include <string>

// Returns "" when `file` now holds `text`, else what failed (the temporary
// file is then removed). The file's mode is 0666 less the umask.
std::string writeFileAtomically(const std::string& file, const std::string& text);

#endif
