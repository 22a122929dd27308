#include "net/tls_stream.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "net/root_certificates.h"

namespace ormel {

// OpenSSL's queued errors of this thread as one text, oldest first; empties the queue.
std::string take_openssl_errors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

namespace {

constexpr size_t READ_CHUNK = 16 * 1024;

NetError not_connected() { return NetError::from_errno(ENOTCONN); }

NetError closed_by_peer() {
  return NetError::custom(NetErrorKind::UnexpectedEof, "the server closed the connection");
}

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

struct TlsStream::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;  // owns the BIO below once set
  bool tls_active = false;
  int bio_errno = 0;  // errno of the last failed socket call made through the BIO
  std::string rbuf;   // received, not yet consumed from rpos on
  size_t rpos = 0;
  std::optional<std::chrono::steady_clock::time_point> read_deadline;
  // The progress of the bytes written while a write bound is set (set_write_bounds).
  struct WriteProgress {
    WriteBounds bounds;
    uint64_t sent = 0;  // bytes the socket took
    std::chrono::steady_clock::time_point moved_at;   // when the peer last acknowledged bytes
    std::chrono::steady_clock::time_point window_at;  // the start of the floor's stretch
    int64_t acked = 0;            // acknowledged by the peer, as last seen
    int64_t acked_at_window = 0;  // the same at window_at
    WriteBreach broken = WriteBreach::None;  // which part of the bound broke, once one did

    // A look at the bytes still unacknowledged (`left`, the socket's send queue): 0 while the
    // bound holds, else ETIMEDOUT with `why` saying which part of it broke.
    int check(std::chrono::steady_clock::time_point now, int left, const char*& why) {
      const int64_t acked_now = static_cast<int64_t>(sent) - left;
      if (acked_now > acked) moved_at = now;
      acked = std::max(acked, acked_now);
      if (now - moved_at >= bounds.stall) {
        why = "the data stopped moving";
        broken = WriteBreach::Stalled;
        return ETIMEDOUT;
      }
      if (bounds.floor_bytes > 0 && now - window_at >= bounds.stall) {
        if (acked - acked_at_window < static_cast<int64_t>(bounds.floor_bytes)) {
          why = "the data moves too slowly";
          broken = WriteBreach::TooSlow;
          return ETIMEDOUT;
        }
        window_at = now;
        acked_at_window = acked;
      }
      return 0;
    }
  };
  std::optional<WriteProgress> write_progress;

  // The bytes the peer has not acknowledged yet (sent or still queued here), and those not
  // sent yet at all. The system counts both from the connection's sequence numbers, not from
  // its queue, so a reset leaves them as they were. Where it cannot say, they count as gone.
  int unacknowledged() const { return queued(TIOCOUTQ); }
  int unsent() const { return queued(SIOCOUTQNSD); }
  int queued(unsigned long request) const {
    int left = 0;
    if (fd < 0 || ::ioctl(fd, request, &left) != 0 || left < 0) left = 0;
    return left;
  }

  // Whether bytes of the peer (or its end of the connection) wait to be read: received and not
  // consumed, or still in the socket. Inside TLS those may be records that carry no
  // application data (peer_spoke_now tells).
  bool peer_readable() const {
    if (available() > 0 || (tls_active && SSL_pending(ssl) > 0)) return true;
    return socket_readable();
  }
  bool socket_readable() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  // Set when a write stopped because the peer spoke (WriteBounds::until_peer_speaks).
  bool peer_spoke = false;
  // While set, a read through the BIO takes what is there and never waits (peer_spoke_now).
  bool read_without_waiting = false;
  // What a read that did not wait met, for the next read to report: the peer's end of the
  // connection, or a failure.
  bool eof_noted = false;
  std::optional<NetError> error_noted;
  // Every byte the socket took, handshake and TLS records included.
  uint64_t bytes_out = 0;

