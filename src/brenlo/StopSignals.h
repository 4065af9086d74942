// SIGTERM and SIGINT (systemctl stop, Ctrl-C) end the process only once the
// segment being written, if any, and then the audio received since the last
// segment are published; a second signal while it waits ends it at once. The signals are blocked in
// every thread and taken by one thread of their own with sigwait, so that a stop is acted on even
// while the main thread is held inside GStreamer (a FIFO that nobody writes),
// and nothing runs inside a signal handler. The process then ends killed by
// the signal that stopped it, as it would without this.
#ifndef BRENLO_STOP_SIGNALS_H
#define BRENLO_STOP_SIGNALS_H

#include <functional>

#include "WriteGate.h"

// Blocks the stop signals in the calling thread and in every thread it makes
// later; called first in main, before any thread exists.
void blockStopSignals();

// Starts the thread that waits for a stop, which runs `stop` (the recorder's
// last writes) with the signals let through again, then ends the process.
// What `stop` uses must outlive the process.
void handleStopSignals(std::function<void()> stop);

// For any way of ending the process: nothing more enters the segment buffer,
// and a segment being written is finished first, which is said on standard
// output unless `said` tells that it was said already.
void finishSegmentBeingWritten(WriteGate& gate, bool said = false);
// The line that says so.
void sayFinishingTheSegment();

#endif
