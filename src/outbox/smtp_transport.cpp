#include "outbox/smtp_transport.h"

#include "sync/session.h"
#include "accounts/providers.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

// The secure-connection text with the server and the technical cause.
CommandError secure_connection_error(const std::string& host, const std::string& cause) {
  std::string text = SECURE_CONNECTION_MESSAGE;
  const std::string values[2] = {host, cause};
  std::size_t from = 0;
  for (const auto& v : values) {
    const std::size_t at = text.find("{}", from);
    if (at == std::string::npos) break;
    text.replace(at, 2, v);
    from = at + v.size();
  }
  return CommandError::other(std::move(text));
}

// Why a message is in doubt, in the user's words.
const char* doubt_cause(SmtpError::Doubt doubt) {
  switch (doubt) {
    case SmtpError::Doubt::NoReply: return IN_DOUBT_NO_REPLY_CAUSE;
    case SmtpError::Doubt::Stalled: return IN_DOUBT_STALLED_CAUSE;
    case SmtpError::Doubt::Closed: return IN_DOUBT_CLOSED_CAUSE;
    case SmtpError::Doubt::Unreadable: return IN_DOUBT_UNREADABLE_CAUSE;
    case SmtpError::Doubt::Broken:
    case SmtpError::Doubt::None: break;
  }
  return IN_DOUBT_BROKEN_CAUSE;
}

// Bytes as MB (MiB, as the program's other sizes) with a decimal comma: whole ones from 10 MB
// on, else as many decimals as show two digits. A limit is rounded down and a size up, so that
// a mail over the limit never reads as within it.
std::string megabytes(uint64_t bytes, int decimals, bool up) {
  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const uint64_t mib = uint64_t{1} << 20;
  // bytes * scale / mib, in two parts so that no size a server may announce overflows.
  const uint64_t part = bytes % mib * scale;
  uint64_t units = bytes / mib * scale + part / mib;
  if (up && part % mib != 0) ++units;
  std::string text = std::to_string(units / scale);
  if (decimals > 0) {
    std::string frac = std::to_string(units % scale);
    text += "," + std::string(static_cast<size_t>(decimals) - frac.size(), '0') + frac;
  }
  return text;
}

// The server's reply in its own words, quoted: ”550 5.1.1 No such user”.
std::string quoted(const SmtpReply& reply) {
  const std::string text = reply.text();
  return "”" + std::to_string(reply.code) + (text.empty() ? "" : " " + text) + "”";
}

CommandError refused(const SmtpReply& reply) {
  return CommandError::other(fill_text(SEND_REFUSED_MESSAGE, {quoted(reply)}));
}

// A mail's size in MB, up to the next hundredth (tenth from 1 MB on).
std::string size_in_megabytes(uint64_t bytes) {
  return megabytes(bytes, bytes >= (uint64_t{1} << 20) ? 1 : 2, true);
}

CommandError larger_than_server_takes(uint64_t limit, uint64_t size) {
  const uint64_t mib = uint64_t{1} << 20;
  const int decimals = limit >= 10 * mib ? 0 : limit >= mib ? 1 : limit >= mib / 10 ? 2 : 3;
  return CommandError::other(fill_text(LARGER_THAN_SERVER_TAKES_MESSAGE,
                                       {megabytes(limit, decimals, false),
                                        megabytes(size, decimals, true)}));
}

}  // namespace

Result<SmtpTransport> build_smtp_transport(const Account& account, const std::string& password,
                                           const SmtpBounds& bounds) {
  // The certificate is checked against this name; one with a NUL or a line break could never
  // match honestly.
  if (has_line_break_or_nul(account.smtp_host)) {
    return CommandError::other(TLS_NAME_UNUSABLE_MESSAGE);
  }
  SmtpTransport t;
  t.settings.host = account.smtp_host;
  t.settings.port = account.smtp_port;
  t.settings.tls_mode = smtp_tls_mode_for_port(account.smtp_port);
  t.settings.login = preset_by_key(account.provider) != nullptr ? account.email : login_name(account);
  t.settings.password = password;
  t.settings.bounds = bounds;
  return t;
}

CommandError map_smtp_error(const SmtpError& error, const std::string& host) {
  using Kind = SmtpError::Kind;
  if (error.kind == Kind::TlsHandshake) return classify_connection_error(host, error.net);
  if (error.kind == Kind::Tls) {
    const std::string display = error.display();
    // A stream error decides by its kind (its text may still name one underneath); a TLS
    // failure without one has its text alone.
    const bool stream_offline =
        !error.net.message.empty() &&
        (is_network_kind(error.net.kind) || is_network_error_text(error.net.message));
    if (stream_offline || is_network_error_text(display)) {
      return CommandError::offline(NO_CONNECTION_MESSAGE);
    }
    return secure_connection_error(host, display);
  }
  if (error.kind == Kind::Reply) {
    const int code = error.reply.code;
    if (code == 530 || code == 534 || code == 535) return CommandError::auth(SMTP_LOGIN_MESSAGE);
    if (error.reply.permanent()) return refused(error.reply);
  }
  return CommandError::offline(NO_CONNECTION_MESSAGE);
}

