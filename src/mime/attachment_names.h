#pragma once
// The fixed rules for attachment names: invisible characters that disguise a name, a name made
// safe as one file-name component, and the program-like file types that are never written or
// opened. Pure functions of the name; safe on any thread.
#include <array>
#include <string>
#include <string_view>

namespace ormel {

// The blocked file types (lower case, without the dot): the 74 of Windows and macOS, then 13
// of Linux.
extern const std::array<std::string_view, 87> BLOCKED_EXTENSIONS;

// The name without the characters that change how it is shown but not what it is (direction
// marks and overrides, zero-width characters, the byte order mark, ...). Everything else stays,
// control characters included.
std::string strip_invisible_chars(std::string_view name);

// One usable file-name component, never empty: invisible characters removed, the characters
// that are not allowed in a file name (" * / : < > ? \ |) and control characters replaced by
// "_", white space and dots trimmed at both ends; "bilaga" when nothing is left. The length is
// not changed here (the writers fit a name to the file system).
std::string sanitize_file_name(std::string_view name);

// True when the sanitised name's type (the text after its last dot, ASCII letters in any case)
// is one of BLOCKED_EXTENSIONS. A name without a dot is never blocked.
bool is_blocked_attachment(std::string_view name);

}  // namespace ormel
