#pragma once
// Full Unicode lower-casing, as the program uses it for typed search text and stored addresses.
#include <string>
#include <string_view>

namespace ormel {

// `text` lower-cased by the Unicode case tables (characters that lower to several, such as
// U+0130, included). Text that is not valid UTF-8 has only its letters A to Z lowered, so the
// bytes that do not decode are kept as they are.
std::string lower_case(std::string_view text);

}  // namespace ormel
