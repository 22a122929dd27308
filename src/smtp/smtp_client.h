#pragma once
// Our SMTP submission client over the shared TLS stream. There is never a plain-text session:
// port 465 speaks TLS from the first byte, every other port must upgrade with STARTTLS before
// anything else is said. Login by AUTH PLAIN, else AUTH LOGIN. Every reply's code and text are
// kept in the error so the caller can tell a refused login from a refused recipient from a
// server that asks to try again later.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/net_error.h"
#include "smtp/smtp_text.h"
#include "net/tls_stream.h"
#include "util/expected.h"

namespace ormel {

enum class SmtpTlsMode {
  Implicit,          // TLS from the first byte (port 465)
  StartTlsRequired,  // STARTTLS before anything else; a server without it fails the session
};

inline SmtpTlsMode smtp_tls_mode_for_port(uint16_t port) {
  return port == 465 ? SmtpTlsMode::Implicit : SmtpTlsMode::StartTlsRequired;
}

// How long a session may take, phase by phase. The talk before the message has a fixed bound,
// so a server that trickles its replies cannot hold the session; the message itself is bounded
// by its progress, so a large message on a slow line goes through however long it takes.
struct SmtpBounds {
  // The connect, and every single read and write outside the message.
  std::chrono::seconds timeout{60};
  // From the connect to the server's go-ahead for the message (greeting, login, envelope),
  // however the server trickles its bytes; past it every read and write fails as timed out.
  // Zero: no such bound.
  std::chrono::seconds deadline{0};
  // While the message goes out and the server takes it: the longest time in which none of its
  // bytes moves on (RFC 5321 gives a server 3 minutes for each block of data).
  std::chrono::seconds data_stall{180};
  // And the fewest bytes a second that must move on, over each stretch of data_stall, so that
  // a line that trickles a few bytes now and then ends too. Zero: no floor.
  size_t data_floor_per_second = 1024;
  // The reply to the message's end, counted from the moment the server's side holds every byte
  // of it (RFC 5321 gives a server 10 minutes for it).
  std::chrono::seconds final_reply{600};
  // The longest wait for the reply to QUIT: the goodbye after the work is done.
  std::chrono::milliseconds quit_timeout{5000};
};

struct SmtpSettings {
  std::string host;  // also the name the certificate must carry
  uint16_t port = 0;
  SmtpTlsMode tls_mode = SmtpTlsMode::StartTlsRequired;
  std::string login;
  std::string password;
  SmtpBounds bounds;
  // The EHLO name; empty means this computer's host name.
  std::string helo_name;
};

struct SmtpError {
  enum class Kind {
    Network,       // the connection could not be made, broke or timed out
    TlsHandshake,  // the TLS handshake was made and failed (`net` says why)
    Tls,           // TLS could not be used: not offered, not set up, data in the clear
    Reply,         // the server answered with a 4xx or 5xx reply (`reply`)
    Protocol,      // a reply that cannot be read, or one that makes no sense here
    Client,        // refused before anything was sent, or no usable login mechanism
    TooLarge,      // larger than the server's announced limit (`size_limit`); nothing sent
  };
  // Why a message whose end may have reached the server got no proper reply to it.
  enum class Doubt {
    None,        // not in doubt
    NoReply,     // the server took every byte and said nothing within the bound
    Stalled,     // the end left this computer, and the connection stopped moving
    Closed,      // the server closed the connection
    Broken,      // the connection broke (a reset among them)
    Unreadable,  // what came is no reply, or one that makes no sense there
  };
  Kind kind = Kind::Client;
  NetError net;      // Network, TlsHandshake, and Tls when the stream reported it
  SmtpReply reply;   // Reply; Protocol when a reply came that makes no sense there
  std::string text;  // Tls without a stream error, Protocol, Client
  uint64_t size_limit = 0;  // TooLarge
  // The piece that carries the message's end may have left this computer, and no proper reply
  // to it came (the wait ended, the connection broke, or what came is no reply or one that
  // makes no sense there): the server may have taken the message.
  Doubt doubt = Doubt::None;
  bool in_doubt() const { return doubt != Doubt::None; }
  // Network: the message's data moved more slowly than the floor of SmtpBounds.
  bool too_slow = false;
  // Client: the server offers no login mechanism the client knows.
  bool no_login_mechanism = false;

