#include "StopSignals.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include "Console.h"

namespace {

struct StopSignal {
  int number;
  WriteGate* gate;
};

StopSignal stopSignals[] = {{SIGTERM, nullptr}, {SIGINT, nullptr}};

// Runs on the main loop. The default actions go back first, so that a second
// signal during the wait ends the process at once.
gboolean stopAfterSegment(gpointer data) {
  const StopSignal* stop = static_cast<const StopSignal*>(data);
  for (const StopSignal& each : stopSignals) signal(each.number, SIG_DFL);
  finishSegmentBeingWritten(*stop->gate);
  raise(stop->number);        // delivered to this thread before raise returns
  _exit(128 + stop->number);  // only if the signal was blocked
}

}  // namespace

void finishSegmentBeingWritten(WriteGate& gate) {
  if (gate.close()) console::out("finishing the segment being written, then stopping");
  gate.waitUntilIdle();
}

void handleStopSignals(WriteGate& gate) {
  for (StopSignal& each : stopSignals) {
    each.gate = &gate;
    g_unix_signal_add(each.number, stopAfterSegment, &each);
  }
}
