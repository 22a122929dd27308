#include "smtp/smtp_client.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace ormel {
namespace {

SmtpError network_error(NetError e) {
  SmtpError err;
  err.kind = e.kind == NetErrorKind::LineTooLong ? SmtpError::Kind::Protocol : SmtpError::Kind::Network;
  if (err.kind == SmtpError::Kind::Protocol) err.text = e.message;
  err.net = std::move(e);
  return err;
}

SmtpError tls_error(std::string text, std::optional<NetError> net = std::nullopt) {
  SmtpError err;
  err.kind = SmtpError::Kind::Tls;
  if (net) {
    err.text = net->display();
    err.net = std::move(*net);
  } else {
    err.text = std::move(text);
  }
  return err;
}

SmtpError handshake_error(NetError e) {
  SmtpError err;
  err.kind = SmtpError::Kind::TlsHandshake;
  err.net = std::move(e);
  return err;
}

SmtpError simple_error(SmtpError::Kind kind, std::string text) {
  SmtpError err;
  err.kind = kind;
  err.text = std::move(text);
  return err;
}

// A reply that makes no sense where it came.
SmtpError unexpected(const SmtpReply& reply) {
  SmtpError err = simple_error(SmtpError::Kind::Protocol, "unexpected reply (" +
                                                             std::to_string(reply.code) +
                                                             "): " + reply.text());
  err.reply = reply;
  return err;
}

SmtpError timed_out() {
  return network_error(NetError::custom(NetErrorKind::TimedOut, "the session took too long"));
}

const char* kind_name(SmtpError::Kind kind) {
  switch (kind) {
    case SmtpError::Kind::Network: return "Network";
    case SmtpError::Kind::TlsHandshake: return "TlsHandshake";
    case SmtpError::Kind::Tls: return "Tls";
    case SmtpError::Kind::Reply: return "Reply";
    case SmtpError::Kind::Protocol: return "Protocol";
    case SmtpError::Kind::Client: return "Client";
    case SmtpError::Kind::TooLarge: return "TooLarge";
  }
  return "Client";
}

bool is_plain_dns_name(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.' ||
      name.front() == '-') {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return name.find("..") == std::string::npos;
}

bool has_non_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

std::string SmtpError::display() const {
  switch (kind) {
    case Kind::Network:
    case Kind::TlsHandshake:
      return net.display();
    case Kind::Reply:
      return std::string(reply.permanent() ? "permanent error (" : "transient error (") +
             std::to_string(reply.code) + "): " + reply.text();
    case Kind::Tls:
    case Kind::Protocol:
    case Kind::Client:
    case Kind::TooLarge:
      return text;
  }
  return text;
}

std::string SmtpError::debug() const {
  std::string out = std::string("SmtpError { kind: ") + kind_name(kind) + ", detail: \"" + display() + "\"";
  if (kind == Kind::Network || kind == Kind::TlsHandshake ||
      (kind == Kind::Tls && !net.message.empty())) {
    out += ", source: " + net.diagnostic();
  }
  out += " }";
  return out;
}

SmtpStatus expect_reply(const SmtpReply& reply, int expected_class, int expected_code) {
  if (reply.transient() || reply.permanent()) {
    SmtpError err;
    err.kind = SmtpError::Kind::Reply;
    err.reply = reply;
    return err;
  }
  if (reply.code / 100 != expected_class || (expected_code != 0 && reply.code != expected_code)) {
    return unexpected(reply);
  }
  return {};
}

std::string default_helo_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string name(buf);
  return is_plain_dns_name(name) ? name : "localhost";
}

std::chrono::milliseconds SmtpClient::time_left(std::chrono::milliseconds limit) const {
  if (!deadline_) return limit;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline_ - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), limit);
}

