#pragma once
// Texts of composing the user can see.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* NO_RECIPIENT_MESSAGE = "Skriv vem mejlet ska skickas till.";
inline constexpr const char* INVALID_ACCOUNT_ADDRESS_MESSAGE = "Kontots e-postadress är ogiltig.";
inline constexpr const char* ATTACHMENTS_TOO_LARGE_MESSAGE =
    "Bilagorna är för stora för att skickas (högst 24 MB tillsammans). Ta bort någon bilaga och "
    "försök igen.";
// A draft too large to be read back from the server; {} the files it can carry, in MB.
inline constexpr const char* DRAFT_TOO_LARGE_TO_KEEP_MESSAGE =
    "Utkastet är för stort för att sparas på servern (bilagorna får vara högst {} MB "
    "tillsammans). Mejlet finns kvar på datorn. Ta bort någon stor bilaga och försök igen.";
// {} the address as typed.
inline constexpr const char* MALFORMED_ADDRESS_MESSAGE =
    "Adressen \"{}\" ser inte ut som en riktig e-postadress. Kontrollera stavningen.";
// {} the attached file's name.
inline constexpr const char* FILE_UNREADABLE_MESSAGE =
    "Filen \"{}\" kunde inte läsas. Den kan ha flyttats eller tagits bort.";
// {} what went wrong, in the library's words.
inline constexpr const char* BUILD_FAILED_MESSAGE = "Mejlet kunde inte skapas ({}).";

}  // namespace ormel
