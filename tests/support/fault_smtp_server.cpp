#include "support/fault_smtp_server.h"

#include <openssl/evp.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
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

// The SIZE= parameter of a MAIL FROM's arguments; 0 when there is none.
size_t size_parameter(const std::string& args) {
  const std::string up = upper(args);
  const size_t at = up.find(" SIZE=");
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(args.c_str() + at + 6, nullptr, 10));
}

// Faults whose connection ends without a reply to the message's end, the message stored or
// not as the plan says.
bool without_reply(SmtpFault fault) {
  return fault == SmtpFault::SilentAfterEnd || fault == SmtpFault::CloseAfterEnd ||
         fault == SmtpFault::BrokenReplyAfterEnd || fault == SmtpFault::ResetAfterEnd;
}

// A fatal handshake_failure alert as a TLS 1.2 record: what a server sends to a ClientHello it
// shares nothing with.
constexpr char kHandshakeFailureAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};

using Clock = std::chrono::steady_clock;

}  // namespace fault_smtp

const char* smtp_fault_name(SmtpFault fault) {
  switch (fault) {
    case SmtpFault::None: return "None";
    case SmtpFault::RefuseConnection: return "RefuseConnection";
    case SmtpFault::TlsAlert: return "TlsAlert";
    case SmtpFault::GreetingRefused: return "GreetingRefused";
    case SmtpFault::AuthRefused: return "AuthRefused";
    case SmtpFault::DeferAtMail: return "DeferAtMail";
    case SmtpFault::RecipientRefused: return "RecipientRefused";
    case SmtpFault::DeferAfterEnd: return "DeferAfterEnd";
    case SmtpFault::RejectAfterEnd: return "RejectAfterEnd";
    case SmtpFault::SilentAfterEnd: return "SilentAfterEnd";
    case SmtpFault::CloseAfterEnd: return "CloseAfterEnd";
    case SmtpFault::BrokenReplyAfterEnd: return "BrokenReplyAfterEnd";
    case SmtpFault::ResetAfterEnd: return "ResetAfterEnd";
    case SmtpFault::DropBeforeQuit: return "DropBeforeQuit";
    case SmtpFault::StallInData: return "StallInData";
    case SmtpFault::TrickleInData: return "TrickleInData";
    case SmtpFault::CloseInData: return "CloseInData";
    case SmtpFault::RefuseInData: return "RefuseInData";
  }
  return "?";
}

template <class F>
void FaultSmtpServer::record(int index, uint64_t generation, F&& change) {
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || index < 0 || static_cast<size_t>(index) >= connections_.size())
      return;
    change(connections_[static_cast<size_t>(index)]);
  }
  changed();
}

// One client's session. Each fault strikes once, at its first occasion in the session.
struct FaultSmtpServer::Session {
  FaultSmtpServer& server;
  const FaultSmtpServerOptions& options;
  const std::atomic<bool>& stop;
  TlsPeer peer;
  const SmtpFaultPlan plan;  // from the queue
  SmtpFault fault;           // still to strike
  const size_t size_limit;   // announced (0: none)
  const bool starttls;       // begins in plain text
  const size_t size_limit_before_tls;  // announced before STARTTLS (0: none)
  const int index;           // of its record
  const uint64_t generation;
  std::string in;  // read, not yet taken
  std::string user;
  std::optional<std::string> mail_from;
  std::vector<std::string> rcpt_to;
  bool replied_to_end = false;  // the reply to a message's end was written; the next command says it was read

  Session(FaultSmtpServer& s, int fd, const SmtpFaultPlan& p, bool plain_first, int i, uint64_t g)
      : server(s), options(s.options_), stop(s.stopping_), peer(fd), plan(p), fault(p.fault),
        size_limit(s.size_limit_.load()), starttls(plain_first),
        size_limit_before_tls(s.size_limit_before_tls_.load() == SIZE_MAX
                                  ? size_limit
                                  : s.size_limit_before_tls_.load()),
        index(i), generation(g) {
    note([this](FaultSmtpConnection& c) {
      c.size_limit = size_limit;
      c.starttls = starttls;
      if (starttls) c.size_limit_before_tls = size_limit_before_tls;
    });
  }

  template <class F>
  void note(F&& change) {
    server.record(index, generation, std::forward<F>(change));
  }

