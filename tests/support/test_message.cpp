/*
 * Renders a TestMessage as mail text. The header fields that are set come first, in a fixed order.
 * The MIME fields appear only when there is a content type, and extra headers come last. Then a
 * blank line, then the body with CRLF line ends.
 */
#include "support/test_message.h"

namespace ormel::test {

std::string to_crlf(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out += "\r\n";
      // A CR followed by LF is one line end, so the LF is skipped: "a\r\nb" yields one CRLF, not
      // two.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string TestMessage::text() const {
  std::string h;
  auto add = [&h](const char* name, const std::string& value) {
    if (!value.empty()) h += std::string(name) + ": " + value + "\r\n";
  };
  add("From", from);
  add("To", to);
  add("Cc", cc);
  add("Subject", subject);
  add("Date", date);
  add("Message-ID", message_id);
  add("In-Reply-To", in_reply_to);
  add("References", references);
  if (!content_type.empty()) {
    add("MIME-Version", "1.0");
    add("Content-Type", content_type);
    add("Content-Transfer-Encoding", "8bit");
  }
  for (auto& [name, value] : headers) h += name + ": " + value + "\r\n";
  std::string b = to_crlf(body);
  if (!b.empty() && !b.ends_with("\r\n")) b += "\r\n";
  return h + "\r\n" + b;
}

}  // namespace ormel::test
