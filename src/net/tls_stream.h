#pragma once
// A TCP connection to a mail server that starts in the clear and can be switched to TLS: at
// once (implicit TLS) or after the protocol's STARTTLS. Shared by IMAP and SMTP.
//
// Connecting: the host is resolved and only the FIRST address is tried; the connect waits at
// most CONNECT_TIMEOUT, then the socket is blocking with a receive timeout of
// LOGIN_RECEIVE_TIMEOUT (raise it with set_receive_timeout once logged in) and a send
// timeout of SEND_TIMEOUT. The socket is close-on-exec and writes never raise SIGPIPE.
//
// TLS: one context for the process (made on first use, and again when SSL_CERT_FILE or
// SSL_CERT_DIR change; prepare_tls_context makes it ahead of need): TLS 1.2 or newer, the
// system's trusted roots (its hashed certificate folder, read as chains need it; OpenSSL's
// default paths when SSL_CERT_FILE or SSL_CERT_DIR is set or the folder holds no hashed
// names) plus
// EXTRA_ROOT_CERTIFICATE, the chain and the host name verified against the host given to
// prepare_tls, which is also sent as SNI unless it is an IP address.
//
// Reading is buffered; buffered() tells how many received bytes are not consumed yet, which
// a caller must check before start_tls (bytes that arrived in the clear must never be taken
// as coming from inside TLS).
//
// A stream is used by one thread at a time. Destroying it closes the socket at once, without
// a TLS close_notify; the system still sends what was written before (close), unless the
// stream is aborted (abort) or armed to be (set_abort_on_close), which throws it away.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "net/net_error.h"

namespace ormel {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{12000};
inline constexpr std::chrono::milliseconds LOGIN_RECEIVE_TIMEOUT{20000};
inline constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{90000};
inline constexpr std::chrono::milliseconds SEND_TIMEOUT{90000};

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  std::string text() const;  // "127.0.0.1:993", "[::1]:993"
};

// True when `host` is an IPv4 or IPv6 address literal.
bool is_ip_literal(const std::string& host);

// An IP literal as it is; any other host through the system resolver. Only the first address
// of the answer is returned. No address → HostNotFound.
NetResult<SocketAddress> resolve_first_address(const std::string& host, uint16_t port);

// OpenSSL's queued errors of this thread as one text, oldest first (empty when there are
// none); empties the queue.
std::string take_openssl_errors();

// True when `folder` holds a certificate under OpenSSL's hashed name ("9d04f354.0").
bool folder_has_hashed_certificates(const std::string& folder);

// Builds the shared TLS context now, so the first connection does not wait for the trusted
// roots to load. Failures are left for prepare_tls to report.
void prepare_tls_context();

// How the bytes of a long write must move on (TlsStream::set_write_bounds).
struct WriteBounds {
  std::chrono::milliseconds stall{180000};
  size_t floor_bytes = 0;
  // The write stops as soon as the peer has said something (ConnectionAborted, "the server
  // answered before the end"): a peer that speaks in the middle refuses what it is given.
  // Inside TLS only application data and the end of the connection are its word: records that
  // carry none (a KeyUpdate, which is answered, a session ticket) are taken in and the write
  // goes on.
  bool until_peer_speaks = false;
};

// Which part of the write bounds broke.
enum class WriteBreach {
  None,
  Stalled,  // none of the bytes was acknowledged for the stall time
  TooSlow,  // fewer than the floor's bytes were in a stretch of it
};

class TlsStream {
 public:
  // resolve_first_address + connect_to.
  static NetResult<TlsStream> connect(const std::string& host, uint16_t port);
  // Connects to one address, waiting at most `timeout`; then blocking with the timeouts above.
  static NetResult<TlsStream> connect_to(const SocketAddress& address,
                                         std::chrono::milliseconds timeout = CONNECT_TIMEOUT);

