#pragma once
// Texts of the synchronisation the user can see.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* RECENT_REFUSAL_MESSAGE =
    "Ormel kan inte logga in på kontot. Lösenordet har troligen ändrats.";
inline constexpr const char* ALREADY_IN_FOLDER_MESSAGE = "Mejlet ligger redan i den mappen.";
inline constexpr const char* NO_CONNECTION_MESSAGE =
    "Det går inte att nå e-postservern just nu. Kontrollera att datorn är ansluten till "
    "internet.";
// The server refused the login for now (too many connections, the mailbox in use, a pause).
inline constexpr const char* SERVER_BUSY_MESSAGE =
    "E-postservern har mycket att göra just nu och bad Ormel vänta en stund. Ormel försöker "
    "igen snart.";
// The account has logged in often lately; the program waits so that the provider does not
// lock the account.
inline constexpr const char* LOGINS_PAUSED_MESSAGE =
    "Ormel har anslutit till e-postservern många gånger den senaste stunden och väntar lite, "
    "så att kontot inte spärras. Försök igen om några minuter.";
// A message the server can give, whose download the connection kept breaking off.
inline constexpr const char* FETCH_CUT_MESSAGE =
    "Mejlet kunde inte hämtas just nu, för anslutningen bröts medan det hämtades. Försök igen "
    "om en stund.";
inline constexpr const char* LOGIN_REFUSED_MESSAGE =
    "Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte.";
// First {} the server's host name, second {} the TLS layer's text; no full stop at the end.
inline constexpr const char* SECURE_CONNECTION_MESSAGE =
    "Ormel kunde inte upprätta en säker anslutning till e-postservern {}, så Ormel avbröt för "
    "att skydda dina uppgifter. Visa gärna det här för den som hjälper dig med datorn. "
    "(Teknisk orsak: {})";
inline constexpr const char* FOLDER_NOT_FOUND_MESSAGE = "Mappen hittades inte.";
inline constexpr const char* MESSAGE_GONE_MESSAGE = "Mejlet finns inte längre på servern.";
inline constexpr const char* SOURCE_FOLDER_MISSING_MESSAGE = "Mappen finns inte.";
inline constexpr const char* DESTINATION_FOLDER_MISSING_MESSAGE = "Mappen finns inte längre.";
inline constexpr const char* FOLDER_RENUMBERED_MESSAGE =
    "Mappen har ändrats på servern, så mejlet lämnades orört. Försök igen.";
// {} the server's own text.
inline constexpr const char* SERVER_ERROR_MESSAGE = "E-postservern svarade med ett fel ({}).";

}  // namespace ormel
