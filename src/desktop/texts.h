#pragma once
// Texts of the window title, printing and start at login the user can see.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

// The window title by the number of unread messages (an en dash with a blank either side).
inline constexpr const char* TITLE_NO_UNREAD = "Ormel";
inline constexpr const char* TITLE_ONE_UNREAD = "Ormel – 1 oläst";
// {} the number in decimal digits.
inline constexpr const char* TITLE_UNREAD = "Ormel – {} olästa";

// {} the window's description of why the request could not be handed over.
inline constexpr const char* PRINT_FAILED_MESSAGE = "Utskriften kunde inte startas ({}).";

// {} the cause the registration gave.
inline constexpr const char* AUTOSTART_FAILED_MESSAGE = "Inställningen kunde inte sparas ({}).";
// The cause when the program runs without a start-at-login registration at all.
inline constexpr const char* NO_AUTOSTART_CAUSE = "start vid inloggning finns inte här";

}  // namespace ormel
