#pragma once
// The text side of SMTP, free of sockets: command lines that cannot carry a second command,
// envelope addresses, reply parsing, EHLO keywords and the DATA body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ormel {

// True when the text holds CR, LF or NUL: such text would end a command line early (or be cut
// by the server) and could smuggle in a command of its own.
bool has_line_break_or_nul(std::string_view text);

// "VERB" or "VERB argument" followed by CR LF; none when either part holds CR, LF or NUL.
std::optional<std::string> smtp_command_line(std::string_view verb, std::string_view argument = {});

// An envelope address (local part "@" domain) as it goes between the angle brackets of MAIL
// FROM and RCPT TO. Refused: CR, LF, NUL and every other control character, white space and
// angle brackets outside a quoted local part, an empty or malformed local part or domain.
// Non-ASCII (UTF-8) text is allowed in both parts.
std::optional<std::string> parse_smtp_address(std::string_view text);

// One reply: its three-digit code and the text of each line (without code and separator).
struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;

  bool positive() const { return code >= 200 && code < 400; }
  bool transient() const { return code >= 400 && code < 500; }
  bool permanent() const { return code >= 500 && code < 600; }
  // The lines joined with single spaces.
  std::string text() const;
};

// Builds one reply from the lines the server sends. A reply line is three digits (the first 2
// to 5), then "-" (more lines follow), " " or nothing (the last line), then text.
class SmtpReplyReader {
 public:
  enum class Step { NeedMore, Done, Malformed };
  static constexpr std::size_t MAX_LINES = 256;

  // One line without its CR LF (a bare LF ending is accepted).
  Step feed(std::string_view line);
  const SmtpReply& reply() const { return reply_; }
  void reset() { reply_ = {}; }

 private:
  SmtpReply reply_;
};

// What an EHLO reply offers: the upper-cased keywords, the AUTH mechanisms, and the largest
// message the server takes (RFC 1870 "SIZE n"; 0 when it names none).
struct EhloInfo {
  std::set<std::string> keywords;
  std::set<std::string> auth_mechanisms;
  uint64_t size_limit = 0;

  bool offers(const std::string& keyword) const { return keywords.count(keyword) != 0; }
  bool offers_auth(const std::string& mechanism) const {
    return auth_mechanisms.count(mechanism) != 0;
  }
};
EhloInfo parse_ehlo(const SmtpReply& reply);

// The message as the DATA phase sends it: every line break (CR LF, a lone LF or a lone CR)
// becomes CR LF, a line that begins with "." gets a second ".", a final line break is added
// when missing, and the terminating "." line follows.
std::string dot_stuff(std::string_view message);
// One stretch of it, for a message sent in pieces: `lines` starts at a line start; appended
// to `out` without the end. Whether `lines` ended at a line start (after a line break).
bool dot_stuff_lines(std::string_view lines, std::string& out);

std::string base64_encode(std::string_view bytes);

}  // namespace ormel
