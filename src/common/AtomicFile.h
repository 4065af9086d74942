// A file replaced as a whole: written under a temporary name in the same
// folder, synced, then renamed over the old one and the folder synced, so
// that a reader (node exporter's textfile collector) sees the old contents
// or the new, never a part, through a crash or a power cut too.
#ifndef BRENLO_ATOMIC_FILE_H
#define BRENLO_ATOMIC_FILE_H

#include <string>

// Returns "" when `file` now holds `text`, else what failed (the temporary
// file is then removed). The file's mode is 0666 less the umask.
std::string writeFileAtomically(const std::string& file, const std::string& text);

// Makes the names in `folder` durable; false, with errno set, when it fails.
bool syncFolder(const std::string& folder);

#endif
