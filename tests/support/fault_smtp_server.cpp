#include "support/fault_smtp_server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "support/tls_peer.h"

namespace ormel::test {

// Helpers named after the file: a unity batch may hold another file's of the same name.
namespace fault_smtp {

constexpr size_t kMaxCommandLine = 64 * 1024;
constexpr int kCloseLingerMs = 2000;  // how long a close waits for the client's own

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

// The address between the brackets after "FROM:" or "TO:", without parameters.
std::optional<std::string> path_after(const std::string& args, const std::string& keyword) {
  if (upper(args.substr(0, keyword.size())) != keyword) return std::nullopt;
  std::string rest = args.substr(keyword.size());
  rest.erase(0, rest.find_first_not_of(' '));
  if (rest.empty() || rest[0] != '<') return std::nullopt;
  const size_t close = rest.find('>');
  if (close == std::string::npos) return std::nullopt;
  return rest.substr(1, close - 1);
}

// Faults that keep the message although no 250 is written.
bool keeps_without_reply(SmtpFault fault) {
  return fault == SmtpFault::SilentAfterEnd || fault == SmtpFault::CloseAfterEnd ||
         fault == SmtpFault::BrokenReplyAfterEnd;
}

}  // namespace fault_smtp

const char* smtp_fault_name(SmtpFault fault) {
  switch (fault) {
    case SmtpFault::None: return "None";
    case SmtpFault::RefuseConnection: return "RefuseConnection";
    case SmtpFault::AuthRefused: return "AuthRefused";
    case SmtpFault::DeferAtMail: return "DeferAtMail";
    case SmtpFault::DeferAfterEnd: return "DeferAfterEnd";
    case SmtpFault::RejectAfterEnd: return "RejectAfterEnd";
    case SmtpFault::SilentAfterEnd: return "SilentAfterEnd";
    case SmtpFault::CloseAfterEnd: return "CloseAfterEnd";
    case SmtpFault::BrokenReplyAfterEnd: return "BrokenReplyAfterEnd";
    case SmtpFault::StallInData: return "StallInData";
    case SmtpFault::TrickleInData: return "TrickleInData";
    case SmtpFault::CloseInData: return "CloseInData";
  }
  return "?";
}

// One client's session. Each fault strikes once, at its first occasion in the session.
struct FaultSmtpServer::Session {
  FaultSmtpServer& server;
  const FaultSmtpServerOptions& options;
  const std::atomic<bool>& stop;
  TlsPeer peer;
  const SmtpFault taken;  // from the queue
  SmtpFault fault;        // still to strike
  std::string in;         // read, not yet taken
  std::string user;
  std::optional<std::string> mail_from;
  std::vector<std::string> rcpt_to;

  Session(FaultSmtpServer& s, int fd, SmtpFault f)
      : server(s), options(s.options_), stop(s.listener_->stopping()), peer(fd), taken(f),
        fault(f) {}

  // The fault for this occasion; spent once it matched.
  bool strikes(SmtpFault f) {
    if (fault != f) return false;
    fault = SmtpFault::None;
    return true;
  }

  bool send(const std::string& text) {
    return peer.write_all(text, options.idle_timeout_ms, stop);
  }

  // More bytes into `in`, at most `max`; false when the client is gone, silent for too
  // long, or the server stops.
  bool fill(size_t max) {
    for (;;) {
      switch (peer.read_now(in, max)) {
        case TlsPeer::Io::Data: return true;
        case TlsPeer::Io::Closed:
        case TlsPeer::Io::Failed: return false;
        case TlsPeer::Io::Nothing: break;
      }
      if (!peer.wait_readable(options.idle_timeout_ms, stop)) return false;
    }
  }

  // A command line without its line end.
  bool read_line(std::string& line) {
    for (;;) {
      const size_t nl = in.find('\n');
      if (nl != std::string::npos) {
        line = in.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        in.erase(0, nl + 1);
        return true;
      }
      if (in.size() > fault_smtp::kMaxCommandLine || !fill(16384)) return false;
    }
  }

  void run() {
    std::string error;
    if (!peer.handshake(server.ctx_, true, options.idle_timeout_ms, stop, error)) return;
    if (!send("220 fault.example.test ESMTP ready\r\n")) return;
    std::string line;
    while (!stop && read_line(line) && command(line)) {
    }
  }

