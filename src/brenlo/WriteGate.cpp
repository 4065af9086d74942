/*
 * One mutex guards the three flags; enter() and waitUntilIdle() sleep on the same condition
 * variable, which leave() and close() signal.
 */
#include "WriteGate.h"

bool WriteGate::enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return !held_ || closed_; });
  if (closed_) return false;
  held_ = true;
  return true;
}

void WriteGate::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    writing_ = false;
  }
  // Wakes all: a single wake-up could go to an enter() while waitUntilIdle() sleeps on.
  idle_.notify_all();
}

bool WriteGate::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void WriteGate::beginWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  writing_ = true;
}

void WriteGate::endWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  writing_ = false;
}

bool WriteGate::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writing_;
}

bool WriteGate::close() {
  bool writing = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    writing = writing_;
  }
  idle_.notify_all();  // a thread waiting to enter gives up
  return writing;
}

// Lasting only after close(); otherwise another thread may enter as soon as this returns.
void WriteGate::waitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return !held_; });
}
