// HTML to text on any bytes: it never crashes, the text is valid UTF-8 within its limit, and
// the flattened HTML nests no deeper than the bound the parser's work is reckoned on. A short
// input is also taken repeated to the size of a large mail (the shorter, the larger): nesting
// and the parser's errors grow with the size, so work that grows faster than the input shows
// from a small seed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mime/html_text.h"
#include "mime/mime_message.h"
#include "support/html_depth.h"
#include "util/utf8_text.h"

namespace {

void check(const std::string& html) {
  std::string text = ormel::html_to_text(html);
  if (text.size() > ormel::MAX_HTML_TEXT + 4 || !ormel::is_valid_utf8(text)) std::abort();
  std::string valid = ormel::to_valid_utf8(html);
  size_t depth = ormel::test::parsed_depth(ormel::flatten_deep_html(valid));
  if (depth > 4 * ormel::MAX_HTML_DEPTH) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string html(reinterpret_cast<const char*>(data), size);
  check(html);
  if (size > 0 && size <= 128) {
    const size_t target = size <= 32 ? 256 * 1024 : 64 * 1024;
    std::string repeated;
    repeated.reserve(target + size);
    while (repeated.size() < target) repeated += html;
    check(repeated);
  }
  return 0;
}
