#include "WriteGate.h"

bool WriteGate::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  busy_ = true;
  return true;
}

void WriteGate::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
  }
  idle_.notify_all();
}

bool WriteGate::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

bool WriteGate::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  return busy_;
}

void WriteGate::waitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return !busy_; });
}