  // The fault for this occasion; spent once it matched.
  bool strikes(SmtpFault f) {
    if (fault != f) return false;
    fault = SmtpFault::None;
    return true;
  }

  bool send(const std::string& text) {
    return peer.write_all(text, options.idle_timeout_ms, stop);
  }

  // A reply's words after its code, without the line's end.
  static std::string words_of(const std::string& reply) {
    std::string words = reply.size() > 4 ? reply.substr(4) : std::string();
    while (!words.empty() && (words.back() == '\r' || words.back() == '\n')) words.pop_back();
    return words;
  }

  // A 4xx or 5xx answer, on record once the client could have it (a client that went away
  // before, giving up on its own, never read it).
  bool refuse(const std::string& text) {
    const int code = std::stoi(text.substr(0, 3));
    if (!send(text)) return false;
    note([&](FaultSmtpConnection& c) {
      c.refusal = code;
      c.refusal_text = words_of(text);
    });
    return true;
  }

  // A refusal in the middle of the message, then the server's close with the client's bytes
  // unread, which the kernel makes a reset: it throws away what it has not sent of the
  // refusal, so the close waits until all of it has left (a client gone before never had it:
  // no refusal on record).
  void refuse_and_close(const std::string& text) {
    const int code = std::stoi(text.substr(0, 3));
    if (send(text) && peer.wait_sent(fault_smtp::kCloseLingerMs, stop)) {
      note([&](FaultSmtpConnection& c) {
        c.refusal = code;
        c.refusal_text = words_of(text);
        c.end_reply = code;
      });
    }
    peer.close_now();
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

  // The ClientHello's first bytes, then the alert and a FIN.
  void alert() {
    std::string hello;
    if (peer.wait_readable(options.idle_timeout_ms, stop)) (void)peer.read_now(hello);
    (void)peer.write_all(std::string_view(fault_smtp::kHandshakeFailureAlert,
                                          sizeof fault_smtp::kHandshakeFailureAlert),
                         options.idle_timeout_ms, stop);
    peer.close_gracefully(false, fault_smtp::kCloseLingerMs, stop);
  }

  void run() {
    if (starttls) {
      if (!until_tls()) return;
    } else {
      if (strikes(SmtpFault::TlsAlert)) return alert();
      std::string error;
      if (!peer.handshake(server.ctx_, true, options.idle_timeout_ms, stop, error)) return;
      if (!greet(true)) return;
    }
    std::string line;
    while (!stop && read_line(line)) {
      if (replied_to_end) {
        replied_to_end = false;
        note([](FaultSmtpConnection& c) { c.reply_read = true; });
        server.call_hook(SmtpPoint::ReplyRead, user);
      }
      if (!command(line)) break;
    }
  }

  // The greeting, or the 421 of GreetingRefused and the close; false when the session is over.
  bool greet(bool tls) {
    if (strikes(SmtpFault::GreetingRefused)) {
      if (send("421 4.3.2 Service not available, closing transmission channel\r\n"))
        peer.close_gracefully(tls, fault_smtp::kCloseLingerMs, stop);
      return false;
    }
    return send("220 fault.example.test ESMTP ready\r\n");
  }

  // The plain-text start of a session on the STARTTLS port, up to its handshake; false when
  // the session is over. A TlsAlert answers the ClientHello after the STARTTLS.
  bool until_tls() {
    if (!greet(false)) return false;
    std::string line;
    while (!stop && read_line(line)) {
      const std::string verb = fault_smtp::upper(line.substr(0, line.find(' ')));
      if (verb == "EHLO") {
        const std::string size = size_limit_before_tls
                                     ? "250-SIZE " + std::to_string(size_limit_before_tls) + "\r\n"
                                     : "";
        if (!send("250-fault.example.test\r\n" + size + "250-8BITMIME\r\n250 STARTTLS\r\n"))
          return false;
      } else if (verb == "STARTTLS") {
        if (!send("220 2.0.0 Ready to start TLS\r\n")) return false;
        in.clear();  // nothing sent before the handshake counts inside it
        if (strikes(SmtpFault::TlsAlert)) {
          alert();
          return false;
        }
        std::string error;
        return peer.handshake(server.ctx_, true, options.idle_timeout_ms, stop, error);
      } else if (verb == "QUIT") {
        if (send("221 2.0.0 Bye\r\n")) peer.close_gracefully(false, fault_smtp::kCloseLingerMs, stop);
        return false;
      } else if (verb == "NOOP" || verb == "RSET") {
        if (!send("250 2.0.0 Ok\r\n")) return false;
      } else if (!send("530 5.7.0 Must issue a STARTTLS command first\r\n")) {
        return false;
      }
    }
    return false;
  }

  // Answers one command; false when the session is over.
  bool command(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string verb = fault_smtp::upper(line.substr(0, space));
    const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "EHLO") {
      mail_from.reset();
      rcpt_to.clear();
      const std::string size = size_limit ? "250-SIZE " + std::to_string(size_limit) + "\r\n" : "";
      return send("250-fault.example.test\r\n250-AUTH " + options.auth_mechanisms + "\r\n" + size +
                  "250-8BITMIME\r\n250-SMTPUTF8\r\n250 ENHANCEDSTATUSCODES\r\n");
    }
    if (verb == "HELO") return send("250 fault.example.test\r\n");
    if (verb == "AUTH") return auth(args);
    if (verb == "MAIL") {
      if (user.empty()) return send("530 5.7.0 Authentication required\r\n");
      if (mail_from) return send("503 5.5.1 Nested MAIL command\r\n");
      auto from = fault_smtp::path_after(args, "FROM:");
      if (!from) return send("501 5.5.4 Syntax: MAIL FROM:<address>\r\n");
      const size_t offered = fault_smtp::size_parameter(args);
      note([&](FaultSmtpConnection& c) { c.size_offered = offered; });
      if (size_limit && offered > size_limit)
        return refuse("552 5.3.4 Message size exceeds fixed limit\r\n");
      if (strikes(SmtpFault::DeferAtMail)) return refuse("451 4.3.0 Try again later\r\n");
      mail_from = *from;
      note([&](FaultSmtpConnection& c) {
        c.mail_from = *from;
        c.rcpt_to.clear();
      });
      return send("250 2.1.0 Ok\r\n");
    }
    if (verb == "RCPT") {
      if (!mail_from) return send("503 5.5.1 Need MAIL command\r\n");
      auto to = fault_smtp::path_after(args, "TO:");
      if (!to) return send("501 5.5.4 Syntax: RCPT TO:<address>\r\n");
      note([&](FaultSmtpConnection& c) { c.rcpt_to.push_back(*to); });
      if (!rcpt_to.empty() && strikes(SmtpFault::RecipientRefused))
        return refuse("550 5.1.1 <" + *to + ">: Recipient address rejected: User unknown\r\n");
      rcpt_to.push_back(*to);
      return send("250 2.1.5 Ok\r\n");
    }
    if (verb == "DATA") {
      if (rcpt_to.empty()) return send("503 5.5.1 Need RCPT command\r\n");
      if (!send("354 End data with <CR><LF>.<CR><LF>\r\n")) return false;
      note([](FaultSmtpConnection& c) { c.data_begun = true; });
      server.call_hook(SmtpPoint::DataBegun, user);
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
    bool known = false;
    {
      std::lock_guard lock(server.mutex_);
      auto it = server.users_.find(name);
      known = it != server.users_.end() && it->second == password;
    }
    // AuthRefused is never spent: every try of the session is refused.
    const bool refused = fault == SmtpFault::AuthRefused || !known;
    note([&](FaultSmtpConnection& c) {
      c.user = name;
      c.auth_refusals += refused;
    });
    if (refused) return send("535 5.7.8 Authentication credentials invalid\r\n");
    user = name;
    return send("235 2.7.0 Authentication successful\r\n");
  }

  // The plan's TLS records, in order: those due after `read_after` bytes of the message (all
  // that are left when `read_after` is SIZE_MAX). False when the client is gone.
  size_t next_record = 0;
  bool send_records(size_t read_after) {
    while (next_record < plan.records.size() &&
           (read_after == SIZE_MAX || plan.records[next_record].after_bytes <= read_after)) {
      if (!peer.send_tls_record(plan.records[next_record++].ticket, options.idle_timeout_ms, stop))
        return false;
      note([](FaultSmtpConnection& c) { ++c.records_sent; });
    }
    return true;
  }

  // The message after the 354, up to its "." line; then the answer the fault calls for.
  bool data() {
    std::string message;
    size_t read_after = in.size();  // bytes read since the 354
    auto last_bytes_at = fault_smtp::Clock::now();
    size_t pause_at = options.trickle_bytes;
    const bool trickle = strikes(SmtpFault::TrickleInData);
    const auto trickle_until =
        plan.slow_ms < 0 ? fault_smtp::Clock::time_point::max() : fault_smtp::Clock::now() + std::chrono::milliseconds(plan.slow_ms);
    const size_t after = plan.after_bytes ? plan.after_bytes : options.stall_bytes;
    for (;;) {
      bool end = false;
      for (size_t nl; !end && (nl = in.find('\n')) != std::string::npos;) {
        std::string_view line(in.data(), nl + 1);
        end = line == ".\r\n" || line == ".\n";
        if (!end) message.append(line.substr(line[0] == '.' ? 1 : 0));
        in.erase(0, nl + 1);
        if (size_limit && message.size() > size_limit) break;
      }
      if (size_limit && message.size() > size_limit) {
        refuse_and_close("552 5.3.4 Message size exceeds fixed limit\r\n");
        return false;
      }
      if (end) break;
      size_t max = 16384;
      if (fault == SmtpFault::StallInData || fault == SmtpFault::CloseInData ||
          fault == SmtpFault::RefuseInData) {
        if (read_after >= after) {
          if (strikes(SmtpFault::CloseInData)) {
            peer.reset();
            return false;
          }
          if (strikes(SmtpFault::RefuseInData)) {
            refuse_and_close("552 5.3.4 Message size exceeds fixed limit\r\n");
            return false;
          }
          strikes(SmtpFault::StallInData);
          if (plan.hold_ms < 0) {
            peer.hold_until_closed(false, stop);
            return false;
          }
          server.pause(plan.hold_ms, stop);
          last_bytes_at = fault_smtp::Clock::now();  // the wait was the server's
          if (!plan.comes_back) {
            peer.reset();
            return false;
          }
          continue;  // the link is back: on as usual
        }
        max = after - read_after;
      } else if (trickle && fault_smtp::Clock::now() < trickle_until) {
        if (read_after >= pause_at) {
          server.pause(options.trickle_interval_ms, stop);
          last_bytes_at = fault_smtp::Clock::now();
          pause_at = read_after + options.trickle_bytes;
        }
        max = pause_at - read_after;
      }
      if (!send_records(read_after)) return false;
      const size_t before = in.size();
      if (!fill(max)) {
        // Gone before the end: after how long a wait of the server's for its next bytes.
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
            fault_smtp::Clock::now() - last_bytes_at);
        note([&](FaultSmtpConnection& c) {
          c.gone_in_data = true;
          c.gone_after_quiet_ms = static_cast<int>(quiet.count());
        });
        return false;
      }
      read_after += in.size() - before;
      last_bytes_at = fault_smtp::Clock::now();
    }

    SmtpFault now = SmtpFault::None;
    for (SmtpFault f : {SmtpFault::DeferAfterEnd, SmtpFault::RejectAfterEnd, SmtpFault::SilentAfterEnd,
                        SmtpFault::CloseAfterEnd, SmtpFault::BrokenReplyAfterEnd,
                        SmtpFault::ResetAfterEnd, SmtpFault::DropBeforeQuit}) {
      if (strikes(f)) now = f;
    }
    const bool kept = now == SmtpFault::None || now == SmtpFault::DropBeforeQuit ||
                      (fault_smtp::without_reply(now) && plan.keeps);
    {
      std::lock_guard lock(server.mutex_);
      if (generation == server.generation_) {
        server.messages_.push_back({std::move(message), user, *mail_from, rcpt_to,
                                    plan.fault, kept, index});
        auto& c = server.connections_[static_cast<size_t>(index)];
        c.end_received = true;
        c.kept = kept;
      }
    }
    server.changed();
    mail_from.reset();
    rcpt_to.clear();
    server.call_hook(SmtpPoint::EndReceived, user);
    // Whatever records are left come before the reply, as the server's housekeeping may.
    if (!send_records(SIZE_MAX)) return false;
    auto replied = [&](int code) {
      replied_to_end = true;
      note([code](FaultSmtpConnection& c) { c.end_reply = code; });
    };
    switch (now) {
      case SmtpFault::DeferAfterEnd:
        replied(451);
        return refuse("451 4.3.0 Try again later\r\n");
      case SmtpFault::RejectAfterEnd:
        replied(550);
        return refuse("550 5.7.1 Message refused\r\n");
      case SmtpFault::SilentAfterEnd:
        peer.hold_until_closed(true, stop);
        return false;
      case SmtpFault::CloseAfterEnd:
        peer.close_gracefully(true, fault_smtp::kCloseLingerMs, stop);
        return false;
      case SmtpFault::BrokenReplyAfterEnd:
        if (send("OK THANKS\r\n")) peer.hold_until_closed(true, stop);
        return false;
      case SmtpFault::ResetAfterEnd:
        peer.reset();
        return false;
      default:
        replied(250);
        if (!send("250 2.0.0 Ok: queued\r\n")) return false;
        server.call_hook(SmtpPoint::Accepted, user);
        if (now == SmtpFault::DropBeforeQuit) {
          peer.close_now();
          return false;
        }
        return true;
    }
  }
};

