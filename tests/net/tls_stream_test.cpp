// The TLS stream against small peers on the loopback: verification, error kinds of the
// failures users meet (refused, reset, closed, timed out, bad certificate), and the plain
// start with a later switch to TLS.
#include "net/tls_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "net/root_certificates.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

// A listener on 127.0.0.1 with a free port; serves one connection on a thread.
class OnePeer {
 public:
  // Leaves sin_port at zero from the value-initialised address, so bind lets the kernel pick a
  // free port on the loopback, which getsockname then reads back.
  OnePeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // getsockname writes into the same address struct, so len must hold its size on entry.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The port comes back in network byte order, hence ntohs.
    port_ = ntohs(a.sin_port);
  }
  // Joins first, so the listening socket stays open for as long as the thread may still be
  // accepting on it.
  ~OnePeer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Accepts exactly one connection on a new thread, hands the accepted socket to behaviour and
  // closes it once behaviour returns. The behaviour is copied into the thread, but this is
  // captured, so the peer must outlive the thread; the destructor's join sees to that.
  void serve(std::function<void(int)> behaviour) {
    thread_ = std::thread([this, behaviour] {
      // If accept fails, the behaviour never runs and the thread simply ends.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      behaviour(c);
      ::close(c);
    });
  }
  // Lets a test wait until the peer's behaviour has finished before it checks what that behaviour
  // recorded; it does nothing when no thread is running.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The listening socket, closed only in the destructor.
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Loads the certificate chain and key from the PEM files named in ck. A non-zero max_version pins
// the server to exactly that one protocol version, and the security level drops to 0 so the
// library's default level does not rule out the old versions on the server side.
SSL_CTX* server_context(const test::CertKey& ck, int max_version = 0) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, ck.cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, ck.key.c_str(), SSL_FILETYPE_PEM);
  if (max_version) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, max_version);
    SSL_CTX_set_max_proto_version(ctx, max_version);
  }
  return ctx;
}

