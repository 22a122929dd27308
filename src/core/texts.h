#pragma once
// Texts of the core the user can see.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* INTERNAL_ERROR_MESSAGE = "Ett internt fel uppstod.";
// The cause of a window request when the program has no window.
inline constexpr const char* NO_WINDOW_CAUSE = "det finns inget fönster";

}  // namespace ormel
