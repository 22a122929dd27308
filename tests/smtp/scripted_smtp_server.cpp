/*
 * Plays the server side of one SMTP conversation from a line-based script, on a loopback port the
 * kernel picks, so tests can check what a client sends and how it reacts to chosen replies. The
 * constructor binds and listens, then starts a thread running run(), which accepts a single client
 * and walks the script through a Connection that reads lines and writes bytes over plain TCP or,
 * after a TLS step, over OpenSSL. The thread records client lines, message bodies and failure text
 * under mutex_. failures(), client_lines() and messages() first join that thread through finish(),
 * so they always return the conversation's final state.
 */
#include "scripted_smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "support/test_env.h"

namespace ormel::test {
namespace {

// Bounds both the wait for the client to connect and each wait for client bytes, so a silent
// client turns into a recorded failure after 10 s.
constexpr int IO_WAIT_MS = 10000;  // a stuck client ends the conversation instead of the test

// Owns the accepted socket and, once start_tls has run, the SSL context and session. Every read
// and write goes through SSL whenever ssl_ is set, so run() uses the same calls before and after a
// TLS step.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // The session is freed before its context, and the descriptor is closed in every case, including
  // after a half-done start_tls.
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  // Fills `why` with the text run() records. On a failed handshake it clears OpenSSL's error
  // queue, so no stale error is left for a later OpenSSL call on this thread.
  bool start_tls(const std::filesystem::path& cert, const std::filesystem::path& key, std::string& why) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      why = "cannot load the server certificate";
      return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      why = "TLS handshake failed";
      return false;
    }
    return true;
  }

  // Loops because either call may take only part of the bytes. It returns false on the first zero
  // or negative result. MSG_NOSIGNAL keeps a peer that hung up from raising SIGPIPE on the plain
  // path.
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      int n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                   : static_cast<int>(::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One line without CR LF; false on end, error or a long silence.
  bool read_line(std::string& line) {
    // buf_ keeps everything after the first newline for the next call, since one read can bring
    // several lines.
    for (;;) {
      const std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        // Dropping a trailing CR lets both CR LF and a bare LF end a line: "EHLO x\r\n" gives
        // "EHLO x".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf_.erase(0, nl + 1);
        return true;
      }
      // OpenSSL may already hold decrypted bytes that poll on the socket cannot see. Polling in
      // that case would stall up to IO_WAIT_MS with a line already buffered.
      if (!(ssl_ && SSL_pending(ssl_) > 0)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, IO_WAIT_MS) <= 0) return false;
      }
      char chunk[4096];
      int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk)
                   : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

}  // namespace

ScriptedSmtpServer::ScriptedSmtpServer(std::string script, std::filesystem::path cert,
                                       std::filesystem::path key)
    : script_(std::move(script)), cert_(std::move(cert)), key_(std::move(key)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    failures_ = "cannot listen";
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

// Joins before closing, so run() is no longer polling or accepting on listen_fd_ when it goes
// away.
ScriptedSmtpServer::~ScriptedSmtpServer() {
  finish();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// The joinable check makes repeated calls from the accessors harmless.
void ScriptedSmtpServer::finish() {
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedSmtpServer::failures() {
  finish();
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

std::vector<std::string> ScriptedSmtpServer::client_lines() {
  finish();
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> ScriptedSmtpServer::messages() {
  finish();
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// Every failure path appends one line to failures_ and returns. Returning destroys conn, which
// closes the client's socket.
void ScriptedSmtpServer::run() {
  BlockSigpipe no_sigpipe;  // a client that hung up must not end the test process
  auto fail = [this](const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_ += why + "\n";
  };
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, IO_WAIT_MS) <= 0) {
    fail("no client connected");
    return;
  }
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    fail("accept failed");
    return;
  }
  Connection conn(fd);
  std::istringstream steps(script_);
  std::string step;
  std::string pending;  // S: lines not yet written
  // S: lines pile up in `pending` until the next other step. This is how consecutive server lines
  // leave in one write.
  auto flush = [&]() {
    const bool ok = pending.empty() || conn.send(pending);
    pending.clear();
    return ok;
  };
  while (std::getline(steps, step)) {
    while (!step.empty() && (step.front() == ' ')) step.erase(0, 1);
    if (step.empty()) continue;
    // "S: 250 ok" appends "250 ok\r\n", and a bare "S:" appends an empty CR LF line.
    if (step.rfind("S: ", 0) == 0 || step == "S:") {
      pending += (step.size() > 3 ? step.substr(3) : std::string()) + "\r\n";
      continue;
    }
    // Pending replies go out before any C:, TLS, DATA or CLOSE step, so the client has them before
    // the server waits for its answer, starts a handshake or hangs up.
    if (!flush()) {
      fail("client went away before: " + step);
      return;
    }
    if (step.rfind("C: ", 0) == 0) {
      const std::string want = step.substr(3);
      std::string got;
      if (!conn.read_line(got)) {
        fail("expected \"" + want + "\", connection ended");
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The line is kept before it is compared, so client_lines() also shows the line that
        // failed to match.
        lines_.push_back(got);
      }
      // Only a trailing "*" is special. "EHLO *" matches "EHLO host.example", and a lone "*"
      // matches any line.
      const bool prefix = !want.empty() && want.back() == '*';
      const bool match = prefix ? got.rfind(want.substr(0, want.size() - 1), 0) == 0 : got == want;
      if (!match) {
        fail("expected \"" + want + "\", got \"" + got + "\"");
        return;
      }
    } else if (step == "TLS") {
      std::string why;
      if (!conn.start_tls(cert_, key_, why)) {
        fail(why);
        return;
      }
    } else if (step == "DATA") {
      std::string body, line;
      for (;;) {
        if (!conn.read_line(line)) {
          fail("message ended early");
          return;
        }
        // The terminating "." line is not kept. Lines before it keep their dot-stuffing and each
        // gets CR LF back.
        if (line == ".") break;
        body += line + "\r\n";
      }
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(body);
    } else if (step == "CLOSE") {
      return;
    } else {
      fail("bad script step: " + step);
      return;
    }
  }
  // Reached only when the script runs out without a CLOSE.
  flush();
  // Wait for the client to close, so it never sees a reset for bytes it has not read.
  std::string rest;
  // Lines sent after the script's end, such as an unscripted QUIT, still land in client_lines().
  while (conn.read_line(rest)) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(rest);
  }
}

}  // namespace ormel::test
