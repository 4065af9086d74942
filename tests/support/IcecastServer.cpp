/*
 * Runs a real Icecast as a child process for a test and starts GStreamer sources that feed it. The
 * constructor picks a port and calls launch(), which writes the configuration, starts the process
 * and polls its status page until the server there proves to be this one. The port, id and
 * password are set before the first launch and kept over restart(), so URLs and logins stay valid.
 * The Process object outlives stop(), so log() can still tell what happened after the server has
 * ended or failed to start.
 */
#include "IcecastServer.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Loopback.h"

namespace testsupport {

namespace {

const char kIcecastBinary[] = "/usr/bin/icecast2";
const char kWebRoot[] = "/usr/share/icecast2/web";
const char kAdminRoot[] = "/usr/share/icecast2/admin";
constexpr int kStartAttempts = 5;

// Icecast refuses to run as root, so a test run as root starts it as nobody
// (its logs go to standard error, so that user needs only to read its
// folder). Icecast's own change of user would clear the signal that ends it
// with the test, and an aborted test would leave it running.
std::optional<RunAs> unprivilegedUser() {
  // No value means that the server runs as the test's own user.
  if (geteuid() != 0) return std::nullopt;
  passwd* user = getpwnam("nobody");
  if (user == nullptr) throw std::runtime_error("no user nobody to run Icecast as");
  return RunAs{user->pw_uid, user->pw_gid};
}

// The texts go into the XML unescaped, so they must not hold characters such as '<' or '&'.
// `location` is the id that launch() looks for in the status page. The limits bind the tests: four
// sources at once, and a source that sends nothing for 10 s is dropped.
std::string configuration(const fs::path& dir, int port, const std::string& sourcePassword,
                          const std::string& location) {
  return "<icecast>\n"
         "  <location>" +
         location +
         "</location>\n"
         "  <admin>brenlo@localhost</admin>\n"
         "  <hostname>127.0.0.1</hostname>\n"
         "  <limits>\n"
         "    <clients>100</clients>\n"
         "    <sources>4</sources>\n"
         "    <queue-size>524288</queue-size>\n"
         "    <client-timeout>30</client-timeout>\n"
         "    <header-timeout>15</header-timeout>\n"
         "    <source-timeout>10</source-timeout>\n"
         "    <burst-on-connect>1</burst-on-connect>\n"
         "    <burst-size>65536</burst-size>\n"
         "  </limits>\n"
         "  <authentication>\n"
         "    <source-password>" +
         sourcePassword +
         "</source-password>\n"
         "    <admin-user>admin</admin-user>\n"
         "    <admin-password>" +
         sourcePassword +
         "-admin</admin-password>\n"
         "  </authentication>\n"
         "  <listen-socket>\n"
         "    <port>" +
         std::to_string(port) +
         "</port>\n"
         "    <bind-address>127.0.0.1</bind-address>\n"
         "  </listen-socket>\n"
         "  <fileserve>1</fileserve>\n"
         "  <paths>\n"
         "    <basedir>" +
         dir.string() +
         "</basedir>\n"
         "    <logdir>" +
         dir.string() +
         "</logdir>\n"
         "    <webroot>" +
         kWebRoot +
         "</webroot>\n"
         "    <adminroot>" +
         kAdminRoot +
         "</adminroot>\n"
         "  </paths>\n"
         "  <logging>\n"
         "    <accesslog>-</accesslog>\n"
         "    <errorlog>-</errorlog>\n"
         "    <loglevel>3</loglevel>\n"
         "  </logging>\n"
         "</icecast>\n";
}

}  // namespace

IcecastServer::IcecastServer() {
  static int counter = 0;
  // The process id keeps parallel test programs apart, the counter keeps servers within one
  // program apart: "brenlo-test-4242-0", then "brenlo-test-4242-1".
  id_ = "brenlo-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  sourcePassword_ = id_ + "-source";
  if (!fs::exists(kIcecastBinary)) {
    throw std::runtime_error(std::string(kIcecastBinary) +
                             " is missing: install the Debian package icecast2");
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // A new port for each attempt, since another process can take the port between this choice and
    // the server's bind.
    port_ = freeLoopbackPort();
    if (launch()) return;
  }
  throw std::runtime_error("Icecast did not start on 127.0.0.1:\n" + log());
}

// Keeps port_, unlike the constructor's attempts. Each launch() replaces the Process, so log()
// then covers the new run only.
void IcecastServer::restart() {
  stop();
  // The port was just released; a server that is still letting go of it
  // exits at once and is tried again.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (launch()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("Icecast did not start again on port " + std::to_string(port_) + ":\n" +
                           log());
}