  // Sends what the socket takes of `data` now. With a write bound the wait for room is bounded
  // by progress: it ends with ETIMEDOUT once the bound breaks. The count sent, or -1 with the
  // errno. Inside TLS the peer's word is looked for between records (raw_write), never here:
  // OpenSSL must not read while a record of ours is half written (an answer to a KeyUpdate
  // would then break the connection).
  ssize_t send_some(const char* data, size_t n) {
    if (!write_progress) {
      for (;;) {
        ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
        if (r >= 0) bytes_out += static_cast<uint64_t>(r);
        if (r >= 0 || errno != EINTR) return r;
      }
    }
    const bool watch = write_progress->bounds.until_peer_speaks && !tls_active;
    for (;;) {
      if (watch && peer_readable()) {
        peer_spoke = true;
        errno = ECONNABORTED;
        return -1;
      }
      ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) {
        bytes_out += static_cast<uint64_t>(r);
        write_progress->sent += static_cast<uint64_t>(r);
        return r;
      }
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      pollfd p{fd, static_cast<short>(POLLOUT | (watch ? POLLIN : 0)), 0};
      if (::poll(&p, 1, 250) < 0 && errno != EINTR) return -1;
      const char* why = nullptr;  // the socket's error says it as TimedOut
      if (int err = write_progress->check(std::chrono::steady_clock::now(), unacknowledged(), why);
          err != 0) {
        errno = err;
        return -1;
      }
    }
  }

  // Waits until the socket has data or the read deadline passes; 0 when readable, else
  // the errno to report.
  int wait_for_data() const {
    if (!read_deadline) return 0;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *read_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX)));
      if (r > 0) return 0;
      if (r < 0 && errno != EINTR) return errno;
    }
  }

  ~Impl() { release(); }

  void release() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
    ssl = nullptr;
    ctx = nullptr;
    fd = -1;
    tls_active = false;
  }

  size_t available() const { return rbuf.size() - rpos; }

  void consume(size_t n) {
    rpos += n;
    if (rpos == rbuf.size()) {
      rbuf.clear();
      rpos = 0;
    } else if (rpos > 64 * 1024 && rpos * 2 > rbuf.size()) {
      rbuf.erase(0, rpos);
      rpos = 0;
    }
  }

  NetError tls_error(int ret, const char* what);
  bool peer_spoke_now();
  NetResult<size_t> raw_read(char* out, size_t n);
  NetStatus raw_write(const char* data, size_t n, size_t& written);
  NetResult<size_t> fill();
};

// --- the socket BIO: plain send/recv so that errno is ours and writes never raise SIGPIPE.

namespace {

int bio_write(BIO* bio, const char* data, int len) {
  auto* impl = static_cast<TlsStream::Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t r = impl->send_some(data, static_cast<size_t>(len));
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    impl->bio_errno = errno;
    return -1;
  }
}

int bio_read(BIO* bio, char* out, int len) {
  auto* impl = static_cast<TlsStream::Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (impl->read_without_waiting) {
    for (;;) {
      ssize_t r = ::recv(impl->fd, out, static_cast<size_t>(len), MSG_DONTWAIT);
      if (r >= 0) return static_cast<int>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(bio);
        return -1;
      }
      impl->bio_errno = errno;
      return -1;
    }
  }
  if (int err = impl->wait_for_data(); err != 0) {
    impl->bio_errno = err;
    return -1;
  }
  for (;;) {
    ssize_t r = ::recv(impl->fd, out, static_cast<size_t>(len), 0);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    impl->bio_errno = errno;
    return -1;
  }
}

long bio_ctrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO*) { return 1; }

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ormel socket");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
      BIO_meth_set_destroy(m, bio_destroy);
    }
    return m;
  }();
  return method;
}

}  // namespace

NetError TlsStream::Impl::tls_error(int ret, const char* what) {
  int code = SSL_get_error(ssl, ret);
  unsigned long first = ERR_peek_error();
  if (code == SSL_ERROR_SYSCALL || (code == SSL_ERROR_SSL && bio_errno != 0)) {
    if (bio_errno != 0) {
      ERR_clear_error();
      return NetError::from_errno(bio_errno);
    }
    if (first == 0) return closed_by_peer();
  }
  if (code == SSL_ERROR_ZERO_RETURN) return closed_by_peer();
  if (code == SSL_ERROR_SSL && ERR_GET_LIB(first) == ERR_LIB_SSL &&
      ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return closed_by_peer();
  }
  std::string text = take_openssl_errors();
  if (text.empty()) text = std::string(what) + " failed (SSL error " + std::to_string(code) + ")";
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return NetError::custom(NetErrorKind::Tls, std::move(text));
}

