#pragma once
// A tiny builder for test mail: the common headers and a body, as RFC 5322 text with CRLF.
#include <string>
#include <utility>
#include <vector>

namespace ormel::test {

struct TestMessage {
  std::string from = "Alice <alice@example.test>";
  std::string to = "Bob <bob@example.test>";
  std::string cc;                                       // omitted when empty
  std::string subject = "Test message";
  std::string date = "Mon, 01 Jan 2024 10:00:00 +0000";
  std::string message_id;                               // with the brackets; omitted when empty
  std::string in_reply_to;                              // likewise
  std::string references;                               // likewise
  std::string content_type = "text/plain; charset=utf-8";  // omitted (with MIME-Version) when empty
  std::vector<std::pair<std::string, std::string>> headers;  // more, after the ones above
  std::string body = "Hello.\n";                        // line ends become CRLF

  // The whole message; every line ends with CRLF, the body too.
  std::string text() const;
};

// Turns every LF or lone CR into CRLF (CRLF stays).
std::string to_crlf(const std::string& s);

}  // namespace ormel::test
