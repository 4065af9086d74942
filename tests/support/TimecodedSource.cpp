// Plays a locatable MP3 to the tests' Icecast in real time, and relays TCP.
#include "TimecodedSource.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "IcecastPutSource.h"
#include "LocalHttpServer.h"
#include "Loopback.h"

namespace testsupport {

namespace {

constexpr int kRate = 44100;
// The 64-bit operand matters, since 1152 * 1000000000 would overflow an int. The division drops
// the fraction: 26122448 ns, under one nanosecond short of the exact frame.
constexpr int64_t kFrameNanos = int64_t{1152} * 1000000000 / kRate;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t realMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The MPEG-1 Layer III frames of `bytes`; empty unless every byte is in one.
std::vector<std::string> mp3Frames(const std::vector<unsigned char>& bytes) {
  // In kbit/s, by the header's 4-bit bitrate index. The zeros at both ends mark indexes that give
  // no frame length; the loop rejects them.
  static const int kBitrates[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                    112, 128, 160, 192, 224, 256, 320, 0};
  std::vector<std::string> frames;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    uint32_t header = (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
                      (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    // Demands the 11 sync bits, MPEG-1, Layer III and the 44100 Hz rate index, because the length
    // formula below holds for that combination only.
    bool mpeg1Layer3 = (header >> 21) == 0x7FF && ((header >> 19) & 3) == 3 &&
                       ((header >> 17) & 3) == 1 && ((header >> 10) & 3) == 0;
    int bitrate = kBitrates[(header >> 12) & 15];
    if (!mpeg1Layer3 || bitrate == 0) return {};
    // Whole bytes plus the padding bit: at 128 kbit/s, 144000 * 128 / 44100 gives 417, or 418 with
    // padding. A wrong length would put the next header read out of step.
    size_t length = static_cast<size_t>(144000 * bitrate / kRate) + ((header >> 9) & 1);
    if (at + length > bytes.size()) return {};
    frames.emplace_back(bytes.begin() + static_cast<long>(at),
                        bytes.begin() + static_cast<long>(at + length));
    at += length;
  }
  return frames;
}

}  // namespace

TimecodedSource::TimecodedSource(IcecastServer& server, const std::string& mount,
                                 const fs::path& dir, int seconds)
    : server_(server), mount_(mount) {
  // encode() can fail after it has filled frames_, so both are cleared and ready() turns false.
  if (!encode(dir, seconds)) {
    frames_.clear();
    reference_.clear();
  }
}

TimecodedSource::~TimecodedSource() {
  end();
}

// A rising chirp over seeded noise, so that no stretch of it occurs twice.
bool TimecodedSource::encode(const fs::path& dir, int seconds) {
  std::vector<int16_t> noise = testSamples(static_cast<size_t>(seconds) * kRate, 8080);
  std::vector<int16_t> samples(noise.size());
  double phase = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    double t = static_cast<double>(i) / kRate;
    // Adding up the phase keeps the sine continuous while its frequency climbs from 150 Hz to 4150
    // Hz over the file.
    phase += 2 * M_PI * (150.0 + 4000.0 * t / seconds) / kRate;
    // The two weights add up to 0.5, so the peak stays near 16384 and the cast to int16_t cannot
    // overflow.
    samples[i] = static_cast<int16_t>(0.35 * 32767 * std::sin(phase) + 0.15 * noise[i]);
  }
  fs::path wav = dir / "timecoded.wav";
  fs::path mp3 = dir / "timecoded.mp3";
  writeWav(wav, samples, kRate, 1);
  if (!gstLaunch("filesrc location=" + wav.string() +
                 " ! wavparse ! audioconvert ! lamemp3enc target=bitrate bitrate=128 cbr=true"
                 " ! filesink location=" +
                 mp3.string())) {
    return false;
  }
  fs::remove(wav);
  frames_ = mp3Frames(readFile(mp3));
  if (frames_.empty()) return false;
  // Taken from the MP3 and not from `samples`, because lossy coding changes the sample values that
  // a recording is compared with.
  reference_ = referenceDecode(fileUri(mp3));
  return !reference_.empty();
}

void TimecodedSource::start() {
  // Joins an earlier sender first: assigning to a std::thread that is still joinable terminates
  // the program.
  end();
  // T0 is set once, on both clocks together. A later start() keeps it, so frame numbers and air
  // times run on across the gap.
  if (startReal_ < 0) {
    startSteady_ = steadyNanos();
    startReal_ = realMicros();
  }
  std::string answer;
  fd_ = openPutSource(server_, mount_, "audio/mpeg", &answer);
  if (fd_ < 0) {
    throw std::runtime_error("Icecast refused the source on " + mount_ + ": " + answer +
                             "\nserver:\n" + server_.log());
  }
  // end() above left stopping_ set, so the flags must be reset before the thread starts, or play()
  // would return at once.
  broken_ = false;
  stopping_ = false;
  paused_ = false;
  sender_ = std::thread([this] { play(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The sender is already feeding the mount while this polls. If it throws, the thread and the
  // socket stay until the next end(), which start(), stop() and the destructor all call.
  while (server_.httpStatus(mount_) != 200) {
    if (std::chrono::steady_clock::now() > deadline || broken_) {
      throw std::runtime_error("the mount " + mount_ + " did not go live:\n" + server_.log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TimecodedSource::stop() {
  end();
}

// The join comes before the close, so that the sender never writes to a closed or reused
// descriptor. Calling it again, or before any start(), does nothing harmful.
void TimecodedSource::end() {
  stopping_ = true;
  if (sender_.joinable()) sender_.join();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void TimecodedSource::pause() {
  paused_ = true;
}

void TimecodedSource::resume() {
  paused_ = false;
}

// Frame g is due once its last sample has been on air: at T0 + (g + 1)
// frames.
void TimecodedSource::play() {
  // The frame now on air: 100 ms after T0, 100000000 / 26122448 gives frame 3, which is due at the
  // end of its span, about 104.5 ms.
  auto dueFrame = [this] {
    return static_cast<uint64_t>((steadyNanos() - startSteady_) / kFrameNanos);
  };
  uint64_t frame = dueFrame();
  while (!stopping_) {
    int64_t due = startSteady_ + static_cast<int64_t>(frame + 1) * kFrameNanos;
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
    // stop() may have come during the sleep, and then this frame must not go out.
    if (stopping_) break;
    if (paused_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Skips the frames missed in the pause instead of sending them in a burst afterwards.
      frame = dueFrame();
      continue;
    }
    int64_t late = (steadyNanos() - due) / 1000;
    // `frame` counts on without end; only the index wraps, so the log can tell one pass of the
    // loop from the next.
    if (!sendAll(fd_, frames_[frame % frames_.size()])) {
      broken_ = true;
      break;
    }
    if (late > latest_) latest_ = late;
    {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.push_back({frame, realMicros()});
    }
    ++frame;
  }
}

int64_t TimecodedSource::onAirMicros(uint64_t sample) const {
  return startReal_ + static_cast<int64_t>(sample * 1000000 / kRate);
}

uint64_t TimecodedSource::sampleAt(int64_t micros) const {
  // Times up to T0 give 0, as a negative difference would wrap in the unsigned cast. Both
  // conversions round down: sample 1 maps to 22 µs, which maps back to sample 0.
  return micros <= startReal_ ? 0 : static_cast<uint64_t>((micros - startReal_) * kRate / 1000000);
}

std::vector<TimecodedSource::Sent> TimecodedSource::sent() const {
  std::lock_guard<std::mutex> lock(logMutex_);
  return log_;
}

// ---- the relay ----------------------------------------------------------

TcpRelay::TcpRelay(int targetPort) : targetPort_(targetPort) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  // Port 0 lets the kernel choose a free port, which getsockname() then reports.
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener_);
    throw std::runtime_error("the relay cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  close(listener_);
}

// The pairs belong to the relay thread, so this only raises a flag and waits until run() has
// closed them and lowered it.
void TcpRelay::cut() {
  cutting_ = true;
  while (cutting_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TcpRelay::run() {
  std::vector<Pair> pairs;
  auto closePair = [](Pair& pair) {
    shutdown(pair.client, SHUT_RDWR);
    close(pair.client);
    close(pair.server);
  };
  while (!stopping_) {
    // Handled before the poll list is built, so that no closed descriptor gets into it.
    if (cutting_) {
      for (Pair& pair : pairs) closePair(pair);
      pairs.clear();
      cutting_ = false;
    }
    // The listener is entry 0, and pair i takes entries 1 + 2i (client) and 2 + 2i (server).
    std::vector<pollfd> polled{{listener_, POLLIN, 0}};
    for (const Pair& pair : pairs) {
      polled.push_back({pair.client, POLLIN, 0});
      polled.push_back({pair.server, POLLIN, 0});
    }
    // The 20 ms limit bounds how long stopping_ and cutting_ go unnoticed on an idle relay.
    if (poll(polled.data(), polled.size(), 20) <= 0) continue;
    // Only the pairs that were polled have results; one accepted now waits
    // for the next round.
    const size_t polledPairs = pairs.size();
    if (polled[0].revents & POLLIN) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target = loopbackAddress(targetPort_);
      if (client >= 0 && server >= 0 &&
          connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        pairs.push_back({client, server});
        ++accepted_;
      } else {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
      }
    }
    std::vector<Pair> open(pairs.begin() + static_cast<std::ptrdiff_t>(polledPairs), pairs.end());
    for (size_t i = 0; i < polledPairs; ++i) {
      bool alive = true;
      for (int side = 0; side < 2 && alive; ++side) {
        const pollfd& p = polled[1 + 2 * i + static_cast<size_t>(side)];
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[16384];
        ssize_t n = recv(p.fd, buffer, sizeof buffer, 0);
        int to = side == 0 ? pairs[i].server : pairs[i].client;
        // The end of the stream or an error on either side ends the whole pair; there is no
        // half-open state.
        alive = n > 0 && sendAll(to, std::string(buffer, static_cast<size_t>(n)));
      }
      if (alive) {
        open.push_back(pairs[i]);
      } else {
        closePair(pairs[i]);
      }
    }
    pairs.swap(open);
  }
  for (Pair& pair : pairs) closePair(pair);
}

}  // namespace testsupport