  // Answers one command; false when the session is over.
  bool command(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string verb = fault_smtp::upper(line.substr(0, space));
    const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "EHLO") {
      mail_from.reset();
      rcpt_to.clear();
      return send("250-fault.example.test\r\n250-AUTH " + options.auth_mechanisms +
                  "\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 ENHANCEDSTATUSCODES\r\n");
    }
    if (verb == "HELO") return send("250 fault.example.test\r\n");
    if (verb == "AUTH") return auth(args);
    if (verb == "MAIL") {
      if (user.empty()) return send("530 5.7.0 Authentication required\r\n");
      if (mail_from) return send("503 5.5.1 Nested MAIL command\r\n");
      auto from = fault_smtp::path_after(args, "FROM:");
      if (!from) return send("501 5.5.4 Syntax: MAIL FROM:<address>\r\n");
      if (strikes(SmtpFault::DeferAtMail)) return send("451 4.3.0 Try again later\r\n");
      mail_from = *from;
      return send("250 2.1.0 Ok\r\n");
    }
    if (verb == "RCPT") {
      if (!mail_from) return send("503 5.5.1 Need MAIL command\r\n");
      auto to = fault_smtp::path_after(args, "TO:");
      if (!to) return send("501 5.5.4 Syntax: RCPT TO:<address>\r\n");
      rcpt_to.push_back(*to);
      return send("250 2.1.5 Ok\r\n");
    }
    if (verb == "DATA") {
      if (rcpt_to.empty()) return send("503 5.5.1 Need RCPT command\r\n");
      if (!send("354 End data with <CR><LF>.<CR><LF>\r\n")) return false;
      return data();
    }
    if (verb == "RSET") {
      mail_from.reset();
      rcpt_to.clear();
      return send("250 2.0.0 Ok\r\n");
    }
    if (verb == "NOOP") return send("250 2.0.0 Ok\r\n");
    if (verb == "QUIT") {
      if (send("221 2.0.0 Bye\r\n")) peer.close_gracefully(true, fault_smtp::kCloseLingerMs, stop);
      return false;
    }
    return send("502 5.5.2 Command not recognized\r\n");
  }

  // The client's next AUTH line, decoded; none when it cancelled or went away.
  std::optional<std::string> auth_response(const std::string& challenge, bool& gone) {
    std::string line;
    gone = !send("334 " + challenge + "\r\n") || !read_line(line);
    if (gone || line == "*") return std::nullopt;
    return fault_smtp::base64_decode(line);
  }

  bool auth(const std::string& args) {
    if (!user.empty()) return send("503 5.5.1 Already authenticated\r\n");
    const size_t space = args.find(' ');
    const std::string mechanism = fault_smtp::upper(args.substr(0, space));
    std::optional<std::string> initial;
    if (space != std::string::npos) initial = fault_smtp::base64_decode(args.substr(space + 1));
    const std::string offered = " " + fault_smtp::upper(options.auth_mechanisms) + " ";
    if (offered.find(" " + mechanism + " ") == std::string::npos)
      return send("504 5.5.4 Unrecognized authentication type\r\n");
    std::string name, password;
    bool gone = false;
    if (mechanism == "PLAIN") {
      auto token = initial ? initial : auth_response("", gone);
      if (gone) return false;
      if (!token) return send("501 5.7.0 Authentication cancelled\r\n");
      // authzid NUL authcid NUL password
      const size_t a = token->find('\0');
      const size_t b = a == std::string::npos ? a : token->find('\0', a + 1);
      if (b == std::string::npos) return send("501 5.5.2 Cannot decode response\r\n");
      name = token->substr(a + 1, b - a - 1);
      password = token->substr(b + 1);
    } else {  // LOGIN
      auto login = initial ? initial : auth_response("VXNlcm5hbWU6", gone);
      if (gone) return false;
      auto secret = login ? auth_response("UGFzc3dvcmQ6", gone) : std::nullopt;
      if (gone) return false;
      if (!login || !secret) return send("501 5.7.0 Authentication cancelled\r\n");
      name = *login;
      password = *secret;
    }
    const bool known = std::any_of(options.users.begin(), options.users.end(), [&](const auto& u) {
      return u.name == name && u.password == password;
    });
    // AuthRefused is never spent: every try of the session is refused.
    if (fault == SmtpFault::AuthRefused || !known)
      return send("535 5.7.8 Authentication credentials invalid\r\n");
    user = name;
    return send("235 2.7.0 Authentication successful\r\n");
  }

