#pragma once
// Texts of start-up the user can see (causes inside the file error).
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* NOT_A_FOLDER_CAUSE = ": inte en mapp";
inline constexpr const char* DATABASE_PATH_NOT_TEXT_CAUSE =
    "sökvägen till databasen är inte giltig text";
// On standard error: first {} the database's path, second {} where it was put.
inline constexpr const char* DAMAGED_STORE_SET_ASIDE_TEXT =
    "databasen {} var skadad och har flyttats undan till {}; Ormel börjar med en ny.";

}  // namespace ormel
