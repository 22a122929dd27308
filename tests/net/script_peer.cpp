/*
 * Plays a scripted server on one end of a Unix socketpair, on a thread the constructor starts,
 * while the test takes the other end through client_stream(). run() sends the "S: " steps,
 * compares each client line with its "C: " step and records mismatches in failures_, then gathers
 * anything further into extra_. failures() and extra() are to be read after join(), because run()
 * writes them on the peer thread.
 */
#include "script_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ormel::test {

ScriptPeer::ScriptPeer(std::vector<std::string> script) : script_(std::move(script)) {
  int fds[2];
  // If socketpair fails, no thread starts and both descriptors stay -1, leaving the destructor
  // nothing to close or join.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    failures_.push_back("socketpair failed");
    return;
  }
  server_fd_ = fds[0];
  client_fd_ = fds[1];
  thread_ = std::thread([this] { run(); });
}

ScriptPeer::~ScriptPeer() {
  // Closing a client end that was never taken gives the peer EOF, so join() can return; once
  // client_stream() has taken the end, the stream is responsible for closing it.
  if (client_fd_ >= 0) ::close(client_fd_);
  join();
  if (server_fd_ >= 0) ::close(server_fd_);
}

TlsStream ScriptPeer::client_stream() {
  int fd = client_fd_;
  client_fd_ = -1;
  return TlsStream::adopt(fd);
}

void ScriptPeer::join() {
  if (thread_.joinable()) thread_.join();
}

bool ScriptPeer::read_line(std::string& line) {
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buffer_.erase(0, nl + 1);
      return true;
    }
    pollfd p{server_fd_, POLLIN, 0};
    // Ten seconds without data, or EOF, ends the read with false.
    if (::poll(&p, 1, 10000) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(server_fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void ScriptPeer::run() {
  for (const std::string& step : script_) {
    if (step == "CLOSE") {
      ::shutdown(server_fd_, SHUT_RDWR);
      return;
    }
    if (step.rfind("S: ", 0) == 0) {
      std::string out = step.substr(3) + "\r\n";
      if (::send(server_fd_, out.data(), out.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(out.size())) {
        failures_.push_back("could not send: " + step);
        return;
      }
    } else if (step.rfind("C: ", 0) == 0) {
      std::string line;
      if (!read_line(line)) {
        failures_.push_back("client sent nothing for: " + step);
        return;
      }
      if (line != step.substr(3)) failures_.push_back("expected " + step + ", got C: " + line);
    } else {
      failures_.push_back("bad script step: " + step);
    }
  }
  // Whatever the client sends after the script, until it closes.
  extra_ = buffer_;
  // Bytes already buffered past the last matched line were copied into extra_ first; this loop
  // then appends until EOF or ten quiet seconds.
  for (;;) {
    pollfd p{server_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    char chunk[4096];
    ssize_t n = ::recv(server_fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    extra_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace ormel::test
