#pragma once
// Texts of the core the user can see.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* INTERNAL_ERROR_MESSAGE = "Ett internt fel uppstod.";
// The cause of a window request when the program has no window.
inline constexpr const char* NO_WINDOW_CAUSE = "det finns inget fönster";
// A system error as the cause of a message (errno_cause).
inline constexpr const char* NO_ROOM_ON_DISK_CAUSE = "det finns ingen plats kvar på disken";
inline constexpr const char* NO_SUCH_FILE_CAUSE = "filen eller mappen finns inte";
inline constexpr const char* ACCESS_DENIED_CAUSE = "åtkomst nekad";
inline constexpr const char* READ_ONLY_DISK_CAUSE = "disken går bara att läsa";
inline constexpr const char* DISK_IO_CAUSE = "disken kunde inte läsas eller skrivas";
inline constexpr const char* FILE_EXISTS_CAUSE = "filen finns redan";
inline constexpr const char* IS_A_FOLDER_CAUSE = "det är en mapp";
inline constexpr const char* NOT_A_FOLDER_IN_PATH_CAUSE = "en del av sökvägen är ingen mapp";
inline constexpr const char* NAME_TOO_LONG_CAUSE = "namnet är för långt";
inline constexpr const char* TOO_MANY_FILES_CAUSE = "för många öppna filer";
inline constexpr const char* FILE_BUSY_CAUSE = "filen används av ett annat program";
inline constexpr const char* NO_MEMORY_CAUSE = "minnet räcker inte";
// {} the system's number for the error.
inline constexpr const char* SYSTEM_ERROR_CAUSE = "systemfel {}";

}  // namespace ormel
