#pragma once
// Texts of the Linux services the user can see.

namespace ormel {

// The cause in a password-store message when the Secret Service gives none of its own.
inline constexpr const char* UNKNOWN_CAUSE_TEXT = "okänt fel";

}  // namespace ormel
