#pragma once
// Every SMTP session of the program is made from one description: the account's server and
// port (implicit TLS on 465, STARTTLS required elsewhere), its login, and a time-out. Failures
// of the SMTP client become the CommandError the user sees, with the kind that decides what
// happens next (retry when offline, wait for a new password, or stop).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/account.h"
#include "core/error.h"
#include "smtp/smtp_client.h"
#include "outbox/texts.h"

namespace ormel {

inline constexpr std::chrono::seconds SMTP_SEND_TIMEOUT{60};
inline constexpr std::chrono::seconds SMTP_LOGIN_TEST_TIMEOUT{20};
// A whole session, however slowly the server talks or takes the message: a send has the
// IMAP client's time for an APPEND of the largest message; a login test that of a command.
inline constexpr std::chrono::seconds SMTP_SEND_DEADLINE{180};
inline constexpr std::chrono::seconds SMTP_LOGIN_TEST_DEADLINE{60};

// The settings of one submission session. Built without network traffic.
struct SmtpTransport {
  SmtpSettings settings;
};

// The login name is the whole email for an account of a preset provider, else login_name.
// "other" "TLS-fel: {}" when the server name cannot be used for TLS.
Result<SmtpTransport> build_smtp_transport(const Account& account, const std::string& password,
                                           std::chrono::seconds timeout,
                                           std::chrono::seconds deadline);

// Logs in with a 20 s time-out, requires NOOP to answer 250, and says QUIT. "auth" for a
// refused login; "offline" for an unreachable server or a NOOP that fails.
Status test_smtp_login(const Account& account, const std::string& password);

// The CommandError for a failure of the SMTP client talking to `host`.
CommandError map_smtp_error(const SmtpError& error, const std::string& host);

struct SmtpEnvelope {
  std::string from;
  std::vector<std::string> to;
};

// The envelope of an outbox row: `env_from` must be a valid address ("other" "Ogiltig
// avsändaradress."); `env_to` is split at line feeds and pieces that are not addresses are
// left out; none left is "input" "Mejlet saknar mottagare.".
Result<SmtpEnvelope> outbox_envelope(const std::string& env_from, const std::string& env_to);

// A failed submission: the error the user sees, and whether the server only put the message
// off with a "try again later" reply (4xx), which is neither offline nor final.
struct SendFailure {
  CommandError error;
  bool deferred = false;
};
using SendStatus = Expected<void, SendFailure>;

// The failure of a submission: a 4xx reply is deferred, a reply that makes no sense and a
// session the client cannot carry on are "other" with the server-refusal text; everything
// else as map_smtp_error. Only a server that cannot be reached or kept is "offline".
SendFailure map_send_error(const SmtpError& error, const std::string& host);

// Submits `raw` unchanged in one session (MAIL, RCPT for each recipient, DATA). Success once
// the server accepted the message: `accepted` runs at that moment, before the QUIT, whose
// outcome cannot turn the delivery into a failure.
SendStatus submit_message(const SmtpTransport& transport, const SmtpEnvelope& envelope,
                          const std::string& raw, const std::function<void()>& accepted = {});

// The send of one outbox row: envelope, transport with the send time-out and deadline,
// submission.
SendStatus send_outbox_message(const Account& account, const std::string& password,
                               const std::string& env_from, const std::string& env_to,
                               const std::string& raw, const std::function<void()>& accepted = {});

}  // namespace ormel
