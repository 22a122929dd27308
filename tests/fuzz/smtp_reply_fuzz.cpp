// The SMTP reply reader on any lines: it never crashes, a reply it finishes has a code from 200
// to 599 and at most its line limit, and the EHLO keywords read from it are upper case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "smtp/smtp_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ormel::SmtpReplyReader reader;
  while (!in.empty()) {
    size_t lf = in.find('\n');
    std::string_view line = in.substr(0, lf);
    in = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
    auto step = reader.feed(line);
    if (step == ormel::SmtpReplyReader::Step::NeedMore) continue;
    if (step == ormel::SmtpReplyReader::Step::Done) {
      const ormel::SmtpReply& reply = reader.reply();
      if (reply.code < 200 || reply.code > 599 || reply.lines.empty() ||
          reply.lines.size() > ormel::SmtpReplyReader::MAX_LINES) {
        std::abort();
      }
      for (const std::string& k : ormel::parse_ehlo(reply).keywords) {
        for (char c : k) {
          if (c >= 'a' && c <= 'z') std::abort();
        }
      }
    }
    reader.reset();
  }
  (void)ormel::parse_smtp_address(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
