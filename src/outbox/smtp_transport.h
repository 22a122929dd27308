#pragma once
// Every SMTP session of the program is made from one description: the account's server and
// port (implicit TLS on 465, STARTTLS required elsewhere), its login, and its time bounds. Failures
// of the SMTP client become the CommandError the user sees, with the kind that decides what
// happens next (retry when offline, wait for a new password, or stop).
#include <chrono>
#include <cstdint>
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
// The talk before the message, however slowly the server trickles it: greeting, login and
// envelope of a send; the whole of a login test, as the IMAP client's bound of a command.
inline constexpr std::chrono::seconds SMTP_SEND_DEADLINE{180};
inline constexpr std::chrono::seconds SMTP_LOGIN_TEST_DEADLINE{60};
// The message itself has no bound in total, only in its progress, as RFC 5321 has it: a send
// ends when none of its bytes moved for 3 minutes, or fewer than 1 KB a second did over 3
// minutes, or when the server, holding all of it, has not answered within 10 minutes. (IMAP's APPEND is bounded in its own way: its writes
// by the time-out of each, the reply by the command's deadline.)
inline constexpr SmtpBounds SMTP_SEND_BOUNDS{.timeout = SMTP_SEND_TIMEOUT,
                                             .deadline = SMTP_SEND_DEADLINE,
                                             .data_stall = std::chrono::minutes(3),
                                             .final_reply = std::chrono::minutes(10)};
inline constexpr SmtpBounds SMTP_LOGIN_TEST_BOUNDS{.timeout = SMTP_LOGIN_TEST_TIMEOUT,
                                                   .deadline = SMTP_LOGIN_TEST_DEADLINE};

// The settings of one submission session. Built without network traffic.
struct SmtpTransport {
  SmtpSettings settings;
};

// The login name is the whole email for an account of a preset provider, else login_name.
// "other" TLS_NAME_UNUSABLE_MESSAGE when the server name cannot be used for TLS.
Result<SmtpTransport> build_smtp_transport(const Account& account, const std::string& password,
                                           const SmtpBounds& bounds);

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
// off with a "try again later" reply (4xx), which is neither offline nor final; or whether the
// server had every byte of the message and gave no proper reply to it, so it may have taken it
// (it is then not "offline" either: sending it again could deliver it twice); or whether the
// message's data moved more slowly than the floor (the line works, too slowly for this mail).
// A deferred or too slow failure is tried again by itself a few times: `error` says so, and
// `given_up` is what is said once the tries are over.
struct SendFailure {
  CommandError error;
  bool deferred = false;
  bool in_doubt = false;
  bool too_slow = false;
  bool unlisted = false;  // the account is not listed, and no removal of it is on record
  CommandError given_up;
};
using SendStatus = Expected<void, SendFailure>;

// The failure of a submission of a message of `size` bytes: a 4xx reply is deferred, a reply
// that makes no sense and a session the client cannot carry on are "other" with a text of
// their own, a message larger than the server takes is "other" naming its limit, a message the
// server may have taken is in doubt with IN_DOUBT_MESSAGE and its cause, data slower than the
// floor is too slow, naming the size; everything else as map_smtp_error. Only a server that
// cannot be reached or kept is "offline". Every text is the program's own; the server's reply
// is quoted in its words.
SendFailure map_send_error(const SmtpError& error, const std::string& host, uint64_t size);

// What a submission tells its caller on the way: `before_end` just before the message's end
// goes out (false stops the send there, see SmtpClient::send_mail), `accepted` at the server's
// acceptance, before the QUIT, whose outcome cannot turn the delivery into a failure.
struct SubmitHooks {
  std::function<bool()> before_end;
  std::function<void()> accepted;
};

// Submits `raw` unchanged in one session (MAIL, RCPT for each recipient, DATA). Success once
// the server accepted the message.
SendStatus submit_message(const SmtpTransport& transport, const SmtpEnvelope& envelope,
                          const std::string& raw, const SubmitHooks& hooks = {});

// The send of one outbox row: envelope, transport with the send bounds, submission.
SendStatus send_outbox_message(const Account& account, const std::string& password,
                               const std::string& env_from, const std::string& env_to,
                               const std::string& raw, const SubmitHooks& hooks = {},
                               const SmtpBounds& bounds = SMTP_SEND_BOUNDS);

}  // namespace ormel
