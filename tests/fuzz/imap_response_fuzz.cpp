// The IMAP response parser on any bytes: it never crashes, and a response it accepts obeys its
// contract: it ends at a line end, exactly where the client's framing (lines, and literals
// announced at their ends) ends it, and every shorter start of it is "need more".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imap/imap_parser.h"

namespace {

// Where read_frame would end the first response: lines up to LF; a line ending in "{n}"
// takes n more bytes. Nothing when the input ends first or an announcement is malformed.
std::optional<size_t> frame_end(std::string_view in) {
  size_t at = 0;
  for (;;) {
    size_t lf = in.find('\n', at);
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = in.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool malformed = false;
    auto n = ormel::literal_announcement(line, malformed);
    if (malformed) return std::nullopt;
    at = lf + 1;
    if (!n) return at;
    if (*n > in.size() - at) return std::nullopt;
    at += static_cast<size_t>(*n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ormel::ParserLimits limits;
  limits.max_literal = 1 << 16;
  auto r = ormel::parse_response(in, limits);
  if (!r.ok()) {
    if (r.error().offset > size) std::abort();
    return 0;
  }
  size_t consumed = r->consumed;
  if (consumed == 0 || consumed > size || in[consumed - 1] != '\n') std::abort();
  auto framed = frame_end(in);
  if (!framed || *framed != consumed) std::abort();
  // Cut short anywhere, the same response is incomplete, never something else.
  for (size_t cut : {consumed - 1, consumed / 2}) {
    if (cut == 0) continue;
    auto part = ormel::parse_response(in.substr(0, cut), limits);
    if (part.ok() || part.error().cause != ormel::ParseError::Cause::NeedMore) std::abort();
  }
  return 0;
}
