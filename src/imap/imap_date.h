#pragma once
// IMAP date-time (INTERNALDATE): "dd-Mon-yyyy hh:mm:ss +zzzz", the day possibly padded with a
// space, the month in English in any letter case.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ormel {

// Seconds since 1970 (UTC); none for text that does not fit the form or names no real time.
std::optional<int64_t> parse_imap_date_time(std::string_view text);

}  // namespace ormel
