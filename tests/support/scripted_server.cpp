/*
 * Implements a one-connection-at-a-time TCP server on loopback that plays a test's script step by
 * step, for checking a client's protocol behaviour. The constructor parses the whole script into
 * steps, listens, and starts a thread that runs run(): accept, then each step in order (send
 * lines, expect lines, TLS, drops, resets, holds), stopping at the first failure. That thread
 * alone owns conn_. Everything the test reads (transcript, failures, received bytes, lines,
 * messages, steps_done_) and the done, held and released flags are guarded by mutex_, with cv_
 * waking wait(), wait_held() and a HOLD step.
 */
#include "support/scripted_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/tls_peer.h"

namespace ormel::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSliceMs = 50;  // poll slices, so the destructor can stop a waiting thread

std::string trim_left(const std::string& s) {
  size_t i = s.find_first_not_of(" \t");
  return i == std::string::npos ? "" : s.substr(i);
}

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// \r \n \t \\ \0 \xNN; anything else after a backslash is kept as it is.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end is kept as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      // Example: "\x41" gives 'A'. A \x without two hex digits throws, while any other unknown
      // escape passes through with its backslash.
      case 'x':
        if (i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
          out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          throw std::invalid_argument("scripted server: bad \\x escape in: " + s);
        }
        break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

// Printable form of client bytes for the transcript.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

// Owns the accepted socket and its TLS session, freed in that order. in holds plaintext bytes read
// past the last consumed line, and read_line takes from it before reading the socket.
struct ScriptedServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string in;  // read but not yet consumed
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

