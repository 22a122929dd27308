#pragma once
// Texts of the accounts the user can see. (The provider table keeps its own password help
// beside each preset, in accounts/providers.cpp.)
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* PASSWORD_MISSING_MESSAGE =
    "Lösenordet för kontot saknas. Be din hjälpare lägga till kontot igen under Inställningar.";
inline constexpr const char* MICROSOFT_REFUSAL_MESSAGE =
    "Den här e-postadressen sköts av Microsoft (Outlook/Hotmail). Sådana konton fungerar "
    "tyvärr inte i Ormel ännu.";
inline constexpr const char* CUSTOM_PASSWORD_HELP =
    "Samma lösenord som när du loggar in på e-postleverantörens webbmejl.";
inline constexpr const char* ACCOUNT_GONE_MESSAGE = "Kontot finns inte längre.";
// {} the cause.
inline constexpr const char* FILE_ERROR_MESSAGE = "Det gick inte att läsa eller skriva en fil ({}).";
inline constexpr const char* UNKNOWN_ERROR_CAUSE = "okänt fel";
// {} the store's own description.
inline constexpr const char* PASSWORD_STORE_BROKEN_MESSAGE = "Lösenordslagringen fungerar inte ({}).";
// {} the store's own description.
inline constexpr const char* PASSWORD_NOT_SAVED_MESSAGE = "Lösenordet kunde inte sparas ({}).";
// {} the provider's name, {} APP_PASSWORD_GMAIL_WORDS or APP_PASSWORD_WORDS.
inline constexpr const char* APP_PASSWORD_REFUSED_MESSAGE =
    "Inloggningen misslyckades. {} kräver {} – inte det vanliga lösenordet. Se instruktionen nedan.";
inline constexpr const char* APP_PASSWORD_GMAIL_WORDS = "ett app-lösenord (16 bokstäver)";
inline constexpr const char* APP_PASSWORD_WORDS = "ett app-lösenord";

}  // namespace ormel
