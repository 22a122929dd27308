/*
 * Implements LineClient. connect opens a nonblocking socket to an address literal, waits for it
 * with poll, then switches it to blocking with ten-second send and receive timeouts. start_tls
 * puts an OpenSSL session on that socket; from then on send, fill and close go through SSL when
 * tls_ is set and through the raw socket otherwise. read_line and read_until_closed get bytes only
 * through fill, which appends to buf_ and records each failure in error_.
 */
#include "support/line_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/tls_stream.h"
#include "support/test_env.h"

namespace ormel::test {

// Frees the session before its context; a Tls dropped by a failed start_tls releases whatever had
// been made.
struct LineClient::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// After a signal interruption poll is restarted with the full timeout; true only when the fd is
// ready, false on timeout or error.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd pf{fd, events, 0};
  for (;;) {
    int rc = ::poll(&pf, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}
}  // namespace

LineClient::LineClient() = default;
LineClient::~LineClient() { close(); }

bool LineClient::is_tls() const { return tls_ != nullptr; }

// Calls close first, so a reused client loses its old socket, session and buffered bytes. Host
// names are rejected without any lookup.
bool LineClient::connect(const std::string& host, uint16_t port, int timeout_ms) {
  close();
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    error_ = "not an address literal: " + host;
    return false;
  }
  // Nonblocking so that the connect below can be bounded by timeout_ms through poll.
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS || !wait_fd(fd_, POLLOUT, timeout_ms)) {
      error_ = errno == EINPROGRESS ? "connect timed out" : std::strerror(errno);
      close();
      return false;
    }
    // Writability only says the attempt ended; SO_ERROR says whether it worked, for example
    // ECONNREFUSED for a closed port.
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      error_ = std::strerror(err);
      close();
      return false;
    }
  }
  // Blocking from here on; reads wait with poll first.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  // Ten seconds bounds each blocking send or SSL call, so a silent peer cannot hang a test
  // forever.
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return true;
}

// Fails when there is no connection or TLS is already on. With an empty ca_file neither
// SSL_VERIFY_PEER nor a name check is set.
bool LineClient::start_tls(const std::filesystem::path& ca_file, const std::string& host) {
  if (fd_ < 0 || tls_) {
    error_ = "no plain connection";
    return false;
  }
  auto t = std::make_unique<Tls>();
  t->ctx = SSL_CTX_new(TLS_client_method());
  if (!ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(t->ctx, ca_file.c_str(), nullptr) != 1) {
      error_ = "cannot load " + ca_file.string() + ": " + take_openssl_errors();
      return false;
    }
    SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
  }
  t->ssl = SSL_new(t->ctx);
  SSL_set_fd(t->ssl, fd_);
  if (!ca_file.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(t->ssl);
    in6_addr a6;
    in_addr a4;
    // IP literals are matched against the certificate's IP entries, anything else against its DNS
    // names.
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1)
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  // SNI goes only with hosts that have a character other than digits, dots and colons, so address
  // literals are sent without it.
  if (host.find_first_not_of("0123456789.:") != std::string::npos)
    SSL_set_tlsext_host_name(t->ssl, host.c_str());
  BlockSigpipe no_sigpipe;
  if (SSL_connect(t->ssl) != 1) {
    // The verify result names a certificate failure next to the OpenSSL error queue.
    long v = SSL_get_verify_result(t->ssl);
    error_ = "TLS handshake failed: " + take_openssl_errors();
    if (v != X509_V_OK) error_ += std::string(" (verify: ") + X509_verify_cert_error_string(v) + ")";
    return false;
  }
  // Only a finished handshake installs the session; on the earlier returns t is destroyed and the
  // plain socket stays open.
  tls_ = std::move(t);
  buf_.clear();
  return true;
}

// Loops until every byte is written, since SSL_write and send may take only part. A send
// interrupted by a signal is retried at the same offset; any zero or negative result fails.
bool LineClient::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  BlockSigpipe no_sigpipe;
  size_t off = 0;
  while (off < bytes.size()) {
    int n;
    if (tls_) {
      n = SSL_write(tls_->ssl, bytes.data() + off, static_cast<int>(bytes.size() - off));
    } else {
      ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      n = static_cast<int>(w);
    }
    if (n <= 0) {
      error_ = "send failed";
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Adds at most one chunk of up to 16 KiB to buf_. Bytes already decrypted inside OpenSSL do not
// wake poll, so SSL_pending skips the wait when there are any.
bool LineClient::fill(int timeout_ms) {
  if (fd_ < 0) return false;
  if (!(tls_ && SSL_pending(tls_->ssl) > 0) && !wait_fd(fd_, POLLIN, timeout_ms)) {
    error_ = "read timed out";
    return false;
  }
  char buf[16384];
  int n;
  BlockSigpipe no_sigpipe;
  if (tls_) {
    // Clearing the queue first keeps stale errors from an earlier call from being read as this
    // read's cause.
    ERR_clear_error();
    n = SSL_read(tls_->ssl, buf, sizeof buf);
    if (n <= 0) {
      const int err = SSL_get_error(tls_->ssl, n);
      const unsigned long first = ERR_peek_error();
      // ZERO_RETURN is the peer's close_notify; the unexpected-EOF reason is TCP ending without
      // one.
      if (err == SSL_ERROR_ZERO_RETURN)
        error_ = "closed";
      else if (err == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        error_ = "closed without TLS close_notify";
      else if (err == SSL_ERROR_SYSCALL && errno == ECONNRESET)
        error_ = "reset";
      else
        error_ = "read failed: " + take_openssl_errors();
      ERR_clear_error();
      return false;
    }
  } else {
    ssize_t r;
    // A recv interrupted by a signal is retried; 0 is the peer's FIN.
    do r = ::recv(fd_, buf, sizeof buf, 0);
    while (r < 0 && errno == EINTR);
    n = static_cast<int>(r);
    if (n <= 0) {
      error_ = n == 0 ? "closed" : errno == ECONNRESET ? "reset" : std::string("read failed: ") + std::strerror(errno);
      return false;
    }
  }
  buf_.append(buf, static_cast<size_t>(n));
  return true;
}

// One deadline covers the whole line, so repeated fills share timeout_ms. A trailing CR is
// dropped: buf_ "OK\r\nX" yields "OK" and leaves "X".
bool LineClient::read_line(std::string& line, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      line = buf_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buf_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    // When time runs out before a newline, the partial bytes stay in buf_ for the next call.
    if (left <= 0 || !fill(static_cast<int>(left))) return false;
  }
}

// Fills until fill fails, then hands everything buffered to rest in every case. A clean close, a
// missing close_notify and a reset all count as closed; only the timeout returns false.
bool LineClient::read_until_closed(std::string& rest, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      rest = std::move(buf_);
      // A moved-from string is valid but unspecified, so clear leaves buf_ empty.
      buf_.clear();
      return false;
    }
    if (!fill(static_cast<int>(left))) {
      rest = std::move(buf_);
      buf_.clear();
      return error_ != "read timed out";
    }
  }
}

// SSL_shutdown is never called, so the peer sees the TCP close without a TLS close_notify.
void LineClient::close() {
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

}  // namespace ormel::test
