/*
 * Undoes wrap_html_body. The user's HTML starts after the '>' that closes the tag holding
 * class="ormel-body" and ends at the last wrapper suffix.
 */
#include "compose/draft_reader.h"

namespace ormel {

std::optional<std::string> unwrap_html_body(std::string_view h) {
  const size_t s = h.find("class=\"ormel-body\"");
  if (s == std::string_view::npos) return std::nullopt;
  const size_t p = h.find('>', s);
  if (p == std::string_view::npos) return std::nullopt;
  const size_t e = h.rfind("</div></body></html>");
  if (e == std::string_view::npos || e < p + 1) return std::nullopt;
  return std::string(h.substr(p + 1, e - (p + 1)));
}

}  // namespace ormel
