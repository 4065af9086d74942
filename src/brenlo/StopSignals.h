// SIGTERM and SIGINT (systemctl stop, Ctrl-C) end the process only once the
// segment being written, if any, is published; a second signal while it
// waits ends it at once. The signals are blocked in every thread and taken
// by one thread of their own with sigwait, so that a stop is acted on even
// while the main thread is held inside GStreamer (a FIFO that nobody writes),
// and nothing runs inside a signal handler. The process then ends killed by
// the signal that stopped it, as it would without this.
#ifndef BRENLO_STOP_SIGNALS_H
#define BRENLO_STOP_SIGNALS_H

#include "WriteGate.h"

// Blocks the stop signals in the calling thread and in every thread it makes
// later; called first in main, before any thread exists.
void blockStopSignals();

// Starts the thread that waits for a stop. `gate` must outlive the process.
void handleStopSignals(WriteGate& gate);

// For any way of ending the process: nothing more is written, and a segment
// being written is finished first, which is said on standard output.
void finishSegmentBeingWritten(WriteGate& gate);

#endif
