#include "BurstOverlap.h"

#include <algorithm>
#include <cstring>

#include "RepeatedBytes.h"

void BurstOverlap::nextConnection(bool compare) {
  uint64_t passedByLast = passed_ - passedAtConnect_;
  if (passedByLast > 0) tailComparable_ = passedByLast >= kLeastBytes;
  passedAtConnect_ = passed_;
  held_.clear();
  candidates_.clear();
  tail_.clear();
  dropped_ = 0;
  first_ = true;
  if (!compare || !tailComparable_) {
    state_ = compare ? State::passing : State::off;
    return;
  }
  size_t start = (ringEnd_ + kTailBytes - ringFill_) % kTailBytes;
  size_t firstPart = std::min(ringFill_, kTailBytes - start);
  tail_.assign(reinterpret_cast<const char*>(ring_.get() + start), firstPart);
  tail_.append(reinterpret_cast<const char*>(ring_.get()), ringFill_ - firstPart);
  state_ = State::collecting;
}

BurstOverlap::Outcome BurstOverlap::take(const uint8_t* data, size_t size) {
  if (first_ && size > 0) {
    first_ = false;
    if (RepeatedBytes::isPlaylist(data, size)) state_ = State::off;
  }
  switch (state_) {
    case State::off:
      return {};
    case State::passing:
      keep(data, size);
      return {};
    case State::collecting:
      held_.append(reinterpret_cast<const char*>(data), size);
      if (held_.size() < kAnchorBytes) return {Action::drop, {}};
      for (size_t at = tail_.find(held_.data(), 0, kAnchorBytes); at != std::string::npos;
           at = tail_.find(held_.data(), at + 1, kAnchorBytes)) {
        candidates_.push_back(at);
      }
      state_ = State::verifying;
      return decide();
    case State::verifying:
      held_.append(reinterpret_cast<const char*>(data), size);
      return decide();
  }
  return {};
}

// The places are tried from the longest overlap down; one is taken once the
// held bytes reach the tail's end from it and no longer one is left.
BurstOverlap::Outcome BurstOverlap::decide() {
  auto breaks = [this](size_t at) {
    size_t n = std::min(held_.size(), tail_.size() - at);
    return tail_.compare(at, n, held_, 0, n) != 0;
  };
  candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(), breaks),
                    candidates_.end());
  if (candidates_.empty()) return release(0);
  size_t overlap = tail_.size() - candidates_.front();
  if (held_.size() < overlap) return {Action::drop, {}};
  dropped_ = overlap;
  return release(overlap);
}

BurstOverlap::Outcome BurstOverlap::release(size_t from) {
  Outcome out;
  out.bytes = held_.substr(from);
  held_.clear();
  candidates_.clear();
  tail_.clear();
  state_ = State::passing;
  keep(reinterpret_cast<const uint8_t*>(out.bytes.data()), out.bytes.size());
  out.action = out.bytes.empty() ? Action::drop : Action::replace;
  return out;
}

void BurstOverlap::keep(const uint8_t* data, size_t size) {
  passed_.fetch_add(size, std::memory_order_relaxed);
  // Allocated on first use and left unwritten until then: a file source,
  // which is never connected again, keeps none.
  if (!ring_) ring_.reset(new uint8_t[kTailBytes]);
  if (size >= kTailBytes) {
    data += size - kTailBytes;
    size = kTailBytes;
  }
  size_t firstPart = std::min(size, kTailBytes - ringEnd_);
  std::memcpy(ring_.get() + ringEnd_, data, firstPart);
  std::memcpy(ring_.get(), data + firstPart, size - firstPart);
  ringEnd_ = (ringEnd_ + size) % kTailBytes;
  ringFill_ = std::min(kTailBytes, ringFill_ + size);
}
