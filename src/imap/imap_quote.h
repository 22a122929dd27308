#pragma once
// The one way a text from outside the program (mailbox names, login name, password, search
// text) enters an IMAP command: as a quoted string, or as a literal when it holds 8-bit bytes
// (IMAP4rev1 allows only 7-bit text inside quotes, and strict servers refuse the rest). A
// text holding CR, LF or NUL could end the command line and start another, so it is refused
// and nothing is sent.
#include <optional>
#include <string>
#include <string_view>

namespace ormel {

// "text" with every backslash and double quote preceded by a backslash; for a text with a
// byte above 0x7f the literal "{n}\r\n" + text instead ("{n+}" with `literal_plus`, the
// server's LITERAL+). None when the text holds a carriage return, a line feed or a NUL.
// A command holding a literal is sent in parts by the client (see ImapClient).
std::optional<std::string> imap_quote(std::string_view text, bool literal_plus = false);

// True for text the program itself writes into a command as it stands (item lists such as
// "(UID FLAGS)", flag arguments, sequence sets): printable ASCII and spaces only.
bool is_safe_command_text(std::string_view text);

// True for an atom the program may send unquoted (search keywords, flag names, list
// patterns): printable ASCII without space, parentheses, braces, double quote or, unless
// allowed, the list wildcards and backslash.
bool is_imap_atom(std::string_view text, bool allow_wildcards = false, bool allow_backslash = false);

}  // namespace ormel