ScriptedServer::ScriptedServer(const std::string& script, ScriptedServerOptions options)
    : options_(std::move(options)) {
  // Parse first: a typo in a script should fail the test before anything listens.
  std::istringstream in(script);
  std::string raw;
  int line_no = 0;
  // Each line is trimmed on the left and of a trailing CR, and blank and # lines are skipped. S:
  // keeps its text exactly after one optional space, while C: also drops trailing blanks, so "C:
  // HELO x  " expects "HELO x".
  while (std::getline(in, raw)) {
    ++line_no;
    std::string line = trim_left(raw);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto with_arg = [&](const char* prefix) -> bool {
      return line.rfind(prefix, 0) == 0;
    };
    Step st{Step::kSend, {}, line_no};
    if (with_arg("S:")) {
      st = {Step::kSend, line.size() > 2 && line[2] == ' ' ? line.substr(3) : line.substr(2), line_no};
    } else if (with_arg("C:")) {
      st = {Step::kExpect, trim_right(line.size() > 2 && line[2] == ' ' ? line.substr(3) : line.substr(2)), line_no};
    } else if (with_arg("C~")) {
      st = {Step::kExpectRegex, trim_right(trim_left(line.substr(2))), line_no};
      try {
        // Compiled here only to reject a bad pattern before anything listens; run_step compiles it
        // again for each match.
        std::regex check(st.arg);
      } catch (const std::regex_error& e) {
        throw std::invalid_argument("scripted server: bad regex on line " + std::to_string(line_no) +
                                    ": " + st.arg);
      }
    } else if (with_arg("SEND_RAW ")) {
      st = {Step::kSendRaw, unescape(line.substr(9)), line_no};
    } else if (with_arg("REPEAT ")) {
      // Example: "REPEAT 3 a\r\n" gives count 3 and, after unescaping, arg "a" followed by CR LF.
      // The count must be digits followed by a space.
      std::string rest = line.substr(7);
      size_t space = rest.find(' ');
      if (space == 0 || space == std::string::npos ||
          rest.substr(0, space).find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("scripted server: bad REPEAT on line " + std::to_string(line_no));
      st = {Step::kRepeat, unescape(rest.substr(space + 1)), line_no};
      st.count = std::stoull(rest.substr(0, space));
    } else if (with_arg("DATA_PART ")) {
      st = {Step::kDataPart, trim_right(line.substr(10)), line_no};
      if (st.arg.empty() || st.arg.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("scripted server: bad DATA_PART on line " + std::to_string(line_no));
      st.count = std::stoull(st.arg);
    } else if (with_arg("WAIT ")) {
      st = {Step::kWait, trim_right(line.substr(5)), line_no};
      if (st.arg.empty() || st.arg.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("scripted server: bad WAIT on line " + std::to_string(line_no));
    } else {
      // Any other line must equal one of these words exactly, after trailing blanks are cut.
      const std::string word = trim_right(line);
      static const std::pair<const char*, Step::Kind> kWords[] = {
          {"TLS", Step::kTls},
          {"STARTTLS", Step::kStartTls},
          {"TLS_REFUSED", Step::kTlsRefused},
          {"EXPECT_CLOSED", Step::kExpectClosed},
          {"DROP", Step::kDrop},
          {"RESET", Step::kReset},
          {"RESET_DURING_HANDSHAKE", Step::kResetDuringHandshake},
          {"ACCEPT", Step::kAccept},
          {"HOLD", Step::kHold},
          {"DATA", Step::kData},
          {"KEY_UPDATE", Step::kKeyUpdate},
          {"TICKET", Step::kTicket},
          {"BAD_RECORD", Step::kBadRecord},
          {"CORK", Step::kCork},
          {"UNCORK", Step::kUncork},
      };
      bool found = false;
      for (auto& [name, kind] : kWords)
        if (word == name) {
          st = {kind, {}, line_no};
          found = true;
        }
      if (!found)
        throw std::invalid_argument("scripted server: unknown step on line " +
                                    std::to_string(line_no) + ": " + line);
    }
    steps_.push_back(std::move(st));
  }

  // Without a certificate in the options, the test CA's server certificate is used.
  cert_ = options_.cert.cert.empty() ? test_ca().server : options_.cert;
  if (options_.port != 0) {
    if (!in_test_netns())
      throw std::runtime_error("scripted server on a fixed port needs scripts/in-test-env as root");
    use_private_netns();
    port_lock_ = std::make_unique<PortLock>(std::vector<uint16_t>{options_.port});
  }
  port_ = options_.port;
  try {
    listen_fd_ = listen_loopback(port_, options_.receive_buffer, 8);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("scripted server ") + e.what());
  }
  // The thread starts last, once steps_ and the listening socket exist.
  thread_ = std::thread([this] { run(); });
}

// stop_ is set under the mutex so a HOLD waiting on cv_ sees it. The loops of the thread poll in
// 50 ms slices and check stop_, so the join returns promptly. conn_ is reset only after the join,
// because the thread uses it until then.
ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  int fd = conn_fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes a blocked handshake
  if (thread_.joinable()) thread_.join();
  conn_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ScriptedServer::record(const std::string& entry) {
  std::lock_guard lock(mutex_);
  transcript_.push_back(entry);
}

void ScriptedServer::fail(const std::string& why) {
  std::lock_guard lock(mutex_);
  failures_.push_back(why);
  transcript_.push_back("!! " + why);
}

// Sleeps in 5 ms slices and returns false as soon as the destructor sets stop_.
bool ScriptedServer::sleep_ms(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !stop_;
}

void ScriptedServer::run() {
  // Writing to a client that went away must fail, not kill the test.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The first connection is accepted before step 1. steps_done_ counts only steps that succeeded.
  // The connection is closed gracefully only when no step failed and nothing stopped the run.
  bool ok = accept_next();
  size_t i = 0;
  for (; ok && i < steps_.size() && !stop_; ++i) {
    ok = run_step(steps_[i]);
    if (ok) {
      std::lock_guard lock(mutex_);
      steps_done_ = i + 1;
    }
  }
  if (stop_ && i < steps_.size()) fail("stopped before the script ended");
  close_conn(ok);
  std::lock_guard lock(mutex_);
  done_ = true;
  cv_.notify_all();
}

bool ScriptedServer::accept_next() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.io_timeout_ms);
  while (!stop_) {
    pollfd pf{listen_fd_, POLLIN, 0};
    int rc = ::poll(&pf, 1, kSliceMs);
    if (rc > 0) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Example: io_timeout_ms 2500 gives {2, 500000}, so a blocking SSL_accept or write gives up
      // after 2.5 s.
      timeval tv{options_.io_timeout_ms / 1000, (options_.io_timeout_ms % 1000) * 1000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      conn_ = std::make_unique<Conn>();
      conn_->fd = fd;
      // conn_fd_ is the only view of the connection the destructor reads from its own thread.
      conn_fd_ = fd;
      const int n = ++connections_;
      record("-- connection " + std::to_string(n) + " accepted");
      return true;
    }
    if (Clock::now() > deadline) {
      fail("no client connected within " + std::to_string(options_.io_timeout_ms) + " ms");
      return false;
    }
  }
  return false;
}

