#pragma once
// Texts of the platform services the user can see: what the desktop shows of the start-at-login
// entry, and causes that go into the program's messages.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

// The cause in a password-store message when the Secret Service gives none of its own.
inline constexpr const char* UNKNOWN_CAUSE_TEXT = "okänt fel";

// The start-at-login entry, as the desktop's list of start-up programs shows it.
inline constexpr const char* AUTOSTART_ENTRY_NAME = "Ormel";
inline constexpr const char* AUTOSTART_ENTRY_COMMENT = "Läs och skriv e-post";

// Causes inside "Inställningen kunde inte sparas ({})."
inline constexpr const char* NO_CONFIG_FOLDER_CAUSE = "hittar ingen mapp för inställningar";
inline constexpr const char* NO_EXECUTABLE_CAUSE = "hittar inte programfilen";
inline constexpr const char* EXECUTABLE_NOT_TEXT_CAUSE = "sökvägen till programmet är inte giltig text";

}  // namespace ormel