// Reads what the peer sent so far without waiting: TLS records that carry no application data
// (a KeyUpdate, which OpenSSL answers at once, a session ticket) are taken in and count for
// nothing. Whether the peer said something: application bytes (then buffered), its end of the
// connection or a failure (then noted for the next read to report).
bool TlsStream::Impl::peer_spoke_now() {
  if (available() > 0 || eof_noted || error_noted) return true;
  if (!tls_active) return socket_readable();
  while (SSL_pending(ssl) > 0 || socket_readable()) {
    const size_t old = rbuf.size();
    rbuf.resize(old + READ_CHUNK);
    ERR_clear_error();
    bio_errno = 0;
    read_without_waiting = true;
    const int r = SSL_read(ssl, rbuf.data() + old, static_cast<int>(READ_CHUNK));
    read_without_waiting = false;
    rbuf.resize(old + static_cast<size_t>(std::max(r, 0)));
    if (r > 0) return true;
    const int code = SSL_get_error(ssl, r);
    // Housekeeping only, or a record not whole yet: whatever more came is looked at again.
    if (code == SSL_ERROR_WANT_READ) continue;
    if (code == SSL_ERROR_ZERO_RETURN) eof_noted = true;
    else error_noted = tls_error(r, "TLS read");
    return true;
  }
  return false;
}

