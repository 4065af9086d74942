/*
 * Compares the first blocks of a connection with the opening bytes kept from the one before, and
 * tells the caller to pass, hold back or drop each block. nextConnection() turns the kept bytes
 * into the reference, take() collects new ones and picks the state, and match() compares until the
 * bytes differ or the reference is used up. One mutex guards all of this state.
 */
#include "RepeatedBytes.h"

#include <algorithm>
#include <cstring>

namespace {

RepeatedBytes::Outcome outcome(RepeatedBytes::Action action) {
  RepeatedBytes::Outcome result;
  result.action = action;
  return result;
}

}  // namespace

void RepeatedBytes::nextConnection(bool endedWhole) {
  std::lock_guard<std::mutex> lock(mutex_);
  expected_.clear();
  // With no reference, expected_ stays empty and take() passes the whole connection.
  if (endedWhole && head_.size() >= kLeastBytes) expected_.swap(head_);
  head_.clear();
  held_.clear();
  matched_ = 0;
  state_ = State::first;
}

RepeatedBytes::Outcome RepeatedBytes::take(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Collected in every state, because these bytes may be the reference for the next connection.
  if (head_.size() < kHeadBytes) {
    head_.append(reinterpret_cast<const char*>(data), std::min(size, kHeadBytes - head_.size()));
  }
  if (state_ == State::first) {
    bool comparable = !expected_.empty() && !isPlaylist(data, size);
    state_ = comparable ? State::matching : State::passing;
  }
  switch (state_) {
    case State::matching:
      return match(data, size);
    case State::repeated:
      return outcome(Action::drop);
    default:
      return outcome(Action::pass);
  }
}

bool RepeatedBytes::settled() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Passing alone is not enough: head_ must be full too, or the next reference would be cut short.
  return state_ == State::passing && head_.size() >= kHeadBytes;
}

// Runs under the lock that take() holds, so it must not lock mutex_ itself.
RepeatedBytes::Outcome RepeatedBytes::match(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  // With 5000 bytes expected and blocks of 4096, the first block is held and the second is
  // compared over 904 bytes only, which completes the match.
  size_t n = std::min(size, expected_.size() - matched_);
  if (expected_.compare(matched_, n, bytes, n) != 0) {
    state_ = State::passing;
    Outcome released = outcome(held_.empty() ? Action::pass : Action::passHeldFirst);
    // The current block is not in held_; the caller still has it and sends it after these bytes.
    released.held.swap(held_);
    return released;
  }
  matched_ += n;
  if (matched_ < expected_.size()) {
    held_.append(bytes, n);
    return outcome(Action::drop);
  }
  // All the last connection brought, or its first 64 KiB: no live stream
  // repeats that much.
  held_.clear();
  state_ = State::repeated;
  return outcome(Action::repeatedWhole);
}

// HLS playlists begin with their tag; DASH manifests and other XML with '<'.
bool RepeatedBytes::isPlaylist(const uint8_t* data, size_t size) {
  static const char kHls[] = "#EXTM3U";
  return (size >= sizeof kHls - 1 && std::memcmp(data, kHls, sizeof kHls - 1) == 0) ||
         (size > 0 && data[0] == '<');
}
