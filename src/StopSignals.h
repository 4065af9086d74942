// SIGTERM and SIGINT (systemctl stop, Ctrl-C) end the process only once the
// segment being written, if any, is published; a second signal while it
// waits ends it at once. The signals are taken on the default main context,
// so nothing runs inside a signal handler. The process then ends killed by
// the signal that stopped it, as it would without this.
#ifndef BRENLO_STOP_SIGNALS_H
#define BRENLO_STOP_SIGNALS_H

#include "WriteGate.h"

// `gate` must outlive the process's main loop.
void handleStopSignals(WriteGate& gate);

// For any way of ending the process: nothing more is written, and a segment
// being written is finished first, which is said on standard output.
void finishSegmentBeingWritten(WriteGate& gate);

#endif
