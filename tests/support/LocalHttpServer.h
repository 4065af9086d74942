#ifndef BRENLO_LOCAL_HTTP_SERVER_H
#define BRENLO_LOCAL_HTTP_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Sends all of `bytes`; false once the peer is gone. MSG_NOSIGNAL, so that a
// closed peer is no SIGPIPE.
inline bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A tiny HTTP server on 127.0.0.1 at a port the kernel picks, so tests that
// run in parallel never share one. Each connection gets its request head
// read, then is handed to the test's handler on its own thread.
class LocalHttpServer {
 public:
  class Connection {
   public:
    Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // False once the peer is gone.
    bool send(const std::string& bytes) { return sendAll(fd_, bytes); }
    // Holds the connection open, answering nothing, until the server stops
    // or the peer hangs up.
    void holdUntilStopped() {
      while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          char byte;
          if (recv(fd_, &byte, 1, MSG_DONTWAIT) == 0) return;
        }
      }
    }
    bool stopping() const { return stopping_; }

   private:
    int fd_;
    const std::atomic<bool>& stopping_;
  };

  // `request` is the head as received, up to and including the blank line.
  using Handler = std::function<void(Connection& connection, const std::string& request)>;

  explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(listen_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LocalHttpServer() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);  // unblocks a handler in send or recv
    }
    for (auto& worker : workers_) worker.join();
    close(listen_);
  }

  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Request heads received so far, in order of arrival.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // When each of them arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (requests().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return requests().size() >= count;
  }

  // The first line of a request head.
  static std::string requestLine(const std::string& request) {
    return request.substr(0, request.find("\r\n"));
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string request;
    if (readHead(fd, request)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        arrivals_.push_back(std::chrono::steady_clock::now());
      }
      Connection connection(fd, stopping_);
      handler_(connection, request);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    open_.remove(fd);
    close(fd);
  }

  // Reads up to the blank line that ends the head (heads of a MiB at most).
  bool readHead(int fd, std::string& head) {
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (stopping_ || head.size() > (1u << 20)) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      head.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::list<int> open_;
  std::deque<std::thread> workers_;
  std::vector<std::string> requests_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

// Bytes a test hands to a serving connection while the recording runs.
class ChunkFeed {
 public:
  void push(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.push_back(bytes);
    ready_.notify_all();
  }
  // Waits for the next chunk; false once `connection`'s server stops.
  bool next(const LocalHttpServer::Connection& connection, std::string& chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (chunks_.empty()) {
      if (connection.stopping()) return false;
      ready_.wait_for(lock, std::chrono::milliseconds(50));
    }
    chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;
};

// Answers with the bytes of a 44.1-kHz mono WAV as a live stream sends them:
// after the head, a tenth of a second every tenth of a second; then holds the
// connection open without more.
inline void serveWavInRealTime(LocalHttpServer::Connection& connection, const std::string& wav) {
  if (!connection.send("HTTP/1.0 200 OK\r\nContent-Type: audio/x-wav\r\n\r\n")) return;
  const size_t step = 2 * 4410;
  for (size_t at = 0; at < wav.size() && !connection.stopping(); at += step) {
    if (!connection.send(wav.substr(at, std::min(step, wav.size() - at)))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  connection.holdUntilStopped();
}

}  // namespace testsupport

#endif