  // Takes over a socket that is connected already (a socketpair end in tests, for example).
  static TlsStream adopt(int fd);

  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  // Builds the TLS context and connection for `host` (verification name and SNI) without
  // touching the socket. Failure → TlsSetup with OpenSSL's text.
  NetStatus prepare_tls(const std::string& host);
  // Runs the TLS handshake on the socket; prepare_tls first when it was not called. Refuses
  // (kind Tls) when bytes received in the clear are still buffered. A certificate or protocol
  // failure → Tls with OpenSSL's text (and the verification result); a socket failure during
  // the handshake → its system kind; the peer closing mid-handshake → UnexpectedEof.
  NetStatus start_tls();
  NetStatus start_tls(const std::string& host);
  bool is_tls() const;

  // Bytes received but not consumed yet.
  size_t buffered() const;

  // One line without its terminator (LF or CRLF). A line longer than `max_length` →
  // LineTooLong; end of stream before the line ended → UnexpectedEof.
  NetResult<std::string> read_line(size_t max_length);
  // Exactly n bytes; end of stream before → UnexpectedEof.
  NetResult<std::string> read_exact(size_t n);
  // Up to `capacity` bytes that are buffered or arrive in one read; 0 at end of stream.
  NetResult<size_t> read_some(char* out, size_t capacity);
  NetStatus write_all(std::string_view data);

  // Bounds every write by its progress instead of the send timeout: it fails with TimedOut once
  // the peer acknowledged none of the bytes for `stall`, or fewer than `floor_bytes` in a
  // stretch of `stall` (0: no floor), so that a line that trickles ends too. None: the send
  // timeout alone.
  void set_write_bounds(std::optional<WriteBounds> bounds);

  // Waits until the peer says something, for as long as the bytes written before still leave:
  // TimedOut when they break the write bounds, or when `quiet` has passed since the peer
  // acknowledged the last of them. Bytes received already end the wait at once; so does a
  // closed or broken connection (the read then says so). Inside TLS, records that carry no
  // application data (a KeyUpdate, a session ticket) are taken in and the wait goes on.
  NetStatus wait_readable_while_sending(std::chrono::milliseconds quiet);

  // Whether the peer has said something that a read hands out without waiting: application
  // bytes, or its end of the connection or a failure (which the read reports). TLS records
  // that carry no application data are taken in on the way and count for nothing.
  bool peer_spoke_now();

  // Every byte handed to the system so far (TLS records and handshake included): the position
  // in the connection's stream just after the last of them.
  uint64_t written() const;

  // What the system says of the bytes written so far, counted by sequence, so that it holds
  // after a reset too: whether every byte up to `position` (a value of written()) has left
  // this computer at least once, whatever was written after it, and whether the peer has
  // acknowledged every byte written. Where the system cannot say, the bytes count as gone.
  bool sent_through(uint64_t position) const;
  bool all_acknowledged() const;

  // Which part of the write bounds broke, once one did (the TimedOut of a write or of
  // wait_readable_while_sending); None while they hold or when none is set.
  WriteBreach write_breach() const;

  // A point in time after which every read that has to wait for the socket fails with
  // TimedOut, whatever the receive timeout; none lifts it. Bytes already received are still
  // handed out.
  void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Socket timeouts; false when the system refused the change.
  bool set_receive_timeout(std::chrono::milliseconds timeout);
  bool set_send_timeout(std::chrono::milliseconds timeout);

  // Closes the socket now; later reads and writes fail with NotConnected. The system goes on
  // sending what was written before, then ends the connection.
  void close();
  // Closes the socket abortively (SO_LINGER 0): the system throws away what was written and
  // has not left yet, and the peer gets a reset.
  void abort();
  // While armed, every end of the socket is abortive as abort() is: close(), the destructor,
  // and the socket's closing by the system when the process ends or runs another program.
  void set_abort_on_close(bool armed);
  bool is_open() const;
  int native_handle() const;

  struct Impl;  // opaque; public only for the socket BIO callbacks

 private:
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ormel
