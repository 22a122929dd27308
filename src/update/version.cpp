/*
 * Reads dotted version strings into digit-only parts with leading zeros removed and compares them
 * part by part, padding the shorter list with "0". It also builds and reads the "ormel " labels
 * that carry a version. compare_versions against "0" doubles as a validity test, since it returns
 * nothing only for text that is not a version.
 */
#include "update/version.h"

#include <vector>

namespace ormel {
namespace {

constexpr std::string_view LABEL_PREFIX = "ormel ";

// The parts without leading zeros, so that numbers of any length compare as text.
std::optional<std::vector<std::string_view>> parts_of(std::string_view v) {
  std::vector<std::string_view> parts;
  if (v.empty()) return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    parts.push_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

int compare_numbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer digit string is the larger number, so "10" beats "9" on
  // length before any text compare.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto pa = parts_of(a);
  auto pb = parts_of(b);
  if (!pa || !pb) return std::nullopt;
  size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view x = i < pa->size() ? (*pa)[i] : "0";
    std::string_view y = i < pb->size() ? (*pb)[i] : "0";
    if (int c = compare_numbers(x, y); c != 0) return c;
  }
  return 0;
}

std::string version_label(std::string_view version) {
  return std::string(LABEL_PREFIX) + std::string(version);
}

std::optional<std::string> version_in_label(std::string_view label) {
  // Only one trailing newline is dropped, so "ormel 1.2\n\n" still fails the version check below.
  if (label.size() >= 1 && label.back() == '\n') label.remove_suffix(1);
  if (label.substr(0, LABEL_PREFIX.size()) != LABEL_PREFIX) return std::nullopt;
  std::string_view version = label.substr(LABEL_PREFIX.size());
  if (!compare_versions(version, "0")) return std::nullopt;
  return std::string(version);
}

}  // namespace ormel