// A graceful close sends the TLS close notice first, then drains what is already waiting. Plain
// bytes are added to received_; encrypted ones are discarded. SHUT_WR sends the FIN, and freeing
// conn_ closes the socket.
void ScriptedServer::close_conn(bool graceful) {
  if (!conn_) return;
  if (graceful) {
    if (conn_->ssl) SSL_shutdown(conn_->ssl);
    // Take what the client already sent, so close() does not turn into a reset.
    char buf[4096];
    ssize_t got;
    while ((got = ::recv(conn_->fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      if (!conn_->ssl) {
        std::lock_guard lock(mutex_);
        received_.append(buf, static_cast<size_t>(got));
      }
    }
  }
  ::shutdown(conn_->fd, SHUT_WR);
  conn_fd_ = -1;
  conn_.reset();
  record(graceful ? "-- closed" : "-- dropped");
}

void ScriptedServer::reset_conn() {
  if (!conn_) return;
  linger lg{1, 0};
  ::setsockopt(conn_->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  conn_fd_ = -1;
  conn_.reset();  // close() with linger 0 sends RST
  record("-- reset");
}

// Reads more client bytes into conn_->in: 1 got some, 0 client closed, -1 error, -2 timeout.
int ScriptedServer::fill_status() {
  if (!conn_) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.io_timeout_ms);
  for (;;) {
    if (stop_) return -1;
    // Decrypted bytes already held by OpenSSL do not show on the socket, so poll is skipped while
    // SSL_pending reports some. The deadline counts from this call.
    if (!(conn_->ssl && SSL_pending(conn_->ssl) > 0)) {
      pollfd pf{conn_->fd, POLLIN, 0};
      int rc = ::poll(&pf, 1, kSliceMs);
      if (rc < 0 && errno != EINTR) return -1;
      if (rc <= 0) {
        if (Clock::now() > deadline) return -2;
        continue;
      }
    }
    char buf[16384];
    int n;
    if (conn_->ssl) {
      ERR_clear_error();
      n = SSL_read(conn_->ssl, buf, sizeof buf);
      if (n <= 0) {
        int err = SSL_get_error(conn_->ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        // An end of the stream without a TLS close notice, with no error set, is taken as the
        // client closing.
        if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;
        last_error_ = "TLS read: " + ssl_error_text();
        return -1;
      }
    } else {
      ssize_t r = ::recv(conn_->fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return 0;
      if (r < 0) {
        last_error_ = std::strerror(errno);
        return -1;
      }
      n = static_cast<int>(r);
    }
    // received_ thus holds what the client sent in plaintext, decrypted once TLS is up.
    conn_->in.append(buf, static_cast<size_t>(n));
    std::lock_guard lock(mutex_);
    received_.append(buf, static_cast<size_t>(n));
    return 1;
  }
}

// Returns 1 with a line minus CR LF, recorded with its arrival time; otherwise it returns
// fill_status's code: 0 closed, -1 error or stop, -2 timeout.
int ScriptedServer::read_line(std::string& line) {
  for (;;) {
    auto nl = conn_ ? conn_->in.find('\n') : std::string::npos;
    if (nl != std::string::npos) {
      line = conn_->in.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      conn_->in.erase(0, nl + 1);
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      line_times_.push_back(Clock::now());
      transcript_.push_back("C: " + printable(line));
      return 1;
    }
    int st = fill_status();
    if (st != 1) return st;
  }
}

// Loops over partial writes. Plain sends retry on EINTR and use MSG_NOSIGNAL; any other result of
// 0 or less fails with last_error_ set.
bool ScriptedServer::send(const std::string& bytes) {
  if (!conn_) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    int n;
    if (conn_->ssl) {
      ERR_clear_error();
      n = SSL_write(conn_->ssl, bytes.data() + off, static_cast<int>(bytes.size() - off));
    } else {
      ssize_t w = ::send(conn_->fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      n = static_cast<int>(w);
    }
    if (n <= 0) {
      last_error_ = conn_->ssl ? ssl_error_text() : std::string(std::strerror(errno));
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool ScriptedServer::handshake(std::string& error) {
  SSL_CTX* ctx = new_tls_server_context(cert_, error);
  if (!ctx) return false;
  conn_->ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the SSL keeps its own reference
  SSL_set_fd(conn_->ssl, conn_->fd);
  ERR_clear_error();
  const int rc = SSL_accept(conn_->ssl);
  if (rc != 1) {
    error = ssl_error_text();
    return false;
  }
  return true;
}

// Every step except ACCEPT, WAIT and HOLD needs an open connection, so, for example, a SEND after
// DROP fails here.
bool ScriptedServer::run_step(const Step& step) {
  const std::string where = "line " + std::to_string(step.line) + ": ";
  if (step.kind != Step::kAccept && step.kind != Step::kWait && step.kind != Step::kHold &&
      !conn_) {
    fail(where + "no open connection");
    return false;
  }
  switch (step.kind) {
    case Step::kSend:
      record("S: " + step.arg);
      // S: lines get CR LF appended; SEND_RAW sends exactly its unescaped bytes.
      if (!send(step.arg + "\r\n")) {
        fail(where + "send failed: " + last_error_);
        return false;
      }
      return true;
    case Step::kSendRaw:
      record("S(raw): " + printable(step.arg));
      if (!send(step.arg)) {
        fail(where + "send failed: " + last_error_);
        return false;
      }
      return true;
    case Step::kRepeat: {
      record("S(repeat " + std::to_string(step.count) + "x): " + printable(step.arg.substr(0, 80)));
      // Batches of the same bytes, so a flood goes out at the speed of the socket.
      const size_t counter = step.arg.find("%N");
      auto copy = [&](uint64_t i) {
        if (counter == std::string::npos) return step.arg;
        std::string one = step.arg;
        const std::string number = std::to_string(i + 1);
        // Each "%N" becomes the copy's 1-based number, so "id %N" sent three times gives "id 1",
        // "id 2", "id 3".
        for (size_t at = one.find("%N"); at != std::string::npos; at = one.find("%N", at))
          one.replace(at, 2, number);
        return one;
      };
      // About 256 KiB per send: a 100-byte arg gives 262144 / 100 = 2621 copies per batch. An
      // empty arg counts as 1 byte.
      uint64_t per_batch = std::max<uint64_t>(1, (256 * 1024) / std::max<size_t>(1, step.arg.size()));
      for (uint64_t sent = 0; sent < step.count && !stop_;) {
        uint64_t n = std::min(per_batch, step.count - sent);
        std::string batch;
        for (uint64_t i = 0; i < n; ++i) batch += copy(sent + i);
        // A hang-up ends the script without a recorded failure. run() stops on false, and with
        // steps_done_ at the full count completed() reports success.
        if (!send(batch)) {
          record("-- the client hung up during the flood");
          std::lock_guard lock(mutex_);
          steps_done_ = steps_.size();  // ends the script: nothing after a flood can run
          return false;
        }
        sent += n;
      }
      return true;
    }
    case Step::kExpect:
    case Step::kExpectRegex: {
      std::string line;
      const int st = read_line(line);
      const std::string want = (step.kind == Step::kExpect ? "C: " : "C~ ") + step.arg;
      if (st != 1) {
        fail(where + "expected '" + want + "', but " +
             (st == 0 ? "the client closed" : st == -2 ? "the client sent nothing" : last_error_));
        return false;
      }
      // C: compares the whole line after trailing blanks are cut; C~ needs the regex to match the
      // whole line, not a part.
      const bool match = step.kind == Step::kExpect ? trim_right(line) == step.arg
                                                    : std::regex_match(line, std::regex(step.arg));
      if (!match) {
        fail(where + "expected '" + want + "', got 'C: " + printable(line) + "'");
        return false;
      }
      return true;
    }
    case Step::kTls:
    case Step::kStartTls:
    case Step::kTlsRefused: {
      if (conn_->ssl) {
        fail(where + "TLS is already on");
        return false;
      }
      if (step.kind == Step::kStartTls) {
        // Anything but a TLS handshake record waiting now is plaintext the client pipelined.
        char peek[256];
        ssize_t n = ::recv(conn_->fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
        // The peek leaves the bytes in the socket. Only non-handshake bytes are copied into in,
        // and any bytes in in fail the step.
        if (n > 0 && peek[0] != 0x16) conn_->in.append(peek, static_cast<size_t>(n));
        if (!conn_->in.empty()) {
          fail(where + "the client sent '" + printable(conn_->in) + "' after STARTTLS before TLS");
          return false;
        }
      }
      std::string error;
      const bool up = handshake(error);
      if (step.kind == Step::kTlsRefused) {
        if (up) {
          fail(where + "the client accepted the TLS handshake it should have refused");
          return false;
        }
        record("-- TLS refused by the client: " + error);
        // The refused session is freed before the drop, so the close does not attempt a TLS
        // goodbye.
        SSL_free(conn_->ssl);
        conn_->ssl = nullptr;
        close_conn(false);
        return true;
      }
      if (!up) {
        fail(where + "TLS handshake failed: " + error);
        return false;
      }
      record(std::string("-- TLS up (") + SSL_get_version(conn_->ssl) + ")");
      return true;
    }
    case Step::kWait:
      record("-- wait " + step.arg + " ms");
      return sleep_ms(std::stoi(step.arg));
    case Step::kExpectClosed: {
      for (;;) {
        std::string line;
        const int st = read_line(line);
        if (st == 1) continue;
        if (st == -2) {
          fail(where + "the client did not close the connection");
          return false;
        }
        // A read error while not stopping counts as the client ending the connection, for example
        // a reset, and the step passes.
        if (st == -1 && stop_) return false;
        // Bytes after the last newline are recorded as one more received line.
        if (!conn_->in.empty()) {
          std::lock_guard lock(mutex_);
          lines_.push_back(conn_->in);
          line_times_.push_back(Clock::now());
          transcript_.push_back("C(partial): " + printable(conn_->in));
          conn_->in.clear();
        }
        record(st == 0 ? "-- client closed" : "-- client connection ended: " + last_error_);
        // The client is gone; a later close must not try a TLS goodbye.
        if (conn_->ssl) {
          SSL_free(conn_->ssl);
          conn_->ssl = nullptr;
        }
        close_conn(false);
        return true;
      }
    }
    case Step::kData: {
      std::string message, line;
      for (;;) {
        // Only a line that is exactly "." ends the message. Every other line is kept as read, with
        // CR LF added back.
        const int st = read_line(line);
        if (st != 1) {
          fail(where + "the message ended before its \".\" line");
          return false;
        }
        if (line == ".") break;
        message += line + "\r\n";
      }
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      return true;
    }
    case Step::kDataPart: {
      std::string line;
      uint64_t got = 0;
      while (got < step.count) {
        if (read_line(line) != 1 || line == ".") {
          fail(where + "the message ended before " + step.arg + " bytes");
          return false;
        }
        // Each line counts its length plus 2 for CR LF, so the count can overshoot. Example:
        // DATA_PART 10 over "abc" and "defg" reads 5 + 6 = 11 bytes.
        got += line.size() + 2;
      }
      record("-- " + std::to_string(got) + " bytes of the message read");
      return true;
    }
    case Step::kDrop:
      close_conn(false);
      return true;
    case Step::kReset:
      reset_conn();
      return true;
    case Step::kResetDuringHandshake: {
      if (conn_->ssl) {
        fail(where + "TLS is already on");
        return false;
      }
      // The client's first handshake bytes (its hello), then the reset.
      std::string hello = std::move(conn_->in);
      conn_->in.clear();
      const auto deadline = Clock::now() + std::chrono::milliseconds(options_.io_timeout_ms);
      while (hello.empty() && !stop_) {
        pollfd pf{conn_->fd, POLLIN, 0};
        if (::poll(&pf, 1, kSliceMs) > 0) {
          char buf[4096];
          ssize_t got = ::recv(conn_->fd, buf, sizeof buf, 0);
          if (got <= 0) break;
          hello.assign(buf, static_cast<size_t>(got));
        } else if (Clock::now() > deadline) {
          break;
        }
      }
      if (hello.empty() || hello[0] != 0x16) {
        fail(where + "expected a TLS handshake from the client, got '" + printable(hello) + "'");
        return false;
      }
      record("-- got " + std::to_string(hello.size()) + " handshake bytes");
      reset_conn();
      return true;
    }
    case Step::kKeyUpdate:
    case Step::kTicket: {
      const bool key_update = step.kind == Step::kKeyUpdate;
      record(key_update ? "-- TLS KeyUpdate (update requested)" : "-- TLS NewSessionTicket");
      ERR_clear_error();
      // Queued by the first call, written by the handshake call.
      if (!conn_->ssl ||
          (key_update ? SSL_key_update(conn_->ssl, SSL_KEY_UPDATE_REQUESTED)
                      : SSL_new_session_ticket(conn_->ssl)) != 1 ||
          SSL_do_handshake(conn_->ssl) != 1) {
        fail(where + "cannot send the TLS record: " + ssl_error_text());
        return false;
      }
      return true;
    }
    case Step::kBadRecord: {
      record("-- a TLS record that cannot be decrypted");
      // Application data of 32 bytes, none of them made with the connection's keys.
      std::string bad = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
      // Written straight to the socket, past OpenSSL.
      if (::send(conn_->fd, bad.data(), bad.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bad.size())) {
        fail(where + "cannot send the record: " + std::strerror(errno));
        return false;
      }
      return true;
    }
    case Step::kCork:
    case Step::kUncork: {
      const int on = step.kind == Step::kCork;
      record(on ? "-- cork" : "-- uncork");
      ::setsockopt(conn_->fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      return true;
    }
    case Step::kAccept:
      // The current client gets a graceful close before the next connection is awaited with a
      // fresh timeout.
      close_conn(true);
      return accept_next();
    case Step::kHold: {
      record("-- hold");
      std::unique_lock lock(mutex_);
      // held_ wakes wait_held(). The step then blocks until release() or the destructor.
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_ || stop_; });
      return !stop_;
    }
  }
  return false;
}

bool ScriptedServer::wait_held() {
  std::unique_lock lock(mutex_);
  // Returns false when the script ended without reaching a HOLD.
  cv_.wait(lock, [this] { return held_ || done_; });
  return held_;
}

void ScriptedServer::release() {
  {
    std::lock_guard lock(mutex_);
    // released_ is never cleared, so any later HOLD passes at once.
    released_ = true;
  }
  cv_.notify_all();
}

bool ScriptedServer::wait(int timeout_ms) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; });
}

::testing::AssertionResult ScriptedServer::completed(int timeout_ms) {
  const bool finished = wait(timeout_ms);
  std::lock_guard lock(mutex_);
  // Success needs three things: the thread finished in time, no failures, and every step counted
  // as done. Otherwise the report names the 1-based step and script line it stopped at, the
  // failures and the full transcript.
  if (finished && failures_.empty() && steps_done_ == steps_.size())
    return ::testing::AssertionSuccess();
  auto r = ::testing::AssertionFailure();
  if (!finished) {
    r << "script still running after " << timeout_ms << " ms at step " << steps_done_ + 1 << " (line "
      << (steps_done_ < steps_.size() ? steps_[steps_done_].line : 0) << ")\n";
  }
  for (auto& f : failures_) r << "failure: " << f << "\n";
  r << "transcript:\n";
  for (auto& t : transcript_) r << "  " << t << "\n";
  return r;
}

std::string ScriptedServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool ScriptedServer::received_contains(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  return received_.find(needle) != std::string::npos;
}

std::vector<std::string> ScriptedServer::received_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<std::chrono::steady_clock::time_point> ScriptedServer::line_read_at(
    std::string_view line) const {
  std::lock_guard lock(mutex_);
  // Returns the time of the first received line equal to `line`.
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i] == line) return line_times_[i];
  return std::nullopt;
}

std::vector<std::string> ScriptedServer::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<std::string> ScriptedServer::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::string ScriptedServer::transcript() const {
  std::lock_guard lock(mutex_);
  std::string s;
  for (auto& t : transcript_) s += t + "\n";
  return s;
}

}  // namespace ormel::test