IcecastServer::~IcecastServer() {
  stop();
}

// Starts the server on port_; false when it exits (its port was taken) or
// does not answer within 15 s.
bool IcecastServer::launch() {
  fs::path config = dir_.path() / "icecast.xml";
  writeFile(config, configuration(dir_.path(), port_, sourcePassword_, id_));
  // The assignment below builds the new Process before it destroys the old one, so the old server
  // has to be stopped here to give up the port.
  if (server_) server_->stop();
  std::optional<RunAs> user = unprivilegedUser();
  // Another user must be able to enter the folder to reach the configuration.
  if (user) {
    fs::permissions(dir_.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  server_ = std::make_unique<Process>(
      std::vector<std::string>{kIcecastBinary, "-c", config.string()}, dir_.path(),
      std::vector<std::string>{}, ProcessOutputs{}, user ? &*user : nullptr);
  // When its port was taken it exits; its own location in the status tells
  // it apart from another server that took the port.
  std::string own = "\"location\":\"" + id_ + "\"";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    // Asked first, so that a server that has exited costs no full 15 s wait and the caller can
    // soon try again.
    if (!server_->running()) return false;
    // The closing quote in `own` counts: without it the id ending in "-1" would also match a
    // server whose id ends in "-10".
    if (httpGet("/status-json.xsl", std::chrono::seconds(1)).find(own) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A server that runs but doesn't answer must not keep the port for the next attempt. server_
  // stays set for log().
  server_->stop();
  return false;
}

std::string IcecastServer::url(const std::string& mount) const {
  return "http://127.0.0.1:" + std::to_string(port_) + mount;
}

std::string IcecastServer::httpGet(const std::string& path, std::chrono::milliseconds timeout,
                                   bool statusLineOnly) const {
  return loopbackHttpGet(port_, path, timeout, statusLineOnly);
}

int IcecastServer::httpStatus(const std::string& path, std::chrono::milliseconds timeout) const {
  std::string answer = httpGet(path, timeout, /*statusLineOnly=*/true);
  int status = 0;
  // The starred fields are read but not counted, so success is 1: "HTTP/1.0 200 OK" gives 200. An
  // empty or foreign answer gives 0.
  if (std::sscanf(answer.c_str(), "HTTP/%*d.%*d %d", &status) != 1) return 0;
  return status;
}

// Builds `gst-launch-1.0 -q <head> ! shout2send ...`, so `head` must not end with a "!" of its
// own. The caller owns the returned process.
std::unique_ptr<Process> IcecastServer::startSource(const std::string& mount,
                                                    const std::vector<std::string>& head) {
  std::vector<std::string> args = {"gst-launch-1.0", "-q"};
  args.insert(args.end(), head.begin(), head.end());
  for (const std::string& word :
       {std::string("!"), std::string("shout2send"), std::string("ip=127.0.0.1"),
        "port=" + std::to_string(port_), "password=" + sourcePassword_, "mount=" + mount,
        std::string("sync=true")}) {
    args.push_back(word);
  }
  auto source = std::make_unique<Process>(args, dir_.path());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // A source that ended can't bring the mount up any more, so go straight to the error with its
    // output.
    if (!source->running()) break;
    if (httpStatus(mount) == 200) return source;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string why = source->running() ? "the mount did not answer" : "the source client ended";
  throw std::runtime_error("source for " + mount + ": " + why + "\n" + source->out() +
                           source->err() + "\nserver:\n" + log());
}

bool IcecastServer::running() {
  return server_ && server_->running();
}

// Does nothing before the first launch. server_ is kept, not reset, so the output stays readable.
void IcecastServer::stop() {
  if (server_) server_->stop();
}

// Standard output comes first, then standard error, so the text isn't in order of time across the
// two.
std::string IcecastServer::log() const {
  return server_ ? server_->out() + server_->err() : "";
}

}  // namespace testsupport