  // The message after the 354, up to its "." line; then the answer the fault calls for.
  bool data() {
    std::string message;
    size_t read_after = in.size();  // bytes read since the 354
    size_t pause_at = options.trickle_bytes;
    const bool trickle = strikes(SmtpFault::TrickleInData);
    for (;;) {
      bool end = false;
      for (size_t nl; !end && (nl = in.find('\n')) != std::string::npos;) {
        std::string_view line(in.data(), nl + 1);
        end = line == ".\r\n" || line == ".\n";
        if (!end) message.append(line.substr(line[0] == '.' ? 1 : 0));
        in.erase(0, nl + 1);
      }
      if (end) break;
      size_t max = 16384;
      if (fault == SmtpFault::StallInData || fault == SmtpFault::CloseInData) {
        if (read_after >= options.stall_bytes) {
          if (fault == SmtpFault::StallInData) peer.hold_until_closed(false, stop);
          else peer.reset();
          return false;
        }
        max = options.stall_bytes - read_after;
      } else if (trickle) {
        if (read_after >= pause_at) {
          server.pause(options.trickle_interval_ms, stop);
          pause_at = read_after + options.trickle_bytes;
        }
        max = pause_at - read_after;
      }
      const size_t before = in.size();
      if (!fill(max)) return false;
      read_after += in.size() - before;
    }

    SmtpFault now = SmtpFault::None;
    for (SmtpFault f : {SmtpFault::DeferAfterEnd, SmtpFault::RejectAfterEnd, SmtpFault::SilentAfterEnd,
                        SmtpFault::CloseAfterEnd, SmtpFault::BrokenReplyAfterEnd}) {
      if (strikes(f)) now = f;
    }
    {
      const bool kept = now == SmtpFault::None || fault_smtp::keeps_without_reply(now);
      std::lock_guard lock(server.mutex_);
      server.messages_.push_back({std::move(message), user, *mail_from, rcpt_to, taken, kept});
    }
    server.changed();
    mail_from.reset();
    rcpt_to.clear();
    server.call_hook(SmtpPoint::EndReceived, user);
    switch (now) {
      case SmtpFault::DeferAfterEnd:
        return send("451 4.3.0 Try again later\r\n");
      case SmtpFault::RejectAfterEnd:
        return send("550 5.7.1 Message refused\r\n");
      case SmtpFault::SilentAfterEnd:
        peer.hold_until_closed(true, stop);
        return false;
      case SmtpFault::CloseAfterEnd:
        peer.close_gracefully(true, fault_smtp::kCloseLingerMs, stop);
        return false;
      case SmtpFault::BrokenReplyAfterEnd:
        if (send("OK THANKS\r\n")) peer.hold_until_closed(true, stop);
        return false;
      default:
        if (!send("250 2.0.0 Ok: queued\r\n")) return false;
        server.call_hook(SmtpPoint::Accepted, user);
        return true;
    }
  }
};

FaultSmtpServer::FaultSmtpServer(FaultSmtpServerOptions options) : options_(std::move(options)) {
  if (options_.cert.cert.empty()) options_.cert = test_ca().server;
  if (options_.port != 0) {
    if (!in_test_netns())
      throw std::runtime_error("fault SMTP server on a fixed port needs scripts/in-test-env as root");
    use_private_netns();
    port_lock_ = std::make_unique<PortLock>(std::vector<uint16_t>{options_.port});
  }
  std::string error;
  ctx_ = new_tls_server_context(options_.cert, error);
  if (!ctx_) throw std::runtime_error("fault SMTP server: " + error);
  try {
    // Small, so that a message the server stops reading stays with the client.
    listener_ = std::make_unique<LoopbackListener>(options_.port, 4096, [this](int fd) {
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      changed();
      return std::function<void()>([this, fd, fault = next_fault()] {
        BlockSigpipe no_sigpipe;  // a client that went away must not end the test
        if (fault == SmtpFault::RefuseConnection) close_with_reset(fd);
        else Session(*this, fd, fault).run();
        changed();
      });
    });
  } catch (...) {
    SSL_CTX_free(ctx_);
    throw;
  }
}

FaultSmtpServer::~FaultSmtpServer() { stop(); }

int FaultSmtpServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<FaultSmtpMessage> FaultSmtpServer::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void FaultSmtpServer::reset_records() {
  std::lock_guard lock(mutex_);
  messages_.clear();
  connections_ = 0;
}

void FaultSmtpServer::stop() {
  if (listener_) listener_->stop();
  if (ctx_) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
}

}  // namespace ormel::test
