#pragma once
// The unread count outside the page (window title and the picture on the window's icon), and
// printing the page. Both act on the program's one window.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/window.h"

namespace ormel {

// The unread picture: 32 x 32 pixels, four bytes (red, green, blue, alpha) each.
inline constexpr int UNREAD_PICTURE_SIDE = 32;
inline constexpr size_t UNREAD_PICTURE_BYTES = 32 * 32 * 4;

// "Ormel", "Ormel – 1 oläst", "Ormel – {n} olästa".
std::string unread_title(uint32_t count);

// The body of set_unread_badge: sets the title, then the picture when there is unread mail and
// a picture of exactly 4096 bytes, else removes it. Failures of the window are ignored: the
// title and the icon only change looks.
void set_unread_badge(WindowOps& window, uint32_t count,
                      const std::optional<std::vector<uint8_t>>& rgba);

// The body of print_page: hands the print request to the window and does not wait for the
// dialog. Fails (kind "other") only when the request cannot be handed over.
Status print_page(WindowOps& window);

}  // namespace ormel
