#pragma once
// Turning a Compose into the finished message: its bytes and its SMTP envelope. Everything the
// user can get wrong (no recipient, a malformed address, a file that cannot be read, too much
// attached) is found here, while the compose view is still open.
//
//   auto built = build_outgoing_message(state, compose, /*draft=*/false);
//   if (!built) return built.take_error();   // a CommandError for the page
//   // built->raw (a spool file), built->env_from, built->env_to
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compose/compose.h"
#include "compose/texts.h"
#include "sync/bodies.h"
#include "core/account.h"
#include "core/error.h"
#include "mime/display.h"
#include "util/spool_file.h"

namespace ormel {

struct AppState;

struct OutgoingMessage {
  SpoolFile raw;                    // the whole message (bytes), CR LF line ends, on disk
  std::string env_from;             // the account's address, bare
  std::vector<std::string> env_to;  // To then Cc addresses, bare, as typed; empty only for drafts
};

// Sum of all attachment bytes allowed when sending (24 MiB). Drafts are not held to it: their
// files stream into the message and the message to the server, never whole in memory.
inline constexpr uint64_t ATTACHMENT_LIMIT = 25165824;
// A draft is built only when it can be read back whole (MAX_READABLE_MESSAGE); its refusal
// names the files it can carry: Base64 makes a line of 76 characters and CR LF of every 57
// bytes, and the rest of the message (texts, heads) gets a mebibyte.
inline constexpr uint64_t DRAFT_FILES_LIMIT =
    (MAX_READABLE_MESSAGE - (uint64_t{1} << 20)) / 78 * 57;
inline constexpr const char* USER_AGENT = "Ormel";
// File name of an attached path that has none ("/", "..").
inline constexpr const char* UNNAMED_ATTACHMENT = "bilaga";

// The identifiers of the message being answered: its Message-ID (without brackets, empty
// when it has none) and the chain for a reply (its References, then its Message-ID).
struct ReplyIdentifiers {
  std::string message_id;
  std::string references;
};

// Looks up the account, fetches the forwarded attachments and the answered message's
// identifiers, and builds. Draft mode parses recipients leniently, allows none and has no size
// limit. Runs on a blocking-pool thread; holds no lock while it reads the user's files.
Result<OutgoingMessage> build_outgoing_message(AppState& state, const Compose& compose, bool draft);

// The build itself, from what build_outgoing_message gathered. The user's files are opened here
// (name from the path, type from the extension) and read while the message is written; the
// forwarded ones follow them.
Result<OutgoingMessage> build_mime_message(const Account& account, const Compose& compose,
                                           std::vector<AttachmentContent> forwarded,
                                           const std::optional<ReplyIdentifiers>& reply,
                                           bool draft);

// The HTML body inside the fixed wrapper that a reopened draft removes again.
std::string wrap_html_body(std::string_view html);

// The content type of an attached file by its name's extension (ASCII case ignored).
std::string attachment_content_type(std::string_view file_name);

// Kind "other", "Mejlet kunde inte skapas ({}).".
CommandError build_error(std::string_view description);

// "<" + 36 random letters and digits + "@" + this computer's host name + ">".
std::string make_message_id();

// The last component of a path, none when it has none ("/", "a/.."); bytes that are not UTF-8
// become U+FFFD.
std::optional<std::string> path_file_name(std::string_view path);

}  // namespace ormel