  // "permanent error (550): No such user", "transient error (451): Try later", or the cause:
  // the technical account for logs and the TLS cause (the words the user sees are the caller's).
  std::string display() const;
  // The display text with the kind and the stream's diagnostic (naming its error kind).
  std::string debug() const;
};

template <class T>
using SmtpResult = Expected<T, SmtpError>;
using SmtpStatus = Expected<void, SmtpError>;

class SmtpClient {
 public:
  static constexpr std::size_t MAX_REPLY_LINE = 8192;

  // Connects, reads the greeting, says EHLO, secures the connection by the TLS mode (EHLO
  // again after STARTTLS) and logs in.
  static SmtpResult<SmtpClient> open(const SmtpSettings& settings);

  SmtpClient(SmtpClient&&) noexcept = default;
  SmtpClient& operator=(SmtpClient&&) noexcept = default;

  // NOOP; any reply the server gives (a negative one too), or the failure to get one.
  SmtpResult<SmtpReply> noop();
  // MAIL FROM (with SIZE= when the server announces SIZE), RCPT TO for each recipient in
  // order, DATA and the message, dot-stuffed with CR LF line ends. Success means the server
  // accepted the final "." (the message is delivered); addresses with CR, LF, NUL or other
  // malformations are refused before MAIL is sent, and so is a message larger than the
  // server's announced limit (TooLarge).
  //
  // From the moment the message's data begins until its reply, every end of the connection
  // is abortive (a failure, the process ending meanwhile): the system throws away what has not
  // left yet, so whatever was not sent never reaches the server. A reply the server sends in
  // the middle of the data (a refusal, say, before it closes) stops the writing and decides
  // the failure by its code; TLS records that carry no reply (a KeyUpdate, a session ticket)
  // stop nothing. The failure is in doubt when the piece that carries the final "." may have
  // left this computer: it was written whole and the system had sent every byte up to it
  // (TlsStream::sent_through; what TLS wrote after it does not count) when the send failed,
  // and no 4xx or 5xx reply came. `before_end` runs just before that piece is
  // written; when it answers false the connection is aborted without it (a Client error), so
  // the server throws the message away.
  SmtpStatus send_mail(const std::string& from, const std::vector<std::string>& recipients,
                       const std::string& message,
                       const std::function<bool()>& before_end = {});
  // QUIT; needs a positive reply within the quit time-out. Closes the connection either way.
  SmtpStatus quit();

  const EhloInfo& capabilities() const { return ehlo_; }
  // False once the connection was closed (after QUIT, or aborted after a failed message).
  bool is_open() const { return stream_.is_open(); }

 private:
  explicit SmtpClient(TlsStream stream) : stream_(std::move(stream)) {}

  // The time left before the session's deadline, or `limit` when that is sooner or there
  // is no deadline; zero once it has passed.
  std::chrono::milliseconds time_left(std::chrono::milliseconds limit) const;

  SmtpResult<SmtpReply> read_reply();
  // The reply to the message's end: waited for while the message's last bytes still leave
  // this computer, then for the final-reply bound. A 4xx or 5xx reply is a Reply error.
  SmtpResult<SmtpReply> read_final_reply();
  // After a write of the message failed: the reply the server sent before, if it sent one
  // (its failure to read if the connection ended there instead), else `error` itself.
  SmtpError word_before(SmtpError error);
  // A failure once the message's data has begun: whether it leaves the message in doubt, and
  // the connection aborted. `end_written`: the piece that carries the end was written whole,
  // ending at end_at_.
  SmtpError give_up_data(SmtpError error, bool end_written);
  SmtpStatus write(const std::string& bytes);
  // Sends one command line and reads its reply; refuses a line break or NUL in the command.
  SmtpResult<SmtpReply> command(std::string_view verb, std::string_view argument = {});
  SmtpStatus ehlo(const std::string& name);
  SmtpStatus authenticate(const std::string& login, const std::string& password);

  TlsStream stream_;
  EhloInfo ehlo_;
  SmtpBounds bounds_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  uint64_t end_at_ = 0;  // the connection's position just after the message's end
};

// Helper for the checks of one reply: a negative reply becomes a Reply error, a positive one
// other than `expected_class` (2 or 3) or, when given, other than `expected_code`, a Protocol
// error.
SmtpStatus expect_reply(const SmtpReply& reply, int expected_class, int expected_code = 0);

// This computer's host name when it is a plain DNS name, else "localhost".
std::string default_helo_name();

}  // namespace ormel
