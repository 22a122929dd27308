#pragma once
// Texts of the core the user can see.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* INTERNAL_ERROR_MESSAGE = "Ett internt fel uppstod.";

}  // namespace ormel