// Handshakes as a server on `fd`, then runs `then` with the connection (when it succeeded).
void tls_serve(int fd, const test::CertKey& ck, const std::function<void(SSL*)>& then = {},
               int max_version = 0) {
  test::BlockSigpipe no_sigpipe;
  SSL_CTX* ctx = server_context(ck, max_version);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // then runs only after a successful handshake. On failure the connection is freed at once, and
  // the client's start_tls meets the error the test checks.
  if (SSL_accept(ssl) == 1 && then) then(ssl);
  // The SSL and its context are freed here, but fd is not closed: OnePeer closes it after the
  // behaviour returns.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// Reads one byte per SSL_read until a newline or a failed read. The newline is dropped but a
// carriage return before it is kept, so "A1 NOOP\r\n" comes back as "A1 NOOP\r".
std::string ssl_read_line(SSL* ssl) {
  std::string line;
  char c;
  while (SSL_read(ssl, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// MSG_NOSIGNAL makes a send on a socket whose peer has gone fail with an error instead of raising
// SIGPIPE.
void send_all(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// The plain-socket counterpart of ssl_read_line. It also returns when the peer closes, so a
// behaviour can use it to wait until the client goes.
std::string recv_line(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

// Linger on with a zero timeout makes the later close send a reset instead of an orderly FIN; it
// takes effect when OnePeer closes the socket after the behaviour returns.
void reset_now(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

class TlsStreamTest : public ::testing::Test {
 protected:
  test::TrustTestCa trust_;  // the test root is the only trusted one
};

// Runs once with an address and once with a name. Both must verify against the test server
// certificate, but only the name may be sent as SNI.
TEST_F(TlsStreamTest, ImplicitTlsVerifiesNameAndCarriesLinesAndBytes) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    OnePeer peer;
    std::string got;
    // Stays "(none)" when the client sends no server name.
    std::string sni = "(none)";
    peer.serve([&](int fd) {
      tls_serve(fd, test::test_ca().server, [&](SSL* ssl) {
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni = name;
        got = ssl_read_line(ssl);
        // Two lines with different endings (CRLF, then a bare LF), then ten bytes with no line
        // end. read_line must take both endings and strip them, and read_exact must then get
        // exactly the ten bytes left over.
        std::string reply = "* OK hello\r\nline two\nABCDEFGHIJ";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        ssl_read_line(ssl);  // wait for the client to finish
      });
    });
    auto s = TlsStream::connect(host, peer.port());
    ASSERT_TRUE(s.ok()) << s.error().diagnostic();
    // connect gives a plain stream; TLS begins only with start_tls.
    EXPECT_FALSE(s->is_tls());
    auto tls = s->start_tls(host);
    ASSERT_TRUE(tls.ok()) << tls.error().diagnostic();
    EXPECT_TRUE(s->is_tls());
    ASSERT_TRUE(s->write_all("A1 NOOP\r\n").ok());
    auto l1 = s->read_line(100);
    ASSERT_TRUE(l1.ok()) << l1.error().diagnostic();
    EXPECT_EQ(*l1, "* OK hello");
    auto l2 = s->read_line(100);
    ASSERT_TRUE(l2.ok());
    EXPECT_EQ(*l2, "line two");
    auto bytes = s->read_exact(10);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, "ABCDEFGHIJ");
    ASSERT_TRUE(s->write_all("done\n").ok());
    peer.join();
    // The server's reader keeps the \r, so this checks that write_all sent the bytes exactly as
    // given.
    EXPECT_EQ(got, "A1 NOOP\r");
    EXPECT_EQ(sni, host == "localhost" ? "localhost" : "(none)");  // no SNI for an address
  }
}

// Each case serves a certificate that must fail verification in its own way. The error must be of
// kind Tls, and its display must carry both the general verify failure and OpenSSL's specific
// reason.
TEST_F(TlsStreamTest, CertificateFailuresAreTlsErrorsWithOpenSslText) {
  struct Case {
    const char* what;
    test::CertKey cert;
    const char* text;
  };
  const Case cases[] = {
      {"self-signed", test::test_ca().untrusted, "self-signed certificate"},
      {"wrong name", test::wrong_name_server_cert(), "hostname mismatch"},
      {"expired", test::expired_server_cert(), "certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnePeer peer;
    // No follow-up is passed: the handshake fails when the client aborts, so tls_serve just frees
    // the connection.
    peer.serve([&](int fd) { tls_serve(fd, c.cert); });
    auto s = TlsStream::connect("localhost", peer.port());
    ASSERT_TRUE(s.ok());
    auto tls = s->start_tls("localhost");
    ASSERT_FALSE(tls.ok());
    EXPECT_EQ(tls.error().kind, NetErrorKind::Tls) << tls.error().diagnostic();
    EXPECT_NE(tls.error().display().find("certificate verify failed"), std::string::npos);
    EXPECT_NE(tls.error().display().find(c.text), std::string::npos) << tls.error().display();
    // Closing the client side lets the peer's thread finish before the join.
    s->close();
    peer.join();
  }
}

TEST_F(TlsStreamTest, TlsOneTwoAndNewerOnly) {
  struct Case {
    int version;
    bool works;
  };
  for (const Case c : {Case{TLS1_VERSION, false}, Case{TLS1_1_VERSION, false},
                       Case{TLS1_2_VERSION, true}, Case{TLS1_3_VERSION, true}}) {
    SCOPED_TRACE(c.version);
    OnePeer peer;
    peer.serve([&](int fd) { tls_serve(fd, test::test_ca().server, {}, c.version); });
    auto s = TlsStream::connect("127.0.0.1", peer.port());
    ASSERT_TRUE(s.ok());
    auto tls = s->start_tls("127.0.0.1");
    EXPECT_EQ(tls.ok(), c.works);
    if (!tls.ok()) {
      EXPECT_EQ(tls.error().kind, NetErrorKind::Tls) << tls.error().diagnostic();
    }
    s->close();
    peer.join();
  }
}

// Three peers break the handshake after the ClientHello: an abrupt reset, a reset after one byte,
// and an orderly close. The kind must name the network cause rather than Tls, and the diagnostic
// must contain that kind's name.
TEST_F(TlsStreamTest, PeerFailuresDuringTheHandshakeHaveNetworkKinds) {
  struct Case {
    const char* what;
    std::function<void(int)> peer;
    NetErrorKind kind;
  };
  const Case cases[] = {
      {"reset",
       [](int fd) {
         char b[4096];
         ::recv(fd, b, sizeof b, 0);
         reset_now(fd);
       },
       NetErrorKind::ConnectionReset},
      {"reset after a byte",
       [](int fd) {
         // Reads only a part of what the client sent before answering.
         char b[16];
         ::recv(fd, b, sizeof b, 0);
         // One byte goes out before the reset, so the client has begun to read a reply when the
         // connection goes.
         send_all(fd, "\x16");
         reset_now(fd);
       },
       NetErrorKind::ConnectionReset},
      {"closed",
       [](int fd) {
         // Read the whole ClientHello first: closing with unread bytes would send a reset.
         char b[4096];
         ::recv(fd, b, sizeof b, 0);
         ::shutdown(fd, SHUT_WR);
         // Waits for the client to close its side; only then does the thread return and OnePeer
         // close the socket.
         while (::recv(fd, b, sizeof b, 0) > 0) {
         }
       },
       NetErrorKind::UnexpectedEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnePeer peer;
    peer.serve(c.peer);
    auto s = TlsStream::connect("127.0.0.1", peer.port());
    ASSERT_TRUE(s.ok());
    auto tls = s->start_tls("127.0.0.1");
    ASSERT_FALSE(tls.ok());
    EXPECT_EQ(tls.error().kind, c.kind) << tls.error().diagnostic();
    EXPECT_NE(tls.error().diagnostic().find(net_error_kind_name(c.kind)), std::string::npos);
    s->close();
    peer.join();
  }
}

// Three failures of a plain stream: a connect to a port nobody listens on, a read that waits past
// its receive timeout, and a read that meets the end of the stream inside an unfinished line.
TEST_F(TlsStreamTest, ConnectRefusedAndReadTimeoutAndEndOfStream) {
  int port;
  {
    OnePeer unused;  // a port that is free once this closes
    port = unused.port();
  }
  auto refused = TlsStream::connect("127.0.0.1", static_cast<uint16_t>(port));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, NetErrorKind::ConnectionRefused);
  // The diagnostic is checked word for word, in a form that gives the OS error code, its kind and
  // the system's message.
  EXPECT_EQ(refused.error().diagnostic(),
            "Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" }");

  OnePeer peer;
  peer.serve([](int fd) {
    // A line with no newline, so read_line can end only by the timeout.
    send_all(fd, "* OK partial");
    recv_line(fd);  // until the client goes
  });
  auto s = TlsStream::connect("127.0.0.1", peer.port());
  ASSERT_TRUE(s.ok());
  // With a 200 ms receive timeout the read fails as TimedOut instead of blocking, since the peer
  // sends nothing more.
  ASSERT_TRUE(s->set_receive_timeout(std::chrono::milliseconds(200)));
  auto timed_out = s->read_line(100);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind, NetErrorKind::TimedOut) << timed_out.error().diagnostic();
  // Closing ends the peer's recv_line, so the join returns.
  s->close();
  peer.join();

  OnePeer closing;
  // The peer sends an unterminated line and closes at once.
  closing.serve([](int fd) { send_all(fd, "* OK cut"); });
  auto c = TlsStream::connect("127.0.0.1", closing.port());
  ASSERT_TRUE(c.ok());
  // Joined before the read so that the close has surely happened; read_line then meets the end of
  // the stream with its line unfinished.
  closing.join();
  auto eof = c->read_line(100);
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().kind, NetErrorKind::UnexpectedEof);
}

// The peer reads one line, then resets. Later writes must fail as BrokenPipe or ConnectionReset,
// and the process must not die of SIGPIPE.
TEST_F(TlsStreamTest, WritingToAGoneServerFailsWithoutSignal) {
  // No SIGPIPE handling here: the stream itself must keep the signal away.
  OnePeer peer;
  // The peer resets only once the connection is surely up on both sides; a reset that beats
  // the end of the connect would fail the connect instead.
  peer.serve([](int fd) {
    recv_line(fd);
    reset_now(fd);
  });
  auto s = TlsStream::connect("127.0.0.1", peer.port());
  ASSERT_TRUE(s.ok());
  // This is the line the peer's recv_line waits for before it resets.
  ASSERT_TRUE(s->write_all("hello\r\n").ok());
  peer.join();
  NetStatus last;
  // Writes just after a reset may still land in the send buffer, so up to 50 writes of 64 KiB each
  // (3,276,800 bytes in all) are tried; the loop stops at the first failure.
  for (int i = 0; i < 50 && last.ok(); ++i) last = s->write_all(std::string(65536, 'x'));
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(last.error().kind == NetErrorKind::BrokenPipe ||
              last.error().kind == NetErrorKind::ConnectionReset)
      << last.error().diagnostic();
}

// The server answers STARTTLS and, in the same send, adds a line that came before any handshake.
// start_tls must refuse to go on while such cleartext bytes are buffered.
TEST_F(TlsStreamTest, StartTlsRefusesBytesThatCameInTheClear) {
  OnePeer peer;
  peer.serve([](int fd) {
    recv_line(fd);
    // Both lines leave in one send, so the client reads them together, and the second stays
    // buffered after read_line takes the first.
    send_all(fd, "A1 OK Begin TLS now\r\n* OK injected\r\n");
    recv_line(fd);
  });
  auto s = TlsStream::connect("127.0.0.1", peer.port());
  ASSERT_TRUE(s.ok());
  // The host is given here in advance, so start_tls below is called without one.
  ASSERT_TRUE(s->prepare_tls("127.0.0.1").ok());
  ASSERT_TRUE(s->write_all("A1 STARTTLS\r\n").ok());
  auto ok = s->read_line(100);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "A1 OK Begin TLS now");
  // Exactly the injected line, with its CRLF, is read from the socket but not yet handed out.
  EXPECT_EQ(s->buffered(), std::string("* OK injected\r\n").size());
  auto tls = s->start_tls();
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().kind, NetErrorKind::Tls);
  s->close();
  peer.join();
}

// Each case fills a fresh directory and checks whether the function finds file names of the hashed
// form. Upper-case letters and a two-digit suffix count. Seven or nine characters before the dot,
// a non-digit suffix or an empty suffix do not.
TEST(SystemRoots, HashedFolderIsRecognisedByItsNames) {
  struct Case {
    std::vector<std::string> files;
    bool hashed;
  };
  const Case cases[] = {
      {{}, false},
      {{"ca-certificates.crt", "README"}, false},
      {{"ca-certificates.crt", "9d04f354.0"}, true},
      {{"9D04F354.12"}, true},
      {{"9d04f354.x", "9d04f35.0", "9d04f3540.0", "9d04f354."}, false},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    // Every file holds just "x"; only the names matter.
    for (const std::string& f : c.files) test::write_file(dir.path() / f, "x");
    EXPECT_EQ(folder_has_hashed_certificates(dir.path().string()), c.hashed)
        << testing::PrintToString(c.files);
  }
  // A folder that does not exist gives false rather than an error.
  EXPECT_FALSE(folder_has_hashed_certificates("/no/such/folder"));
}

// Without SSL_CERT_FILE and SSL_CERT_DIR only the system's roots count: the test root is
// not among them.
TEST(SystemRoots, WithoutTheEnvironmentTheTestRootIsNotTrusted) {
  (void)test::test_ca();
  auto file = test::ScopedEnv::unset("SSL_CERT_FILE");
  auto dir = test::ScopedEnv::unset("SSL_CERT_DIR");
  OnePeer peer;
  // The server presents the test server certificate, whose root is not among the system's roots.
  peer.serve([&](int fd) { tls_serve(fd, test::test_ca().server); });
  auto s = TlsStream::connect("localhost", peer.port());
  ASSERT_TRUE(s.ok());
  auto tls = s->start_tls("localhost");
  ASSERT_FALSE(tls.ok());
  // The verify error for a chain whose issuer is found among no trusted roots.
  EXPECT_NE(tls.error().display().find("unable to get local issuer certificate"),
            std::string::npos)
      << tls.error().display();
  s->close();
  peer.join();
}

// Literals resolve as given, with the port appended and an IPv6 address in brackets. A name under
// .invalid must fail with a kind that is not a network kind.
TEST(ResolveFirstAddress, LiteralsAsTheyAreAndUnknownHostsNotFound) {
  auto v4 = resolve_first_address("127.0.0.1", 993);
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->text(), "127.0.0.1:993");
  auto v6 = resolve_first_address("::1", 143);
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->text(), "[::1]:143");
  auto none = resolve_first_address("no-such-host.invalid", 993);
  ASSERT_FALSE(none.ok());
  EXPECT_FALSE(is_network_kind(none.error().kind));
  EXPECT_TRUE(is_ip_literal("10.0.0.1"));
  EXPECT_TRUE(is_ip_literal("fe80::1"));
  EXPECT_FALSE(is_ip_literal("imap.example.se"));
}

