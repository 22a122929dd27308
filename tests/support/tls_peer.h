#pragma once
// The socket side of the test servers: a listener on 127.0.0.1, the test CA's server TLS, and
// one connection driven by its owner's thread without ever blocking in a system call, so that
// every wait can end when the owner stops.
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/test_ca.h"

namespace ormel::test {

// OpenSSL's queued errors as text; "no OpenSSL error" when there were none.
std::string ssl_error_text();

// A server context for `cert` (TLS 1.2 at least); null with `error` set when it cannot load.
SSL_CTX* new_tls_server_context(const CertKey& cert, std::string& error);
// A client context that verifies nothing (the peer is a local test server).
SSL_CTX* new_tls_client_context();

// A listening socket on 127.0.0.1:port (0: a free one, written back to `port`). A receive
// buffer other than 0 is set on the listener, so every accepted connection inherits it (and
// the window it offers from its first segment). Throws std::runtime_error.
int listen_loopback(uint16_t& port, int receive_buffer = 0, int backlog = 16);

// A blocking TCP connection to 127.0.0.1:port; -1 when refused.
int connect_loopback(uint16_t port);

// Closes `fd` with SO_LINGER 0: the peer sees a reset.
void close_with_reset(int fd);

// Waits until `condition` holds: checked now, whenever `cv` is notified and every 50 ms;
// false after timeout_ms. `mutex` (the one `cv` is notified under) is not held while the
// condition runs, so it may call the server's own accessors.
bool wait_until_met(std::mutex& mutex, std::condition_variable& cv,
                    const std::function<bool()>& condition, int timeout_ms);

// A listener on 127.0.0.1 with a thread for each connection. `accept` runs on the listener's
// own thread for every new socket, in the order they came, and returns the work for that
// connection's thread (none: it has dealt with the socket itself).
class LoopbackListener {
 public:
  using Accept = std::function<std::function<void()>(int fd)>;

  // Throws std::runtime_error when it cannot listen.
  LoopbackListener(uint16_t port, int receive_buffer, Accept accept);
  ~LoopbackListener();  // stop()
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // Set once stop() began: every connection's work must end soon after.
  const std::atomic<bool>& stopping() const { return stop_; }
  // Connections whose work has not ended yet.
  int running() const { return running_.load(); }
  // Closes the listener and joins every connection's thread.
  void stop();

 private:
  void accept_loop();
  void reap();

  Accept accept_;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> running_{0};
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Worker> workers_;
  std::thread acceptor_;
};

class TlsPeer {
 public:
  // Takes over a connected socket and makes it non-blocking.
  explicit TlsPeer(int fd);
  ~TlsPeer();
  TlsPeer(TlsPeer&&) = delete;  // nor copied: the TLS state is bound to the socket

  int fd() const { return fd_; }

  // The TLS handshake as the server or the client of `ctx`; false with `error` after
  // timeout_ms, when `stop` is set, or when it fails.
  bool handshake(SSL_CTX* ctx, bool as_server, int timeout_ms, const std::atomic<bool>& stop,
                 std::string& error);

  enum class Io { Data, Nothing, Closed, Failed };
  // Appends what can be read now, at most `max` bytes (Nothing: would have to wait).
  Io read_now(std::string& into, size_t max = 16384);
  // Writes what the socket takes now from the front of `out` and removes it from there.
  Io write_now(std::string& out);
  // Decrypted bytes waiting inside TLS: readable without the socket. (A record that has
  // only partly arrived does not count: it needs the socket.)
  bool has_pending() const;
  // The poll events to wait for: POLLIN when reading, POLLOUT when writing, each one turned
  // as TLS needs (a read may wait for the socket to take bytes, and the other way round).
  short poll_events(bool want_read, bool want_write) const;

  // Waits until read_now has something to say; false after timeout_ms (< 0: no bound) or
  // once `stop` is set.
  bool wait_readable(int timeout_ms, const std::atomic<bool>& stop);
  // Writes all of `bytes`; false when the peer went away, after timeout_ms, or on `stop`.
  bool write_all(std::string_view bytes, int timeout_ms, const std::atomic<bool>& stop);
  // A TLS 1.3 record that carries no application data, written now: a KeyUpdate that asks the
  // peer to update its keys too (it answers with one of its own), or a NewSessionTicket. False
  // when TLS 1.3 is not up, the peer went away, after timeout_ms, or on `stop`.
  bool send_tls_record(bool ticket, int timeout_ms, const std::atomic<bool>& stop);
  // Reads and drops what comes until the peer closes or breaks the connection, or `stop`.
  // With read = false nothing is read: the wait ends only when the peer's close or reset
  // reaches this side (a close whose FIN waits behind the peer's unsent bytes never does).
  void hold_until_closed(bool read, const std::atomic<bool>& stop);

  // Ends the connection: TLS close_notify (when TLS is up) then FIN; or FIN alone. What the
  // peer still sends is read and dropped until it closes too (up to linger_ms), so that the
  // close never turns into a reset.
  void close_gracefully(bool close_notify, int linger_ms, const std::atomic<bool>& stop);
  // Waits until every byte written has left this side (a close that resets the connection
  // throws away what has not; what has, the peer's system holds for it to read); false after
  // timeout_ms or on `stop`.
  bool wait_sent(int timeout_ms, const std::atomic<bool>& stop);
  // Ends the connection with a reset.
  void reset();
  // Closes the socket as a process does that simply closes it: the kernel sends a FIN after
  // what is queued, or a reset when bytes of the peer are still unread.
  void close_now() { release(); }
  bool closed() const { return fd_ < 0; }

 private:
  // What an SSL_read (reading) or SSL_write that returned n <= 0 means.
  Io tls_outcome(int n, bool reading);
  void release();

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool read_wants_write_ = false;
  bool write_wants_read_ = false;
  bool tls_ = false;
};

}  // namespace ormel::test