Status test_smtp_login(const Account& account, const std::string& password) {
  auto transport = build_smtp_transport(account, password, SMTP_LOGIN_TEST_BOUNDS);
  if (!transport.ok()) return transport.take_error();
  const std::string& host = transport->settings.host;
  auto client = SmtpClient::open(transport->settings);
  if (!client.ok()) return map_smtp_error(client.error(), host);
  auto noop = client->noop();
  const bool working = noop.ok() && noop->code == 250;
  if (auto quit = client->quit(); !quit.ok()) return map_smtp_error(quit.error(), host);
  if (!working) return CommandError::offline(NO_CONNECTION_MESSAGE);
  return {};
}

Result<SmtpEnvelope> outbox_envelope(const std::string& env_from, const std::string& env_to) {
  SmtpEnvelope envelope;
  auto from = parse_smtp_address(env_from);
  if (!from) return CommandError::other(INVALID_SENDER_MESSAGE);
  envelope.from = std::move(*from);
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = env_to.find('\n', start);
    const std::string piece = env_to.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (auto to = parse_smtp_address(piece)) envelope.to.push_back(std::move(*to));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  if (envelope.to.empty()) return CommandError::input(NO_RECIPIENTS_MESSAGE);
  return envelope;
}

SendFailure map_send_error(const SmtpError& error, const std::string& host, uint64_t size) {
  using Kind = SmtpError::Kind;
  if (error.in_doubt()) {
    return {CommandError::other(fill_text(IN_DOUBT_MESSAGE, {doubt_cause(error.doubt)})), false,
            true};
  }
  if (error.kind == Kind::TooLarge) return {larger_than_server_takes(error.size_limit, size)};
  if (error.kind == Kind::Reply && error.reply.transient()) {
    SendFailure f{CommandError::other(fill_text(SEND_DEFERRED_MESSAGE, {quoted(error.reply)}))};
    f.deferred = true;
    f.given_up = refused(error.reply);
    return f;
  }
  if (error.too_slow) {
    const std::string mb = size_in_megabytes(size);
    SendFailure f{CommandError::other(fill_text(TOO_SLOW_RETRY_MESSAGE, {mb}))};
    f.too_slow = true;
    f.given_up = CommandError::other(fill_text(TOO_SLOW_MESSAGE, {mb}));
    return f;
  }
  // The connection works; the server says something that makes no sense, or offers nothing
  // the client can log in with. Trying again in 20 s changes nothing.
  if (error.kind == Kind::Protocol) {
    if (error.reply.code != 0) {
      return {CommandError::other(
          fill_text(SEND_UNEXPECTED_REPLY_MESSAGE, {quoted(error.reply)}))};
    }
    return {CommandError::other(SEND_UNREADABLE_REPLY_MESSAGE)};
  }
  if (error.kind == Kind::Client) {
    return {CommandError::other(error.no_login_mechanism ? SEND_NO_LOGIN_MECHANISM_MESSAGE
                                                         : SEND_CANNOT_BE_SAID_MESSAGE)};
  }
  return {map_smtp_error(error, host), false};
}

SendStatus submit_message(const SmtpTransport& transport, const SmtpEnvelope& envelope,
                          const std::string& raw, const SubmitHooks& hooks) {
  const std::string& host = transport.settings.host;
  auto client = SmtpClient::open(transport.settings);
  if (!client.ok()) return map_send_error(client.error(), host, raw.size());
  if (auto sent = client->send_mail(envelope.from, envelope.to, raw, hooks.before_end);
      !sent.ok()) {
    // Say goodbye to a server that refused something before the message; a broken connection,
    // and one the message's data had begun on (aborted), get no QUIT.
    const auto kind = sent.error().kind;
    if (client->is_open() && (kind == SmtpError::Kind::Reply || kind == SmtpError::Kind::Client ||
                              kind == SmtpError::Kind::TooLarge)) {
      (void)client->quit();
    }
    return map_send_error(sent.error(), host, raw.size());
  }
  // Delivered: the server has taken responsibility for the message. That is on record
  // before the QUIT, so neither a silent server nor the end of the program in between can
  // make the outbox send it a second time.
  if (hooks.accepted) hooks.accepted();
  (void)client->quit();
  return {};
}

SendStatus send_outbox_message(const Account& account, const std::string& password,
                               const std::string& env_from, const std::string& env_to,
                               const std::string& raw, const SubmitHooks& hooks,
                               const SmtpBounds& bounds) {
  auto envelope = outbox_envelope(env_from, env_to);
  if (!envelope.ok()) return SendFailure{envelope.take_error()};
  auto transport = build_smtp_transport(account, password, bounds);
  if (!transport.ok()) return SendFailure{transport.take_error()};
  return submit_message(*transport, *envelope, raw, hooks);
}

}  // namespace ormel
