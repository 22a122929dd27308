#pragma once
// Texts of reading the user can see.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* NO_PROGRAM_MESSAGE =
    "Det finns inget program på datorn som kan öppna den här filen.";
inline constexpr const char* NO_DOWNLOADS_MESSAGE = "Hittar inte mappen Hämtade filer.";
inline constexpr const char* BLOCKED_ATTACHMENT_MESSAGE =
    "Den här bilagan är ett program eller liknande som kan skada datorn, så Ormel öppnar och "
    "sparar den inte.";
inline constexpr const char* BAD_LINK_MESSAGE = "Länken kan inte öppnas.";
inline constexpr const char* NO_BROWSER_MESSAGE = "Webbläsaren kunde inte öppnas.";
// The title of the dialog that picks files to attach.
inline constexpr const char* PICK_FILES_TITLE = "Välj filer eller bilder att bifoga";
// A picked file whose path is not valid UTF-8 could not be read again when the mail is sent, so
// the pick is refused. {} the file's name as shown, with U+FFFD for what cannot be read.
inline constexpr const char* UNREADABLE_FILE_NAME_MESSAGE =
    "Filen \"{}\" kan inte bifogas. Namnet på filen eller på mappen den ligger i har tecken som "
    "Ormel inte kan läsa. Byt namn och välj filen igen. Inga av de valda filerna har bifogats.";
// {} the folder's path: why a file could not be written there.
inline constexpr const char* NOT_A_FOLDER_TEXT = "{} är inte en mapp";
inline constexpr const char* FOLDER_OF_OTHER_USER_TEXT = "{} tillhör en annan användare";

}  // namespace ormel
