// Sends a stream to the tests' Icecast server by HTTP PUT, in real time.
#include "IcecastPutSource.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "LocalHttpServer.h"

namespace testsupport {

namespace {

// Takes three bytes at a time as a 24-bit group and puts out four 6-bit digits. A short last group
// is filled up with zero bits and '=': "M" (0x4D) gives digits 19 and 16, so "TQ==".
std::string base64(const std::string& text) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << 16;
    if (i + 1 < text.size()) group |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) group |= static_cast<unsigned char>(text[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < text.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// Works byte by byte, so "/live.mp3" becomes "%2Flive.mp3" and a UTF-8 letter gets one escape per
// byte. The bytes are unsigned because a negative char is no valid argument to isalnum and no
// valid index into kHex.
std::string percentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int connectTo(int port) {
  // Close-on-exec, so that a process started meanwhile holds no copy that would keep the
  // connection open after close().
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what the server answers until it has sent `end` or closed, for at
// most `timeout`.
std::string receiveUntil(int fd, const std::string& end, std::chrono::milliseconds timeout) {
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (answer.find(end) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A quiet socket and a failed poll are treated alike: try again until the deadline, which the
    // short wait keeps in view.
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[1024];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

// Goes from the last byte down: 34 12 at width 2 gives 0x12, then 0x1234. The caller makes sure
// that `at + width` lies within `bytes`.
uint64_t littleEndian(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

}  // namespace

std::vector<TimedChunk> adtsFrames(const std::string& bytes) {
  static const int kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  7350,  0,     0,     0};
  std::vector<TimedChunk> frames;
  double at = 0;
  size_t offset = 0;
  while (offset + 7 <= bytes.size()) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[offset + i]); };
    if (byte(0) != 0xFF || (byte(1) & 0xF0) != 0xF0) return {};
    int rate = kRates[(byte(2) >> 2) & 15];
    // The 13-bit frame length, header included, spans three bytes: low bits 0 in byte 3, 46 in
    // byte 4 and 0x60 in byte 5 give 46 * 8 + 3 = 371.
    size_t length = ((byte(3) & 3u) << 11) | (byte(4) << 3) | (byte(5) >> 5);
    // Rate 0 marks table entries with no rate and would divide by zero below; a length of 0 would
    // keep the loop on the same frame for ever.
    if (rate == 0 || length < 7 || offset + length > bytes.size()) return {};
    frames.push_back({at, bytes.substr(offset, length)});
    at += 1024.0 / rate;
    offset += length;
  }
  if (offset != bytes.size()) return {};
  return frames;
}

std::vector<TimedChunk> oggPages(const std::string& bytes, int rate) {
  std::vector<TimedChunk> pages;
  double linkStart = 0;  // where the current logical stream starts, in seconds
  double played = 0;     // the end of the audio sent so far, in seconds
  size_t offset = 0;
  while (offset + 27 <= bytes.size()) {
    if (bytes.compare(offset, 4, "OggS") != 0) return {};
    unsigned flags = static_cast<unsigned char>(bytes[offset + 5]);
    // Signed, because a page on which no packet ends carries all ones: that becomes -1 and, like
    // 0, leaves `played` as it was.
    auto granule = static_cast<int64_t>(littleEndian(bytes, offset + 6, 8));
    size_t segments = static_cast<unsigned char>(bytes[offset + 26]);
    // The segment table must be complete before it is summed. Segments of 255 and 10 make a page
    // of 27 + 2 + 265 = 294 bytes.
    if (offset + 27 + segments > bytes.size()) return {};
    size_t length = 27 + segments;
    for (size_t i = 0; i < segments; ++i) {
      length += static_cast<unsigned char>(bytes[offset + 27 + i]);
    }
    if (offset + length > bytes.size()) return {};
    // Must come before `played` changes: when the first link ends at 10 s, granule 48000 of the
    // next at rate 48000 is due at 11 s, not 1 s.
    if (flags & 2) linkStart = played;  // beginning of a logical stream
    if (granule > 0) played = linkStart + static_cast<double>(granule) / rate;
    pages.push_back({played, bytes.substr(offset, length)});
    offset += length;
  }
  if (offset != bytes.size()) return {};
  return pages;
}

// On success the caller owns the socket and whatever it writes there is the stream. `answer` stays
// empty when connecting or sending fails.
int openPutSource(IcecastServer& server, const std::string& mount, const std::string& contentType,
                  std::string* answer) {
  answer->clear();
  int fd = connectTo(server.port());
  if (fd < 0) return -1;
  std::string request =
      "PUT " + mount + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nAuthorization: Basic " + base64("source:" + server.sourcePassword()) +
      "\r\nContent-Type: " + contentType + "\r\nIce-Public: 0\r\nUser-Agent: brenlo-tests\r\n\r\n";
  if (sendAll(fd, request)) *answer = receiveUntil(fd, "\r\n\r\n", std::chrono::seconds(10));
  if (answer->find(" 200 ") != std::string::npos) return fd;
  close(fd);
  return -1;
}

// The thread starts last, once fd_ is connected. When the PUT fails, openPutSource has closed its
// socket and no thread runs, so the throw leaves nothing for the destructor, which would not be
// called.
IcecastPutSource::IcecastPutSource(IcecastServer& server, const std::string& mount,
                                   const std::string& contentType, std::vector<TimedChunk> chunks)
    : server_(server), mount_(mount), chunks_(std::move(chunks)) {
  std::string answer;
  fd_ = openPutSource(server, mount, contentType, &answer);
  if (fd_ < 0) {
    throw std::runtime_error("Icecast refused the PUT source on " + mount + ": " + answer +
                             "\nserver:\n" + server.log());
  }
  sender_ = std::thread([this] { send(); });
}

IcecastPutSource::~IcecastPutSource() {
  stop();
}

// The order matters: the flag ends the sender's wait, the join makes sure it has done with fd_,
// and only then is fd_ closed, so the sender can't write to a reused descriptor. A second call
// finds nothing to do.
void IcecastPutSource::stop() {
  stopping_ = true;
  if (sender_.joinable()) sender_.join();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void IcecastPutSource::send() {
  auto start = std::chrono::steady_clock::now();
  for (const TimedChunk& chunk : chunks_) {
    // Counted from the one start time, so delays don't add up: a chunk that is already late goes
    // out at once.
    auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(chunk.at));
    while (!stopping_ && std::chrono::steady_clock::now() < due) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (stopping_ || !sendAll(fd_, chunk.bytes)) break;
  }
  // Set after stop() cut the stream short, too. The socket stays open until stop() closes it.
  finished_ = true;
}

// Uses a connection of its own, beside the source's. Both values are escaped so that a title such
// as "A & B" (sent as "A%20%26%20B") can't end the `song` parameter early. The server's reply
// decides the result, not its HTTP status.
bool setIcecastTitle(IcecastServer& server, const std::string& mount, const std::string& title) {
  int fd = connectTo(server.port());
  if (fd < 0) return false;
  std::string request = "GET /admin/metadata?mount=" + percentEncoded(mount) +
                        "&mode=updinfo&song=" + percentEncoded(title) +
                        " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                        "\r\nAuthorization: Basic " + base64("source:" + server.sourcePassword()) +
                        "\r\nUser-Agent: brenlo-tests\r\n\r\n";
  std::string answer;
  if (sendAll(fd, request)) answer = receiveUntil(fd, "</iceresponse>", std::chrono::seconds(5));
  close(fd);
  return answer.find("<return>1</return>") != std::string::npos;
}

bool IcecastPutSource::setTitle(const std::string& title) {
  return setIcecastTitle(server_, mount_, title);
}

}  // namespace testsupport