FaultSmtpServer::FaultSmtpServer(FaultSmtpServerOptions options) : options_(std::move(options)) {
  if (options_.cert.cert.empty()) options_.cert = test_ca().server;
  for (const auto& u : options_.users) users_[u.name] = u.password;
  if (options_.port != 0 || options_.starttls_port != 0) {
    if (!in_test_netns())
      throw std::runtime_error("fault SMTP server on a fixed port needs scripts/in-test-env as root");
    use_private_netns();
    std::vector<uint16_t> ports;
    for (uint16_t p : {options_.port, options_.starttls_port})
      if (p != 0) ports.push_back(p);
    port_lock_ = std::make_unique<PortLock>(ports);
  }
  std::string error;
  ctx_ = new_tls_server_context(options_.cert, error);
  if (!ctx_) throw std::runtime_error("fault SMTP server: " + error);
  try {
    // Small, so that a message the server stops reading stays with the client.
    listener_ = std::make_unique<LoopbackListener>(options_.port, 4096,
                                                   [this](int fd) { return accept(fd, false); });
    if (options_.starttls_port != 0)
      starttls_listener_ = std::make_unique<LoopbackListener>(
          options_.starttls_port, 4096, [this](int fd) { return accept(fd, true); });
  } catch (...) {
    if (listener_) listener_->stop();
    SSL_CTX_free(ctx_);
    throw;
  }
}

