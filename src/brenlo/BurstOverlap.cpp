#include "BurstOverlap.h"

#include <algorithm>
#include <cstring>

#include "RepeatedBytes.h"

namespace {

constexpr size_t kOggPageHeader = 27;

uint64_t littleEndian64(const char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The length of the Ogg header pages `bytes` begins with: the pages from a
// first-of-stream page on that hold no audio (granule position 0, or -1 for
// a header packet that goes on in the next page). 0 when the bytes are no
// Ogg stream, or its headers run on past `longest`; std::string::npos while
// the bytes end before the first audio page.
size_t oggHeaderPages(const std::string& bytes, size_t longest) {
  size_t at = 0;
  for (;;) {
    if (at > longest) return 0;
    if (bytes.size() < at + kOggPageHeader) return std::string::npos;
    if (bytes.compare(at, 4, "OggS") != 0) return at == 0 ? 0 : at;
    if (at == 0 && (bytes[5] & 0x02) == 0) return 0;  // joined mid-stream: no headers
    uint64_t granule = littleEndian64(bytes.data() + at + 6);
    if (granule != 0 && granule != ~uint64_t(0)) return at;
    size_t segments = static_cast<unsigned char>(bytes[at + 26]);
    if (bytes.size() < at + kOggPageHeader + segments) return std::string::npos;
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) {
      body += static_cast<unsigned char>(bytes[at + kOggPageHeader + i]);
    }
    at += kOggPageHeader + segments + body;
  }
}

}  // namespace

void BurstOverlap::nextConnection(bool compare) {
  uint64_t passedByLast = passed_ - passedAtConnect_;
  if (passedByLast > 0) tailComparable_ = passedByLast >= kLeastBytes;
  passedAtConnect_ = passed_;
  held_.clear();
  headers_ = 0;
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
      headers_ = oggHeaderPages(held_, kLongestOggHeaders);
      if (headers_ == std::string::npos) return {Action::drop, {}};
      if (held_.size() < headers_ + kAnchorBytes) return {Action::drop, {}};
      for (size_t at = tail_.find(held_.data() + headers_, 0, kAnchorBytes);
           at != std::string::npos;
           at = tail_.find(held_.data() + headers_, at + 1, kAnchorBytes)) {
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
    size_t n = std::min(held_.size() - headers_, tail_.size() - at);
    return tail_.compare(at, n, held_, headers_, n) != 0;
  };
  candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(), breaks),
                    candidates_.end());
  if (candidates_.empty()) return release(0);
  size_t overlap = tail_.size() - candidates_.front();
  if (held_.size() - headers_ < overlap) return {Action::drop, {}};
  dropped_ = overlap;
  return release(overlap);
}

// The held bytes go on, less `overlap` bytes after the Ogg header pages.
BurstOverlap::Outcome BurstOverlap::release(size_t overlap) {
  Outcome out;
  out.bytes = held_.substr(0, headers_) + held_.substr(headers_ + overlap);
  held_.clear();
  headers_ = 0;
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

std::string BurstOverlap::tailBytes() const {
  if (!ring_) return "";
  size_t start = (ringEnd_ + kTailBytes - ringFill_) % kTailBytes;
  size_t firstPart = std::min(ringFill_, kTailBytes - start);
  std::string bytes(reinterpret_cast<const char*>(ring_.get() + start), firstPart);
  bytes.append(reinterpret_cast<const char*>(ring_.get()), ringFill_ - firstPart);
  return bytes;
}

void BurstOverlap::seed(const std::string& bytes) {
  keep(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
