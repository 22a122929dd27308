/*
 * Socket helpers for the test servers: OpenSSL contexts, loopback listen and connect, a listener
 * that runs each accepted connection on its own thread, and TlsPeer, which drives one non-blocking
 * connection either plain or over TLS. Every wait is a poll in 50 ms slices, so a set stop flag or
 * a passed deadline ends it within one slice. read_now and write_now record when TLS needs the
 * opposite socket direction, and poll_events turns those flags into the events callers poll for.
 * release and reset leave fd_ at -1, which later calls check first.
 */
#include "support/tls_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

#include "net/tls_stream.h"

namespace ormel::test {

// Helpers named after the file: a unity batch may hold another file's of the same name.
namespace tls_peer {

using Clock = std::chrono::steady_clock;

constexpr int kSliceMs = 50;  // poll slices, so that a stop is seen soon

// One poll of `fd` for `events`, no longer than the slice or what is left before `end`
// (none: no bound). True when something happened.
bool poll_slice(int fd, short events, std::optional<Clock::time_point> end, short* revents = nullptr) {
  int ms = kSliceMs;
  if (end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end - Clock::now());
    // Adds one ms so a wait does not end just before the deadline. With 30.4 ms left,
    // duration_cast truncates to 30 and +1 gives 31. With 200 ms left it clamps to 50. Past the
    // deadline it gives 0, a poll that does not wait.
    ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, kSliceMs));
  }
  pollfd p{fd, events, 0};
  const bool ready = ::poll(&p, 1, ms) > 0;
  if (revents) *revents = ready ? p.revents : 0;
  return ready;
}

// A negative timeout means no deadline: poll_slice then waits whole slices and passed() is never
// true.
std::optional<Clock::time_point> deadline_in(int timeout_ms) {
  if (timeout_ms < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

bool passed(std::optional<Clock::time_point> end) { return end && Clock::now() >= *end; }

// What a recv or send on the non-blocking socket that returned n means.
TlsPeer::Io plain_outcome(ssize_t n) {
  if (n > 0) return TlsPeer::Io::Data;
  if (n == 0) return TlsPeer::Io::Closed;
  // errno is read only after a failed call. EINTR would count as Failed here, so the callers retry
  // it before asking.
  return errno == EAGAIN || errno == EWOULDBLOCK ? TlsPeer::Io::Nothing : TlsPeer::Io::Failed;
}

}  // namespace tls_peer

std::string ssl_error_text() {
  std::string s = take_openssl_errors();
  return s.empty() ? "no OpenSSL error" : s;
}

SSL_CTX* new_tls_server_context(const CertKey& cert, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "cannot load " + cert.cert.string() + ": " + ssl_error_text();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

SSL_CTX* new_tls_client_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

int listen_loopback(uint16_t& port, int receive_buffer, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // getsockname reads back the port the kernel chose when `port` was 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen: " + err);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void close_with_reset(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

bool wait_until_met(std::mutex& mutex, std::condition_variable& cv,
                    const std::function<bool()>& condition, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(mutex);
  for (;;) {
    // The lock is dropped while the condition runs and taken again before waiting. A notify that
    // comes while the condition runs is not seen by the wait, so each wait is capped at 50 ms.
    lock.unlock();
    const bool met = condition();
    lock.lock();
    if (met) return true;
    const auto now = Clock::now();
    if (now >= end) return false;
    cv.wait_until(lock, std::min(end, now + std::chrono::milliseconds(50)));
  }
}

LoopbackListener::LoopbackListener(uint16_t port, int receive_buffer, Accept accept)
    : accept_(std::move(accept)), port_(port) {
  // Listens before the thread starts, so port_ holds the real port once the constructor returns,
  // and a throw here leaves no thread to join.
  fd_ = listen_loopback(port_, receive_buffer);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::accept_loop() {
  // The poll slice lets stop_ be seen within 50 ms. Finished workers are reaped on every pass,
  // even when nothing arrived.
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    const int fd = ::poll(&p, 1, tls_peer::kSliceMs) > 0
                       ? ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    reap();
    if (fd < 0) continue;
    // accept_ runs on this thread, so sockets are handed over one at a time in arrival order.
    auto work = accept_(fd);
    if (!work) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // running_ rises before the thread exists, so running() never misses work that has not begun.
    // The worker lowers it before setting done, so a reaped worker is already subtracted.
    ++running_;
    std::lock_guard lock(mutex_);
    workers_.push_back({std::thread([this, work = std::move(work), done] {
                          work();
                          --running_;
                          *done = true;
                        }),
                        done});
  }
}

void LoopbackListener::reap() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // next is taken first: splice moves `it` into `finished`, after which advancing it would
      // walk that list.
      auto next = std::next(it);
      if (*it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  // Joined outside the lock; done is the work's last step, so these joins return promptly.
  for (auto& w : finished) w.thread.join();
}

void LoopbackListener::stop() {
  stop_ = true;
  // The acceptor is joined before the socket is closed, so it never polls or accepts on a closed
  // descriptor. After that no worker can be added, so the swap below takes them all.
  if (acceptor_.joinable()) acceptor_.join();
  if (fd_ >= 0) ::close(fd_);  // new clients are refused from now on
  fd_ = -1;
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(workers_);
  }
  // Each join waits for that connection's work to notice stopping() and return.
  for (auto& w : all) w.thread.join();
}

TlsPeer::TlsPeer(int fd) : fd_(fd) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // Replies and forwarded pieces go out at once, not after the peer's delayed ACK.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TlsPeer::~TlsPeer() { release(); }

// Resets every field, so a second call (as from the destructor after close_now or
// close_gracefully) does nothing.
void TlsPeer::release() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  fd_ = -1;
  tls_ = false;
}

bool TlsPeer::handshake(SSL_CTX* ctx, bool as_server, int timeout_ms,
                        const std::atomic<bool>& stop, std::string& error) {
  ssl_ = SSL_new(ctx);
  SSL_set_fd(ssl_, fd_);
  // Partial writes let SSL_write report part of `out` so write_now can erase just that. A moving
  // buffer is accepted because `out` may reallocate between a WANT_WRITE and its retry.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that goes away without close_notify has simply closed.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (as_server) SSL_set_accept_state(ssl_);
  else SSL_set_connect_state(ssl_);
  const auto end = tls_peer::deadline_in(timeout_ms);
  for (;;) {
    // Clearing the error queue and errno first makes SSL_get_error and the SYSCALL branch describe
    // this call only.
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
      tls_ = true;
      return true;
    }
    const int err = SSL_get_error(ssl_, rc);
    short events;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      // SSL_ERROR_SYSCALL with errno still 0 means the socket reached EOF with no system error.
      if (err == SSL_ERROR_SYSCALL) error = errno ? std::strerror(errno) : "the peer closed";
      else if (err == SSL_ERROR_ZERO_RETURN) error = "the peer closed";
      else error = ssl_error_text();
      return false;
    }
    // A false poll_slice only means the slice ran out; stop and the deadline are checked then. A
    // ready socket goes straight back to SSL_do_handshake.
    while (!tls_peer::poll_slice(fd_, events, end)) {
      if (stop) {
        error = "stopped";
        return false;
      }
      if (tls_peer::passed(end)) {
        error = "handshake timed out";
        return false;
      }
    }
  }
}