NetResult<size_t> TlsStream::Impl::raw_read(char* out, size_t n) {
  if (fd < 0) return not_connected();
  if (error_noted) {
    NetError e = std::move(*error_noted);
    error_noted.reset();
    return e;
  }
  if (eof_noted) return size_t{0};
  if (!tls_active) {
    if (int err = wait_for_data(); err != 0) return NetError::from_errno(err);
    for (;;) {
      ssize_t r = ::recv(fd, out, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return NetError::from_errno(errno);
    }
  }
  ERR_clear_error();
  bio_errno = 0;
  int r = SSL_read(ssl, out, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  if (r > 0) return static_cast<size_t>(r);
  if (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN) return size_t{0};  // close_notify
  return tls_error(r, "TLS read");
}

NetStatus TlsStream::Impl::raw_write(const char* data, size_t n, size_t& written) {
  written = 0;
  if (fd < 0) return not_connected();
  if (!tls_active) {
    for (;;) {
      ssize_t r = send_some(data, n);
      if (r >= 0) {
        written = static_cast<size_t>(r);
        return {};
      }
      if (errno == EINTR) continue;
      return NetError::from_errno(errno);
    }
  }
  // With the peer's word awaited, a record at a time, each after a look at what the peer sent:
  // its word stops the write, TLS housekeeping (taken in here, between our records) does not.
  size_t take = std::min<size_t>(n, INT_MAX);
  if (write_progress && write_progress->bounds.until_peer_speaks) {
    if (peer_readable() && peer_spoke_now()) {
      peer_spoke = true;
      return NetError::from_errno(ECONNABORTED);
    }
    take = std::min<size_t>(take, SSL3_RT_MAX_PLAIN_LENGTH);
  }
  ERR_clear_error();
  bio_errno = 0;
  int r = SSL_write(ssl, data, static_cast<int>(take));
  if (r > 0) {
    written = static_cast<size_t>(r);
    return {};
  }
  return tls_error(r, "TLS write");
}

NetResult<size_t> TlsStream::Impl::fill() {
  size_t old = rbuf.size();
  rbuf.resize(old + READ_CHUNK);
  auto r = raw_read(rbuf.data() + old, READ_CHUNK);
  rbuf.resize(old + (r.ok() ? *r : 0));
  return r;
}

// --- addresses

std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "?";
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

NetResult<SocketAddress> resolve_first_address(const std::string& host, uint16_t port) {
  SocketAddress out;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr = v4;
    out.length = sizeof(sockaddr_in);
    return out;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = v6;
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  if (host.empty() || host.find('\0') != std::string::npos) {
    return NetError::custom(NetErrorKind::HostNotFound, "no host name");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM && errno != 0) return NetError::from_errno(errno, false);
    return NetError::custom(NetErrorKind::HostNotFound, gai_strerror(rc));
  }
  if (!res || res->ai_addrlen > sizeof out.storage) {
    if (res) freeaddrinfo(res);
    return NetError::custom(NetErrorKind::HostNotFound, "the host name has no address");
  }
  std::memcpy(&out.storage, res->ai_addr, res->ai_addrlen);
  out.length = res->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

// --- the TLS context, shared by every connection

namespace {

// The trusted roots are read from the files OpenSSL's default paths name, so a change of
// SSL_CERT_FILE or SSL_CERT_DIR (tests switch authorities) calls for a new context.
std::string trust_key() {
  std::string key;
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* v = std::getenv(name);
    key += v ? v : "";
    key += '\n';
  }
  return key;
}

// The system's trusted roots. OpenSSL's default paths read the whole bundle file at once
// (some 140 certificates: about 30 ms of every start) besides the hashed folder; the hashed
// folder alone is read lazily, one file per issuer a chain asks for. When the environment
// names its own file or folder (SSL_CERT_FILE, SSL_CERT_DIR), or the system folder holds no
// hashed names, the default paths are used as they are.
bool load_system_roots(SSL_CTX* ctx) {
  if (std::getenv(X509_get_default_cert_file_env()) || std::getenv(X509_get_default_cert_dir_env()))
    return SSL_CTX_set_default_verify_paths(ctx) == 1;
  const char* folder = X509_get_default_cert_dir();
  if (folder && folder_has_hashed_certificates(folder) &&
      SSL_CTX_load_verify_dir(ctx, folder) == 1)
    return true;
  ERR_clear_error();
  return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

NetResult<SSL_CTX*> build_client_context() {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  auto failed = [&](const char* what) {
    std::string text = take_openssl_errors();
    if (ctx) SSL_CTX_free(ctx);
    return NetError::custom(NetErrorKind::TlsSetup, text.empty() ? what : what + (": " + text));
  };
  if (!ctx) return failed("cannot create the TLS context");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return failed("cannot require TLS 1.2");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!load_system_roots(ctx)) {
    return failed("cannot load the system's trusted certificates");
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (std::string_view pem : EXTRA_ROOT_CERTIFICATE) {
    BIO* mem = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!mem) continue;
    if (X509* cert = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // already present is fine
      X509_free(cert);
    }
    BIO_free(mem);
  }
  ERR_clear_error();  // unparsable extra certificates are skipped silently
  return ctx;
}

NetResult<SSL_CTX*> shared_client_context() {
  static std::mutex mu;
  static SSL_CTX* shared = nullptr;
  static std::string shared_key;
  std::string key = trust_key();
  std::lock_guard lock(mu);
  if (!shared || key != shared_key) {
    auto built = build_client_context();
    if (!built.ok()) return built.take_error();
    if (shared) SSL_CTX_free(shared);
    shared = *built;
    shared_key = std::move(key);
  }
  SSL_CTX_up_ref(shared);  // the caller's reference, let go with SSL_CTX_free
  return shared;
}

}  // namespace

bool folder_has_hashed_certificates(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    // OpenSSL's names: the subject hash as 8 hex digits, a dot, a number ("9d04f354.0").
    std::string_view name = entry->d_name;
    if (name.size() < 10 || name[8] != '.') continue;
    bool hex = std::all_of(name.begin(), name.begin() + 8,
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    bool number = std::all_of(name.begin() + 9, name.end(),
                              [](char c) { return c >= '0' && c <= '9'; });
    if (hex && number) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

void prepare_tls_context() {
  if (auto ctx = shared_client_context(); ctx.ok()) SSL_CTX_free(*ctx);
}

// --- the stream

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

TlsStream TlsStream::adopt(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return TlsStream(std::move(impl));
}

NetResult<TlsStream> TlsStream::connect(const std::string& host, uint16_t port) {
  auto address = resolve_first_address(host, port);
  if (!address.ok()) return address.take_error();
  return connect_to(*address);
}

NetResult<TlsStream> TlsStream::connect_to(const SocketAddress& address,
                                           std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (impl->fd < 0) return NetError::from_errno(errno, false);
  int fd = impl->fd;

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return NetError::from_errno(errno, false);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return NetError::custom(NetErrorKind::TimedOut, "connection timed out");
      }
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return NetError::from_errno(errno, false);
      if (r == 0) continue;  // the deadline check above ends it
      break;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      return NetError::from_errno(errno, false);
    }
    if (so_error != 0) return NetError::from_errno(so_error, false);
  }

  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return NetError::from_errno(errno, false);
  }
  // A failure to set a timeout is not fatal; the connection works without it.
  set_timeout(fd, SO_RCVTIMEO, LOGIN_RECEIVE_TIMEOUT);
  set_timeout(fd, SO_SNDTIMEO, SEND_TIMEOUT);
  return TlsStream(std::move(impl));
}