SmtpResult<SmtpClient> SmtpClient::open(const SmtpSettings& settings) {
  const std::chrono::milliseconds timeout = settings.bounds.timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (settings.bounds.deadline.count() > 0) {
    deadline = std::chrono::steady_clock::now() + settings.bounds.deadline;
  }
  const std::string helo = settings.helo_name.empty() ? default_helo_name() : settings.helo_name;
  if (has_line_break_or_nul(helo) || has_line_break_or_nul(settings.host)) {
    return simple_error(SmtpError::Kind::Client, "the server or greeting name holds a line break");
  }

  auto address = resolve_first_address(settings.host, settings.port);
  if (!address.ok()) return network_error(address.take_error());
  auto connect_timeout = timeout;
  if (deadline) {
    connect_timeout = std::min(connect_timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    *deadline - std::chrono::steady_clock::now()));
    if (connect_timeout.count() <= 0) return timed_out();
  }
  auto connected = TlsStream::connect_to(*address, connect_timeout);
  if (!connected.ok()) return network_error(connected.take_error());
  SmtpClient client(std::move(*connected));
  client.bounds_ = settings.bounds;
  client.deadline_ = deadline;
  // A failure to set them leaves the stream's own bounds in force.
  (void)client.stream_.set_receive_timeout(timeout);
  (void)client.stream_.set_send_timeout(timeout);
  client.stream_.set_read_deadline(deadline);

  auto secure = [&]() -> SmtpStatus {
    auto prepared = client.stream_.prepare_tls(settings.host);
    if (!prepared.ok()) return tls_error({}, prepared.take_error());
    // Whatever arrived in the clear before the handshake could pose as protected data.
    if (client.stream_.buffered() > 0) {
      return tls_error("the server sent unencrypted data before the TLS handshake");
    }
    auto shaken = client.stream_.start_tls();
    if (!shaken.ok()) return handshake_error(shaken.take_error());
    return {};
  };

  if (settings.tls_mode == SmtpTlsMode::Implicit) {
    if (auto s = secure(); !s.ok()) return s.take_error();
  }
  auto greeting = client.read_reply();
  if (!greeting.ok()) return greeting.take_error();
  if (auto s = expect_reply(*greeting, 2, 220); !s.ok()) return s.take_error();
  if (auto s = client.ehlo(helo); !s.ok()) return s.take_error();

  if (settings.tls_mode == SmtpTlsMode::StartTlsRequired) {
    if (!client.ehlo_.offers("STARTTLS")) {
      return tls_error("the server does not offer STARTTLS");
    }
    auto reply = client.command("STARTTLS");
    if (!reply.ok()) return reply.take_error();
    if (auto s = expect_reply(*reply, 2, 220); !s.ok()) return s.take_error();
    if (auto s = secure(); !s.ok()) return s.take_error();
    // What the server said before TLS may have been forged; ask again inside it.
    client.ehlo_ = {};
    if (auto s = client.ehlo(helo); !s.ok()) return s.take_error();
  }

  if (auto s = client.authenticate(settings.login, settings.password); !s.ok()) return s.take_error();
  return client;
}

SmtpResult<SmtpReply> SmtpClient::read_reply() {
  SmtpReplyReader reader;
  for (;;) {
    auto line = stream_.read_line(MAX_REPLY_LINE);
    if (!line.ok()) return network_error(line.take_error());
    switch (reader.feed(*line)) {
      case SmtpReplyReader::Step::NeedMore:
        continue;
      case SmtpReplyReader::Step::Done:
        return reader.reply();
      case SmtpReplyReader::Step::Malformed:
        return simple_error(SmtpError::Kind::Protocol, "the server's reply cannot be read");
    }
  }
}

SmtpStatus SmtpClient::write(const std::string& bytes) {
  if (!deadline_) {
    auto w = stream_.write_all(bytes);
    if (!w.ok()) return network_error(w.take_error());
    return {};
  }
  // In pieces, each with the time that is left: a server that takes our bytes slowly must
  // not stretch the session past its deadline.
  constexpr size_t PIECE = 64 * 1024;
  for (size_t at = 0; at < bytes.size(); at += PIECE) {
    const auto left = time_left(bounds_.timeout);
    if (left.count() <= 0) return timed_out();
    (void)stream_.set_send_timeout(left);
    auto w = stream_.write_all(std::string_view(bytes).substr(at, PIECE));
    if (!w.ok()) return network_error(w.take_error());
  }
  return {};
}

SmtpResult<SmtpReply> SmtpClient::command(std::string_view verb, std::string_view argument) {
  const auto line = smtp_command_line(verb, argument);
  if (!line) {
    return simple_error(SmtpError::Kind::Client, "a command would hold a line break or NUL");
  }
  if (auto w = write(*line); !w.ok()) return w.take_error();
  return read_reply();
}

SmtpStatus SmtpClient::ehlo(const std::string& name) {
  auto reply = command("EHLO", name);
  if (!reply.ok()) return reply.take_error();
  if (auto s = expect_reply(*reply, 2, 250); !s.ok()) return s;
  ehlo_ = parse_ehlo(*reply);
  return {};
}