// The single extra root must be one PEM certificate of a fixed text size and DER length, with the
// expected subject and issued by itself. Where the system has the same file installed, the bytes
// must match it exactly.
TEST(ExtraRootCertificate, IsTheTeliaRootAsShippedByCaCertificates) {
  ASSERT_EQ(EXTRA_ROOT_CERTIFICATE.size(), 1u);
  std::string_view pem = EXTRA_ROOT_CERTIFICATE[0];
  EXPECT_EQ(pem.size(), 1952u);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // PEM_read_bio_X509 returns null when the text holds no PEM certificate, which the assert below
  // catches.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  // With a null buffer, i2d_X509 only returns the length of the DER encoding.
  EXPECT_EQ(i2d_X509(cert, nullptr), 1400);
  char name[256];
  // X509_NAME_oneline writes the subject as slash-separated fields into the 256-byte buffer.
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  EXPECT_STREQ(name, "/C=FI/O=Telia Finland Oyj/CN=Telia Root CA v2");
  EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK);  // self-signed
  X509_free(cert);
  const std::string shipped =
      test::read_file("/usr/share/ca-certificates/mozilla/Telia_Root_CA_v2.crt");
  // An empty read skips the comparison, so the test still passes where the file is not installed.
  if (!shipped.empty()) {
    EXPECT_EQ(pem, shipped);
  }
}

}  // namespace
}  // namespace ormel