NetStatus TlsStream::prepare_tls(const std::string& host) {
  if (!impl_) return not_connected();
  Impl& s = *impl_;
  if (s.fd < 0) return not_connected();
  if (s.ssl) {
    SSL_free(s.ssl);
    s.ssl = nullptr;
  }
  if (s.ctx) {
    SSL_CTX_free(s.ctx);
    s.ctx = nullptr;
  }
  ERR_clear_error();
  auto setup_failed = [&](const char* what) {
    std::string text = take_openssl_errors();
    if (s.ssl) SSL_free(s.ssl);
    if (s.ctx) SSL_CTX_free(s.ctx);
    s.ssl = nullptr;
    s.ctx = nullptr;
    return NetError::custom(NetErrorKind::TlsSetup, text.empty() ? what : what + (": " + text));
  };

  auto ctx = shared_client_context();
  if (!ctx.ok()) return ctx.take_error();
  s.ctx = *ctx;

  s.ssl = SSL_new(s.ctx);
  if (!s.ssl) return setup_failed("cannot create the TLS connection");
  SSL_set_hostflags(s.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (host.empty() || host.find('\0') != std::string::npos || SSL_set1_host(s.ssl, host.c_str()) != 1) {
    return setup_failed("cannot set the server name to verify");
  }
  if (!is_ip_literal(host) && SSL_set_tlsext_host_name(s.ssl, host.c_str()) != 1) {
    return setup_failed("cannot set the server name indication");
  }
  BIO_METHOD* method = socket_bio_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return setup_failed("cannot create the socket BIO");
  BIO_set_data(bio, impl_.get());
  SSL_set_bio(s.ssl, bio, bio);
  return {};
}

NetStatus TlsStream::start_tls(const std::string& host) {
  auto prepared = prepare_tls(host);
  if (!prepared.ok()) return prepared;
  return start_tls();
}

NetStatus TlsStream::start_tls() {
  if (!impl_) return not_connected();
  Impl& s = *impl_;
  if (s.fd < 0) return not_connected();
  if (s.tls_active) return {};
  if (!s.ssl) {
    return NetError::custom(NetErrorKind::TlsSetup, "TLS was not prepared for this connection");
  }
  if (s.available() > 0) {
    return NetError::custom(NetErrorKind::Tls,
                            "the server sent unencrypted data before the TLS handshake");
  }
  ERR_clear_error();
  s.bio_errno = 0;
  int r = SSL_connect(s.ssl);
  if (r != 1) return s.tls_error(r, "TLS handshake");
  s.tls_active = true;
  return {};
}

bool TlsStream::is_tls() const { return impl_ && impl_->tls_active; }

size_t TlsStream::buffered() const { return impl_ ? impl_->available() : 0; }

NetResult<std::string> TlsStream::read_line(size_t max_length) {
  if (!impl_) return not_connected();
  Impl& s = *impl_;
  size_t scanned = s.rpos;
  for (;;) {
    size_t nl = s.rbuf.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > s.rpos && s.rbuf[end - 1] == '\r') --end;
      if (end - s.rpos > max_length) {
        return NetError::custom(NetErrorKind::LineTooLong, "the server sent a line that is too long");
      }
      std::string line = s.rbuf.substr(s.rpos, end - s.rpos);
      s.consume(nl + 1 - s.rpos);
      return line;
    }
    // Without the terminator: allow one CR beyond the bound.
    if (s.available() > max_length + 1) {
      return NetError::custom(NetErrorKind::LineTooLong, "the server sent a line that is too long");
    }
    scanned = s.rbuf.size();
    auto got = s.fill();
    if (!got.ok()) return got.take_error();
    if (*got == 0) return closed_by_peer();
  }
}

NetResult<std::string> TlsStream::read_exact(size_t n) {
  if (!impl_) return not_connected();
  Impl& s = *impl_;
  std::string out;
  size_t take = std::min(n, s.available());
  out.reserve(n);
  out.append(s.rbuf, s.rpos, take);
  s.consume(take);
  while (out.size() < n) {
    size_t old = out.size();
    size_t want = std::min<size_t>(n - old, 256 * 1024);
    out.resize(old + want);
    auto got = s.raw_read(out.data() + old, want);
    out.resize(old + (got.ok() ? *got : 0));
    if (!got.ok()) return got.take_error();
    if (*got == 0) return closed_by_peer();
  }
  return out;
}

NetResult<size_t> TlsStream::read_some(char* out, size_t capacity) {
  if (!impl_) return not_connected();
  Impl& s = *impl_;
  if (s.available() > 0) {
    size_t take = std::min(capacity, s.available());
    std::memcpy(out, s.rbuf.data() + s.rpos, take);
    s.consume(take);
    return take;
  }
  return s.raw_read(out, capacity);
}