SmtpStatus SmtpClient::authenticate(const std::string& login, const std::string& password) {
  if (ehlo_.offers_auth("PLAIN")) {
    // NUL separates the fields of PLAIN; inside one it would change whose login this is.
    if (login.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
      return simple_error(SmtpError::Kind::Client, "the login name or password holds a NUL");
    }
    std::string token;
    token += '\0';
    token += login;
    token += '\0';
    token += password;
    auto reply = command("AUTH", "PLAIN " + base64_encode(token));
    if (!reply.ok()) return reply.take_error();
    return expect_reply(*reply, 2, 235);
  }
  if (ehlo_.offers_auth("LOGIN")) {
    auto reply = command("AUTH", "LOGIN");
    if (!reply.ok()) return reply.take_error();
    if (auto s = expect_reply(*reply, 3, 334); !s.ok()) return s;
    if (auto w = write(base64_encode(login) + "\r\n"); !w.ok()) return w;
    reply = read_reply();
    if (!reply.ok()) return reply.take_error();
    if (auto s = expect_reply(*reply, 3, 334); !s.ok()) return s;
    if (auto w = write(base64_encode(password) + "\r\n"); !w.ok()) return w;
    reply = read_reply();
    if (!reply.ok()) return reply.take_error();
    return expect_reply(*reply, 2, 235);
  }
  SmtpError err =
      simple_error(SmtpError::Kind::Client, "no compatible authentication mechanism was found");
  err.no_login_mechanism = true;
  return err;
}

SmtpResult<SmtpReply> SmtpClient::noop() { return command("NOOP"); }

SmtpStatus SmtpClient::send_mail(const std::string& from, const std::vector<std::string>& recipients,
                                 const std::string& message,
                                 const std::function<bool()>& before_end) {
  const auto sender = parse_smtp_address(from);
  if (!sender) return simple_error(SmtpError::Kind::Client, "invalid sender address");
  if (recipients.empty()) return simple_error(SmtpError::Kind::Client, "no recipients");
  bool needs_utf8 = has_non_ascii(*sender);
  for (const auto& r : recipients) {
    if (!parse_smtp_address(r)) return simple_error(SmtpError::Kind::Client, "invalid recipient address");
    needs_utf8 = needs_utf8 || has_non_ascii(r);
  }
  // RFC 1870: a message the server said it will not take is not uploaded at all.
  if (ehlo_.size_limit > 0 && message.size() > ehlo_.size_limit) {
    SmtpError err = simple_error(SmtpError::Kind::TooLarge,
                                 "the message is larger than the server takes (" +
                                     std::to_string(ehlo_.size_limit) + " bytes)");
    err.size_limit = ehlo_.size_limit;
    return err;
  }

  std::string mail_from = "FROM:<" + *sender + ">";
  if (ehlo_.offers("SIZE")) mail_from += " SIZE=" + std::to_string(message.size());
  if (has_non_ascii(message) && ehlo_.offers("8BITMIME")) mail_from += " BODY=8BITMIME";
  if (needs_utf8 && ehlo_.offers("SMTPUTF8")) mail_from += " SMTPUTF8";
  auto reply = command("MAIL", mail_from);
  if (!reply.ok()) return reply.take_error();
  if (auto s = expect_reply(*reply, 2); !s.ok()) return s;

  for (const auto& r : recipients) {
    reply = command("RCPT", "TO:<" + r + ">");
    if (!reply.ok()) return reply.take_error();
    if (auto s = expect_reply(*reply, 2); !s.ok()) return s;
  }

  reply = command("DATA");
  if (!reply.ok()) return reply.take_error();
  if (auto s = expect_reply(*reply, 3, 354); !s.ok()) return s;
  // From here on the message is bounded by its progress, not by the session's deadline: on a
  // slow line it takes as long as it takes, while one that stops moving ends. A server that
  // speaks in the middle of it has refused it: the writing stops and its reply is read.
  deadline_.reset();
  stream_.set_read_deadline(std::nullopt);
  stream_.set_write_bounds(WriteBounds{
      std::chrono::milliseconds(bounds_.data_stall),
      bounds_.data_floor_per_second * static_cast<size_t>(bounds_.data_stall.count()),
      /*until_peer_speaks=*/true});
  // From here until the reply, however the connection ends (a failure, the program's quit or
  // an update that ends the process while the end is being written), what has not left is
  // thrown away: a message without its end is one the server discards.
  stream_.set_abort_on_close(true);
  // In pieces cut after a line feed, so that no stuffed copy of the whole message is made.
  constexpr std::size_t PIECE = 65536;
  std::string_view rest = message;
  std::string out;
  bool line_start = true;
  // The end of data rides with the last piece: a small write of its own would wait for the
  // server's delayed acknowledgement of the piece before it (about 40 ms a message).
  do {
    const std::size_t lf = rest.empty() ? std::string_view::npos
                                        : rest.find('\n', std::min(PIECE, rest.size()) - 1);
    const std::size_t cut = lf == std::string_view::npos ? rest.size() : lf + 1;
    out.clear();
    if (cut > 0) line_start = dot_stuff_lines(rest.substr(0, cut), out);
    rest.remove_prefix(cut);
    if (rest.empty()) {
      out += line_start ? ".\r\n" : "\r\n.\r\n";
      if (before_end && !before_end()) {
        // Without its end the server throws away what it has of the message.
        return give_up_data(simple_error(SmtpError::Kind::Client, "the send could not be put on record"),
                            false);
      }
    }
    if (auto w = write(out); !w.ok()) return give_up_data(word_before(w.take_error()), false);
  } while (!rest.empty());
  // Where the end lies in the connection: whatever TLS writes after it (an answer to a
  // KeyUpdate) is not the end.
  end_at_ = stream_.written();
  reply = read_final_reply();
  if (!reply.ok()) return give_up_data(reply.take_error(), true);
  stream_.set_write_bounds(std::nullopt);
  stream_.set_abort_on_close(false);
  return {};
}

