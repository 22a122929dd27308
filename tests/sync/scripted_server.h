#pragma once
// The server end of a socketpair playing a scripted IMAP conversation, for what a real server
// will not do on request (unsolicited FETCH responses in odd places):
//   "C: text"  the client's next line must be exactly text
//   "S: text"  sent with CRLF appended (text may hold CRLF and literals)
// After the script the peer reads until the client closes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "net/tls_stream.h"

namespace ormel::test {

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> script) : script_(std::move(script)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      failures_.push_back("socketpair failed");
      return;
    }
    server_fd_ = fds[0];
    client_fd_ = fds[1];
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    if (client_fd_ >= 0) ::close(client_fd_);
    if (thread_.joinable()) thread_.join();
    if (server_fd_ >= 0) ::close(server_fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // The client's end; take it once.
  TlsStream client_stream() {
    int fd = client_fd_;
    client_fd_ = -1;
    return TlsStream::adopt(fd);
  }
  // Waits until the script has been played (the client must close its end first).
  const std::vector<std::string>& failures() {
    if (thread_.joinable()) thread_.join();
    return failures_;
  }

 private:
  bool read_line(std::string& line) {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buffer_.erase(0, nl + 1);
        return true;
      }
      pollfd p{server_fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      char chunk[4096];
      ssize_t n = ::recv(server_fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  void run() {
    for (const std::string& step : script_) {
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
      }
    }
    std::string rest;
    while (read_line(rest)) failures_.push_back("unexpected C: " + rest);
  }

  std::vector<std::string> script_;
  int server_fd_ = -1;
  int client_fd_ = -1;
  std::string buffer_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

}  // namespace ormel::test