NetStatus TlsStream::write_all(std::string_view data) {
  if (!impl_) return not_connected();
  Impl& s = *impl_;
  while (!data.empty()) {
    size_t written = 0;
    auto r = s.raw_write(data.data(), data.size(), written);
    if (!r.ok() && s.peer_spoke) {
      return NetError::custom(NetErrorKind::ConnectionAborted,
                              "the server answered before the end of what was written");
    }
    if (!r.ok()) return r;
    if (written == 0) return NetError::from_errno(EPIPE);
    data.remove_prefix(written);
  }
  return {};
}

NetStatus TlsStream::wait_readable_while_sending(std::chrono::milliseconds quiet) {
  if (!impl_ || impl_->fd < 0) return not_connected();
  Impl& s = *impl_;
  if (s.peer_spoke_now()) return {};
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> drained_at;
  for (;;) {
    const int left = s.unacknowledged();
    const auto now = Clock::now();
    if (left == 0 && !drained_at) drained_at = now;
    Clock::time_point until = now + std::chrono::milliseconds(250);
    if (left == 0) {
      until = *drained_at + quiet;
      if (now >= until) return NetError::custom(NetErrorKind::TimedOut, "no reply came");
    } else if (s.write_progress) {
      const char* why = nullptr;
      if (s.write_progress->check(now, left, why) != 0)
        return NetError::custom(NetErrorKind::TimedOut, why);
    }
    // While bytes still leave, a look at them every quarter of a second.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                std::chrono::milliseconds(1);
    if (left > 0) wait = std::min(wait, std::chrono::milliseconds(250));
    pollfd p{s.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(wait.count(), INT_MAX)));
    // A reply, or the end of the connection (the read says which); TLS housekeeping (a
    // KeyUpdate, a session ticket) is taken in and the wait goes on.
    if (r > 0 && s.peer_spoke_now()) return {};
    if (r < 0 && errno != EINTR) return NetError::from_errno(errno);
  }
}

void TlsStream::set_write_bounds(std::optional<WriteBounds> bounds) {
  if (!impl_) return;
  impl_->peer_spoke = false;
  if (!bounds) {
    impl_->write_progress.reset();
    return;
  }
  Impl::WriteProgress progress;
  progress.bounds = *bounds;
  progress.moved_at = progress.window_at = std::chrono::steady_clock::now();
  // Bytes queued before the bound count as sent, so that their acknowledgement is progress too.
  progress.sent = static_cast<uint64_t>(impl_->unacknowledged());
  impl_->write_progress = progress;
}

void TlsStream::set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (impl_) impl_->read_deadline = deadline;
}

bool TlsStream::set_receive_timeout(std::chrono::milliseconds timeout) {
  return impl_ && impl_->fd >= 0 && set_timeout(impl_->fd, SO_RCVTIMEO, timeout);
}

bool TlsStream::set_send_timeout(std::chrono::milliseconds timeout) {
  return impl_ && impl_->fd >= 0 && set_timeout(impl_->fd, SO_SNDTIMEO, timeout);
}

bool TlsStream::peer_spoke_now() { return impl_ && impl_->fd >= 0 && impl_->peer_spoke_now(); }

uint64_t TlsStream::written() const { return impl_ ? impl_->bytes_out : 0; }

bool TlsStream::sent_through(uint64_t position) const {
  if (!impl_) return true;
  const uint64_t unsent = static_cast<uint64_t>(impl_->unsent());
  return impl_->bytes_out < unsent || impl_->bytes_out - unsent >= position;
}

WriteBreach TlsStream::write_breach() const {
  return impl_ && impl_->write_progress ? impl_->write_progress->broken : WriteBreach::None;
}

bool TlsStream::all_acknowledged() const { return !impl_ || impl_->unacknowledged() == 0; }

void TlsStream::close() {
  if (impl_) impl_->release();
}

void TlsStream::abort() {
  if (!impl_ || impl_->fd < 0) return;
  set_abort_on_close(true);
  impl_->release();
}

void TlsStream::set_abort_on_close(bool armed) {
  if (!impl_ || impl_->fd < 0) return;
  const linger how{armed ? 1 : 0, 0};
  (void)::setsockopt(impl_->fd, SOL_SOCKET, SO_LINGER, &how, sizeof how);
}

bool TlsStream::is_open() const { return impl_ && impl_->fd >= 0; }

int TlsStream::native_handle() const { return impl_ ? impl_->fd : -1; }

}  // namespace ormel