SmtpError SmtpClient::word_before(SmtpError error) {
  if (!stream_.peer_spoke_now()) return error;
  // What the server said has arrived already, or is arriving: the rest of it within the time-out.
  stream_.set_read_deadline(std::chrono::steady_clock::now() + bounds_.timeout);
  auto reply = read_reply();
  stream_.set_read_deadline(std::nullopt);
  if (!reply.ok()) return reply.take_error();
  if (auto s = expect_reply(*reply, 2); !s.ok()) return s.take_error();
  // A positive reply before the message's end answers nothing that was asked.
  return unexpected(*reply);
}

SmtpError SmtpClient::give_up_data(SmtpError error, bool end_written) {
  using Kind = SmtpError::Kind;
  // Asked before the abort, which ends what the system can say of the bytes. The counts are
  // by sequence, so a reset meanwhile leaves them as they were.
  const bool end_left = end_written && stream_.sent_through(end_at_);
  const bool all_acknowledged = stream_.all_acknowledged();
  error.too_slow = error.kind == Kind::Network && error.net.kind == NetErrorKind::TimedOut &&
                   stream_.write_breach() == WriteBreach::TooSlow;
  stream_.abort();
  if (!end_left || error.kind == Kind::Reply) return error;
  if (error.kind == Kind::Protocol) {
    error.doubt = SmtpError::Doubt::Unreadable;
  } else if (error.kind != Kind::Network) {
    error.doubt = SmtpError::Doubt::Broken;
  } else if (error.net.kind == NetErrorKind::TimedOut) {
    error.doubt = all_acknowledged ? SmtpError::Doubt::NoReply : SmtpError::Doubt::Stalled;
  } else if (error.net.kind == NetErrorKind::UnexpectedEof) {
    error.doubt = SmtpError::Doubt::Closed;
  } else {
    error.doubt = SmtpError::Doubt::Broken;
  }
  return error;
}

SmtpResult<SmtpReply> SmtpClient::read_final_reply() {
  if (auto waited = stream_.wait_readable_while_sending(bounds_.final_reply); !waited.ok()) {
    return network_error(waited.take_error());
  }
  // The reply has begun: the rest of it comes within the time-out.
  stream_.set_read_deadline(std::chrono::steady_clock::now() + bounds_.timeout);
  auto reply = read_reply();
  stream_.set_read_deadline(std::nullopt);
  if (!reply.ok()) return reply.take_error();
  // A refusal says the server will not deliver it; anything but a reply of its classes leaves
  // open what it did with the message.
  if (auto s = expect_reply(*reply, 2); !s.ok()) return s.take_error();
  return reply;
}

SmtpStatus SmtpClient::quit() {
  // Nothing hangs on the goodbye: the work of the session is done.
  const auto until = std::chrono::steady_clock::now() + bounds_.quit_timeout;
  if (!deadline_ || until < *deadline_) {
    deadline_ = until;
    stream_.set_read_deadline(until);
  }
  auto reply = command("QUIT");
  stream_.close();
  if (!reply.ok()) return reply.take_error();
  return expect_reply(*reply, 2);
}

}  // namespace ormel
