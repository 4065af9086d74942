// brenlo-excerpt's command line, its output file written atomically, its
// report and its exit status.
#ifndef BRENLO_EXCERPT_COMMAND_H
#define BRENLO_EXCERPT_COMMAND_H

// Exit statuses.
constexpr int kExcerptWhole = 0;    // every sample of the span came from the archive
constexpr int kExcerptFailed = 1;   // nothing was written under OUT's name
constexpr int kExcerptHasGaps = 2;  // written; the span holds gaps (missing or damaged)

int runExcerptCommand(int argc, char** argv);

#endif
