#include "desktop/badge.h"

#include "desktop/texts.h"
#include "util/utf8_text.h"

namespace ormel {

std::string unread_title(uint32_t count) {
  if (count == 0) return TITLE_NO_UNREAD;
  if (count == 1) return TITLE_ONE_UNREAD;
  return fill_text(TITLE_UNREAD, {std::to_string(count)});
}

void set_unread_badge(WindowOps& window, uint32_t count,
                      const std::optional<std::vector<uint8_t>>& rgba) {
  (void)window.set_title(unread_title(count));
  // A picture of any other length is dropped without a word, like a missing one.
  if (count != 0 && rgba && rgba->size() == UNREAD_PICTURE_BYTES) {
    (void)window.set_unread_picture(*rgba);
  } else {
    (void)window.set_unread_picture({});
  }
}

Status print_page(WindowOps& window) {
  auto handed = window.print();
  if (!handed) return CommandError::other(fill_text(PRINT_FAILED_MESSAGE, {handed.error()}));
  return {};
}

}  // namespace ormel
