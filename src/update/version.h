#pragma once
// Program versions: whole numbers separated by dots ("1.0.18"), compared number by number.
#include <optional>
#include <string_view>

namespace ormel {

// Negative when a is older than b, 0 when equal, positive when newer. A missing part counts
// as 0 ("1.2" equals "1.2.0"). Nothing when either is not a version: empty, an empty part,
// anything but digits and dots.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace ormel
