#include "util/unicode_case.h"

#include <glib.h>

#include "util/utf8_text.h"

namespace ormel {

std::string lower_case(std::string_view text) {
  if (text.empty()) return {};
  // GLib reads only well-formed UTF-8 safely; anything else keeps its bytes.
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return ascii_lower(text);
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lowered ? std::string(lowered) : ascii_lower(text);
  g_free(lowered);
  return out;
}

}  // namespace ormel
