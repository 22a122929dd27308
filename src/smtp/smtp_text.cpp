/*
 * Turns text into SMTP wire form and reads it back, without any socket: it builds single command
 * lines, checks envelope addresses, assembles replies line by line, reads EHLO extensions,
 * dot-stuffs the DATA body and base64-encodes bytes. An address is checked in layers:
 * parse_smtp_address rejects control bytes and bad UTF-8, splits at the last "@", and hands the
 * local part to the quoted or dot-atom check and the domain to valid_domain. SmtpReplyReader keeps
 * the reply it is building between feed calls, so it must be reset before the next reply, or a
 * line with another code is Malformed.
 */
#include "smtp/smtp_text.h"

#include "util/utf8_text.h"

#include <arpa/inet.h>

#include <cstdint>

namespace ormel {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8, checked as a whole elsewhere
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

// A dot-atom is atext runs joined by single dots: "a.b" passes, while ".a", "a." and "a..b" fail
// (the second dot of "a..b" sees prev == '.').
bool valid_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '.') {
      if (prev == '.') return false;
    } else if (!is_atext(c)) {
      return false;
    }
    prev = ch;
  }
  return true;
}

// Between the outer quotes, a backslash takes the next byte as it is: `"a\"b"` passes, and a bare
// quote inside fails; the escaped byte may be a space but no control character.
bool valid_quoted_local(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_control(c)) return false;
    if (c == '"') return false;
    if (c == '\\') {
      ++i;
      if (i + 1 >= s.size()) return false;  // the escape would take the closing quote
      if (is_control(static_cast<unsigned char>(s[i]))) return false;
    }
  }
  return true;
}