std::function<void()> FaultSmtpServer::accept(int fd, bool starttls) {
  SmtpFaultPlan plan;
  if (unreachable_) {
    plan = SmtpFaultPlan(SmtpFault::RefuseConnection);
  } else if (slow_line_) {
    plan = SmtpFaultPlan(SmtpFault::TrickleInData);
  } else {
    plan = next_fault();
  }
  int index = 0;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!records_.empty()) {
      if (plan.records.empty()) plan.records = records_.front();
      records_.pop_front();
    }
    FaultSmtpConnection c;
    c.plan = plan;
    c.accepted = fault_smtp::Clock::now();
    connections_.push_back(c);
    index = static_cast<int>(connections_.size()) - 1;
    generation = generation_;
  }
  changed();
  return [this, fd, plan, starttls, index, generation] {
    BlockSigpipe no_sigpipe;  // a client that went away must not end the test
    if (plan.fault == SmtpFault::RefuseConnection) close_with_reset(fd);
    else Session(*this, fd, plan, starttls, index, generation).run();
    record(index, generation, [](FaultSmtpConnection& c) { c.ended = true; });
  };
}

FaultSmtpServer::~FaultSmtpServer() { stop(); }

void FaultSmtpServer::add_tls_records(const std::vector<std::vector<SmtpTlsRecord>>& lists) {
  std::lock_guard lock(mutex_);
  records_.insert(records_.end(), lists.begin(), lists.end());
}

void FaultSmtpServer::set_user(const std::string& name, const std::string& password) {
  std::lock_guard lock(mutex_);
  users_[name] = password;
}

int FaultSmtpServer::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

std::vector<FaultSmtpMessage> FaultSmtpServer::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<FaultSmtpConnection> FaultSmtpServer::connection_records() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void FaultSmtpServer::reset_records() {
  std::lock_guard lock(mutex_);
  records_.clear();
  messages_.clear();
  connections_.clear();
  ++generation_;
}

void FaultSmtpServer::stop() {
  stopping_ = true;
  if (listener_) listener_->stop();
  if (starttls_listener_) starttls_listener_->stop();
  if (ctx_) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
}

}  // namespace ormel::test
