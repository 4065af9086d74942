#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include "Console.h"

namespace {

// Enough for the console line, the wait and the encode of the tail (libFLAC
// keeps its buffers on the heap); small, so that the thread can be made
// under a tight memory limit too.
constexpr size_t kStackBytes = 1024 * 1024;

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The signals go back to their default action in this thread first, so that
// a second one during the wait ends the process at once.
[[noreturn]] void stopAfterSegment(int number, const std::function<void()>& stop) {
  sigset_t set = stopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  stop();
  raise(number);  // delivered to this thread before raise returns
  // As PID 1 of a container a signal a process sends itself is ignored.
  _exit(128 + number);
}

void* waitForStop(void* data) {
  sigset_t set = stopSignalSet();
  int number = 0;
  while (sigwait(&set, &number) != 0) {
  }
  stopAfterSegment(number, *static_cast<std::function<void()>*>(data));
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void sayFinishingTheSegment() {
  console::out("finishing the segment being written, then stopping");
}

void finishSegmentBeingWritten(WriteGate& gate, bool said) {
  if (gate.close() && !said) sayFinishingTheSegment();
  gate.waitUntilIdle();
}

// Without the thread a stop could never be taken: the signals are let
// through again and end the process at once, as they would by default.
void handleStopSignals(std::function<void()> stop) {
  // Kept for the process's life: the thread may take it at any time.
  auto* action = new std::function<void()>(std::move(stop));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, waitForStop, action);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete action;
    sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}