// A bracketed literal goes to inet_pton: "[IPv6:...]" is parsed as IPv6 after its five-byte
// prefix, anything else as IPv4. A name is cut at dots into labels of 1 to 63 bytes with no hyphen
// at either end, so a trailing dot leaves an empty label and fails.
bool valid_domain(std::string_view d) {
  if (d.empty()) return false;
  if (d.front() == '[') {
    // Fewer than three bytes cannot hold both brackets and an address, so "[]" fails here.
    if (d.size() < 3 || d.back() != ']') return false;
    std::string inner(d.substr(1, d.size() - 2));
    // Sixteen bytes hold an IPv6 address; the parsed bytes are thrown away, as only inet_pton's
    // verdict matters.
    unsigned char buf[16];
    if (inner.rfind("IPv6:", 0) == 0) return ::inet_pton(AF_INET6, inner.c_str() + 5, buf) == 1;
    return ::inet_pton(AF_INET, inner.c_str(), buf) == 1;
  }
  if (d.size() > 255) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = d.find('.', start);
    const std::string_view label = d.substr(start, dot == std::string_view::npos ? d.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      const auto c = static_cast<unsigned char>(ch);
      const bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool has_line_break_or_nul(std::string_view text) {
  // The explicit length of 3 keeps the NUL in the set; the bare literal would stop at it and
  // search only for CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string> smtp_command_line(std::string_view verb, std::string_view argument) {
  if (verb.empty() || has_line_break_or_nul(verb) || has_line_break_or_nul(argument)) {
    return std::nullopt;
  }
  std::string line(verb);
  if (!argument.empty()) {
    line += ' ';
    line += argument;
  }
  line += "\r\n";
  return line;
}

std::optional<std::string> parse_smtp_address(std::string_view text) {
  if (text.empty() || text.size() > 1000) return std::nullopt;
  for (char ch : text) {
    if (is_control(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  // The last "@" splits, so a quoted local part may hold "@" itself: `"x@y"@d.e` splits before
  // "d.e". Because at is never 0, local.front() below is safe.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return std::nullopt;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  const bool local_ok = local.front() == '"' ? valid_quoted_local(local) : valid_dot_atom(local);
  if (!local_ok || !valid_domain(domain)) return std::nullopt;
  // The accepted address is returned byte for byte as given.
  return std::string(text);
}

std::string SmtpReply::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ' ';
    out += lines[i];
  }
  return out;
}

// The digits must be 2–5, 0–5 and 0–9, and every later line must repeat the first line's code.
// "250-hello" then "250 OK" gives Done with lines {"hello", "OK"}.
SmtpReplyReader::Step SmtpReplyReader::feed(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 3) return Step::Malformed;
  const char a = line[0], b = line[1], c = line[2];
  if (a < '2' || a > '5' || b < '0' || b > '5' || c < '0' || c > '9') return Step::Malformed;
  const int code = (a - '0') * 100 + (b - '0') * 10 + (c - '0');
  if (!reply_.lines.empty() && code != reply_.code) return Step::Malformed;
  if (reply_.lines.size() >= MAX_LINES) return Step::Malformed;
  reply_.code = code;
  bool last;
  if (line.size() == 3) {
    last = true;
  } else if (line[3] == ' ') {
    last = true;
  } else if (line[3] == '-') {
    last = false;
  } else {
    return Step::Malformed;
  }
  // "250" alone or "250 " yields an empty text line.
  reply_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
  return last ? Step::Done : Step::NeedMore;
}

// Lines are split into words on spaces and tabs; keywords and AUTH mechanisms are upper-cased. A
// keyword is recorded even when its parameters are not understood.
EhloInfo parse_ehlo(const SmtpReply& reply) {
  EhloInfo info;
  auto upper = [](const std::string& s) { return ascii_upper(s); };
  auto words = [](std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
      if (j > i) out.emplace_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  };
  // The first line names the server; each further line is one extension.
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    auto w = words(reply.lines[i]);
    if (w.empty()) continue;
    std::string keyword = upper(w[0]);
    // Some old servers write "AUTH=LOGIN PLAIN".
    if (keyword.rfind("AUTH=", 0) == 0) {
      // "AUTH=LOGIN PLAIN" gives the words {"AUTH=LOGIN", "PLAIN", "LOGIN"}, so both PLAIN and
      // LOGIN are stored as mechanisms.
      w.push_back(keyword.substr(5));
      keyword = "AUTH";
    }
    info.keywords.insert(keyword);
    if (keyword == "AUTH") {
      for (std::size_t k = 1; k < w.size(); ++k) info.auth_mechanisms.insert(upper(w[k]));
    }
    // A limit that is no plain number of at most 19 digits is none.
    if (keyword == "SIZE" && w.size() == 2 && !w[1].empty() && w[1].size() <= 19 &&
        w[1].find_first_not_of("0123456789") == std::string::npos) {
      // At most 19 digits always fit in uint64_t, so stoull cannot throw here; "SIZE 0" stores 0,
      // the same as no limit.
      info.size_limit = std::stoull(w[1]);
    }
  }
  return info;
}

// A CR LF pair counts as one break, while a lone CR or a lone LF is each its own, so "a\r\rb"
// gives two CR LFs. Empty input returns true.
bool dot_stuff_lines(std::string_view lines, std::string& out) {
  bool line_start = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const char ch = lines[i];
    if (ch == '\r' || ch == '\n') {
      if (ch == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && ch == '.') out += '.';
    out += ch;
    line_start = false;
  }
  return line_start;
}

// "hi" becomes "hi\r\n.\r\n"; an empty message becomes just ".\r\n", since dot_stuff_lines reports
// it ended at a line start.
std::string dot_stuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  if (!dot_stuff_lines(message, out)) out += "\r\n";
  out += ".\r\n";
  return out;
}

// Each group of three bytes becomes four characters; a one-byte tail gives two characters and
// "==", a two-byte tail three and "=". Five bytes therefore encode to eight characters ending in
// one "=".
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += BASE64[(v >> 18) & 63];
    out += BASE64[(v >> 12) & 63];
    out += BASE64[(v >> 6) & 63];
    out += BASE64[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += BASE64[(v >> 18) & 63];
    out += BASE64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += BASE64[(v >> 18) & 63];
    out += BASE64[(v >> 12) & 63];
    out += BASE64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace ormel