TlsPeer::Io TlsPeer::read_now(std::string& into, size_t max) {
  if (fd_ < 0) return Io::Failed;
  char buf[16384];
  // At most 16384 bytes per call, whatever `max` asks.
  const size_t want = std::min(max, sizeof buf);
  if (!tls_) {
    ssize_t n;
    do n = ::recv(fd_, buf, want, 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    return tls_peer::plain_outcome(n);
  }
  // The flag describes only the last read, so it is cleared before each try; tls_outcome sets it
  // again when needed.
  read_wants_write_ = false;
  ERR_clear_error();
  errno = 0;
  const int n = SSL_read(ssl_, buf, static_cast<int>(want));
  if (n <= 0) return tls_outcome(n, true);
  into.append(buf, static_cast<size_t>(n));
  return Io::Data;
}

TlsPeer::Io TlsPeer::write_now(std::string& out) {
  if (fd_ < 0) return Io::Failed;
  // Nothing to send counts as Data, so callers see success without touching the socket.
  if (out.empty()) return Io::Data;
  if (!tls_) {
    ssize_t n;
    do n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n > 0) out.erase(0, static_cast<size_t>(n));
    return tls_peer::plain_outcome(n);
  }
  write_wants_read_ = false;
  ERR_clear_error();
  errno = 0;
  // A retry after WANT_WRITE must offer at least the bytes of the try before: `out` only
  // grows at its back, so its front is the same.
  const int n = SSL_write(ssl_, out.data(), static_cast<int>(std::min<size_t>(out.size(), 1 << 20)));
  if (n <= 0) return tls_outcome(n, false);
  out.erase(0, static_cast<size_t>(n));
  return Io::Data;
}

// Only a read that needs a write, or a write that needs a read, sets a flag. The same-direction
// case needs none, because poll_events already polls that way.
TlsPeer::Io TlsPeer::tls_outcome(int n, bool reading) {
  switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_WANT_READ:
      if (!reading) write_wants_read_ = true;
      return Io::Nothing;
    case SSL_ERROR_WANT_WRITE:
      if (reading) read_wants_write_ = true;
      return Io::Nothing;
    case SSL_ERROR_ZERO_RETURN:
      return Io::Closed;
    case SSL_ERROR_SYSCALL:
      return errno == 0 ? Io::Closed : Io::Failed;
    default:
      return Io::Failed;
  }
}

// SSL_pending counts decrypted bytes already inside OpenSSL. poll cannot see them, so
// wait_readable checks this before polling.
bool TlsPeer::has_pending() const { return tls_ && SSL_pending(ssl_) > 0; }

