/*
 * Passes chunks from one thread to another through a bounded queue, with one mutex over the queue,
 * both flags and the error text. push blocks while the queue is full, and pop, which never waits,
 * makes room and wakes it. The stream ends either by close, after which the queued chunks can
 * still be taken, or by cancel, which drops them.
 */
#include "ChunkPipe.h"

bool ChunkPipe::push(std::string chunk) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested again after each wake-up, and it includes cancelled_ so that a push
  // waiting on a full queue ends when the reader gives up.
  space_.wait(lock, [this] { return cancelled_ || chunks_.size() < maxChunks_; });
  if (cancelled_) return false;
  chunks_.push_back(std::move(chunk));
  return true;
}

void ChunkPipe::close(const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  error_ = error;
}

std::optional<std::string> ChunkPipe::pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (chunks_.empty()) return std::nullopt;
  std::string chunk = std::move(chunks_.front());
  chunks_.pop_front();
  space_.notify_all();
  return chunk;
}

// Closing alone is not enough: chunks pushed before close still have to be popped. Both are read
// under one lock, so the answer fits a single moment.
bool ChunkPipe::drained() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_ && chunks_.empty();
}

std::string ChunkPipe::error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

// The flag is set and the queue cleared under one lock, so no later push can add a chunk.
void ChunkPipe::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  chunks_.clear();
  space_.notify_all();
}

bool ChunkPipe::cancelled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}
