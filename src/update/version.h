#pragma once
// Program versions: whole numbers separated by dots ("1.0.18"), compared number by number.
#include <optional>
#include <string>
#include <string_view>

namespace ormel {

// Negative when a is older than b, 0 when equal, positive when newer. A missing part counts
// as 0 ("1.2" equals "1.2.0"). Nothing when either is not a version: empty, an empty part,
// anything but digits and dots.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// A version as the program names itself: "ormel 1.0.19". The publisher signs the new program
// with this as its trusted comment, and the program answers --version with it.
std::string version_label(std::string_view version);
// The version in such a label (one line end after it allowed); nothing for any other text.
std::optional<std::string> version_in_label(std::string_view label);

}  // namespace ormel
