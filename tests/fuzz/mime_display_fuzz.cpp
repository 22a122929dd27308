// A raw message as the reading view opens it, from any bytes: it never crashes, every listed
// attachment is the part get_attachment gives under its number, and the HTML carries no more
// inline data than its limit allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mime/display.h"
#include "read/open_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto m = ormel::parse_message_for_display(raw);
  if (!m) return 0;
  // Charsets may widen the text, never by more than this; inline pictures add at most the limit.
  if (m->html && m->html->size() > 4 * size + ormel::INLINE_DATA_LIMIT) std::abort();
  uint64_t last = 0;
  for (size_t i = 0; i < m->attachments.size(); ++i) {
    const ormel::AttachmentInfo& a = m->attachments[i];
    if (i > 0 && a.index <= last) std::abort();
    last = a.index;
    auto content = ormel::get_attachment(raw, a.index);
    if (!content || content->name != a.name || content->mime != a.mime ||
        content->data.size() != a.size) {
      std::abort();
    }
  }
  std::string json = ormel::dump_compact(ormel::message_view_json(
      ormel::make_message_view("a@example.se", "inbox", 1, std::move(*m), std::nullopt, false)));
  if (json.empty()) std::abort();
  return 0;
}
