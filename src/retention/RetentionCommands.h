// brenlo-retention's command line: the retention run over station folders,
// and the hold, release and holds commands.
#ifndef BRENLO_RETENTION_COMMANDS_H
#define BRENLO_RETENTION_COMMANDS_H

// Exit statuses.
enum RetentionExit { retentionOk = 0, retentionFailed = 1, retentionUsage = 2 };

int retentionMain(int argc, char** argv);

#endif