short TlsPeer::poll_events(bool want_read, bool want_write) const {
  short events = 0;
  // For example, after SSL_read returned WANT_WRITE, a wait to read polls for POLLOUT until the
  // next read_now clears the flag.
  if (want_read) events |= read_wants_write_ ? POLLOUT : POLLIN;
  if (want_write) events |= write_wants_read_ ? POLLIN : POLLOUT;
  return events;
}

bool TlsPeer::wait_readable(int timeout_ms, const std::atomic<bool>& stop) {
  if (fd_ < 0) return true;  // read_now says Failed at once
  const auto end = tls_peer::deadline_in(timeout_ms);
  // A ready poll also ends the wait, even for part of a record only, so read_now may still return
  // Nothing afterwards.
  while (!has_pending() && !tls_peer::poll_slice(fd_, poll_events(true, false), end)) {
    if (stop || tls_peer::passed(end)) return false;
  }
  // A stop set during the last poll still makes the result false.
  return !stop;
}

bool TlsPeer::write_all(std::string_view bytes, int timeout_ms, const std::atomic<bool>& stop) {
  std::string out(bytes);
  const auto end = tls_peer::deadline_in(timeout_ms);
  while (!out.empty()) {
    const Io r = write_now(out);
    if (r == Io::Failed) return false;
    // A ready poll, or a slice that ran out with neither stop nor the deadline reached, leads to
    // another write_now.
    if (r == Io::Nothing && !tls_peer::poll_slice(fd_, poll_events(false, true), end) &&
        (stop || tls_peer::passed(end))) {
      return false;
    }
  }
  return true;
}

bool TlsPeer::send_tls_record(bool ticket, int timeout_ms, const std::atomic<bool>& stop) {
  // KeyUpdate and NewSessionTicket exist only in TLS 1.3, so older versions return false before
  // anything is queued.
  if (fd_ < 0 || !tls_ || SSL_version(ssl_) < TLS1_3_VERSION) return false;
  ERR_clear_error();
  if ((ticket ? SSL_new_session_ticket(ssl_) : SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED)) != 1)
    return false;
  // Queued by the call above, written by the handshake's step.
  const auto end = tls_peer::deadline_in(timeout_ms);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return true;
    const int err = SSL_get_error(ssl_, rc);
    // Any error other than a want-read or want-write ends with false, and so does a passed
    // deadline.
    const short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return false;
    while (!tls_peer::poll_slice(fd_, events, end)) {
      if (stop || tls_peer::passed(end)) return false;
    }
  }
}

void TlsPeer::hold_until_closed(bool read, const std::atomic<bool>& stop) {
  while (fd_ >= 0 && !stop) {
    if (read) {
      std::string dropped;
      // Draining the peer's data lets its close come back from read_now as Closed. wait_readable's
      // result is ignored because the loop condition checks stop again.
      const Io r = read_now(dropped);
      if (r == Io::Closed || r == Io::Failed) return;
      if (r == Io::Nothing) (void)wait_readable(-1, stop);
    } else {
      short revents = 0;
      // POLLRDHUP reports the peer's FIN without reading. POLLHUP and POLLERR come back from poll
      // even unasked and cover a reset.
      if (tls_peer::poll_slice(fd_, POLLRDHUP, std::nullopt, &revents) &&
          (revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        return;
      }
    }
  }
}

void TlsPeer::close_gracefully(bool close_notify, int linger_ms, const std::atomic<bool>& stop) {
  if (fd_ < 0) return;
  if (close_notify && tls_) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);  // queues close_notify; its answer is not waited for
  }
  ::shutdown(fd_, SHUT_WR);
  const auto end = tls_peer::deadline_in(linger_ms);
  char buf[16384];
  while (!stop && !tls_peer::passed(end)) {
    // Reads the raw socket, not TLS: whatever the peer sends now, its own close_notify included,
    // is dropped unread.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // EOF or a hard error ends the drain. EAGAIN or EINTR waits up to a slice for POLLIN, and data
    // loops at once.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n < 0) (void)tls_peer::poll_slice(fd_, POLLIN, end);
  }
  release();
}

bool TlsPeer::wait_sent(int timeout_ms, const std::atomic<bool>& stop) {
  const auto end = tls_peer::deadline_in(timeout_ms);
  for (;;) {
    int unsent = 0;
    // SIOCOUTQNSD gives the bytes in the send queue not yet sent. An ioctl failure returns false.
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQNSD, &unsent) != 0) return false;
    if (unsent == 0) return true;
    if (stop || tls_peer::passed(end)) return false;
    // Checked every millisecond, since no poll event marks the queue becoming empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TlsPeer::reset() {
  if (fd_ < 0) return;
  // TLS state is freed without SSL_shutdown, so no close_notify precedes the reset.
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  tls_ = false;
  close_with_reset(fd_);
  fd_ = -1;
}

}  // namespace ormel::test
