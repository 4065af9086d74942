/*
 * Starts the server under test and talks to it over raw loopback sockets, so that tests see its
 * status, headers and bytes directly. WebServerProcess learns the port from the server's output,
 * and tests pass that port to httpGet or httpExchange. An exchange sends one request on a
 * connection of its own and collects bytes until complete() finds a whole answer, the peer closes
 * or the time runs out; then the head is parsed and a chunked body joined. Without a connection or
 * a full head, the status stays 0.
 */
#include "WebSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <stdexcept>

namespace testsupport {

std::string webBinary() {
  return BRENLO_WEB_BINARY;
}

WebServerProcess::WebServerProcess(const fs::path& root, const std::vector<std::string>& extraArgs,
                                   const std::vector<std::string>& extraEnv) {
  // Port 0 has the kernel pick a free port, so servers of several tests can run side by side; the
  // real number is read from the output below.
  std::vector<std::string> args = {webBinary(), "--listen", "127.0.0.1:0", "--root", root.string()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<Process>(args, root, extraEnv);
  if (!process_->waitForOut("\n", std::chrono::seconds(20))) {
    throw std::runtime_error("brenlo-web did not start: " + process_->err());
  }
  std::smatch match;
  std::string out = process_->out();
  if (!std::regex_search(out, match, std::regex("listening on http://127\\.0\\.0\\.1:([0-9]+)/"))) {
    throw std::runtime_error("no listening line: " + out);
  }
  port_ = std::stoi(match[1]);
}

std::string WebServerProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpResponse::header(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

namespace {

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void parseHead(const std::string& head, HttpResponse& response) {
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, and 12 characters are the least that hold
  // its three digits.
  if (statusLine.size() >= 12) response.status = std::atoi(statusLine.c_str() + 9);
  size_t at = lineEnd + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    // The last header has no line end, as callers cut the head before its blank line.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Header names are case-insensitive, but header() looks a name up as given, so its callers
      // pass lower case.
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      size_t value = line.find_first_not_of(' ', colon + 1);
      response.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    at = end + 2;
  }
}

// Undoes chunked transfer coding; the text as it is when it is not whole.
std::string unchunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    size_t lineEnd = body.find("\r\n", at);
    if (lineEnd == std::string::npos) break;
    size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
    if (size == 0) return out;
    out += body.substr(lineEnd + 2, size);
    // Steps over the size line, the data and the data's own line end: with "1a" as the size, 26
    // bytes of data and 2 more.
    at = lineEnd + 2 + size + 2;
  }
  return out;
}

bool complete(const std::string& data, bool head) {
  size_t headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  // An answer to HEAD may carry a Content-Length but has no body to wait for.
  if (head) return true;
  HttpResponse response;
  parseHead(data.substr(0, headEnd), response);
  std::string length = response.header("content-length");
  size_t bodyBytes = data.size() - headEnd - 4;
  if (!length.empty()) return bodyBytes >= std::stoull(length);
  if (response.header("transfer-encoding") == "chunked") {
    return data.size() >= 5 && data.compare(data.size() - 5, 5, "0\r\n\r\n") == 0;
  }
  // With neither header the body ends when the server closes, so the caller reads on until then.
  return false;
}

}  // namespace

HttpResponse httpExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  HttpResponse response;
  int fd = connectLoopback(port);
  if (fd < 0) return response;
  // One deadline bounds the whole answer: each poll gets just the time still left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    close(fd);
    return response;
  }
  bool head = request.rfind("HEAD ", 0) == 0;
  std::string data;
  char buffer[65536];
  while (!complete(data, head)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, int(left.count())) <= 0) break;
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    data.append(buffer, size_t(got));
  }
  close(fd);
  size_t headEnd = data.find("\r\n\r\n");
  // An answer cut off after its head still gives its status and the part of the body that came.
  if (headEnd == std::string::npos) return response;
  parseHead(data.substr(0, headEnd), response);
  response.body = data.substr(headEnd + 4);
  if (response.header("transfer-encoding") == "chunked") response.body = unchunk(response.body);
  return response;
}

HttpResponse httpGet(int port, const std::string& target, const std::vector<std::string>& headers,
                     std::chrono::milliseconds timeout) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& header : headers) request += header + "\r\n";
  return httpExchange(port, request + "\r\n", timeout);
}

std::vector<int16_t> wavSamples(const std::string& bytes) {
  std::vector<int16_t> samples;
  if (bytes.size() < 44) return samples;
  samples.resize((bytes.size() - 44) / 2);
  // Samples are 16 bits wide; copying their bytes takes the host to be little-endian, as WAV data
  // is.
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

}  // namespace testsupport
