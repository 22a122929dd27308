#pragma once
// Message sets of commands (sequence numbers or UIDs), written once by the program and kept
// so that the answers can be checked against what was asked for.
#include <cstdint>
#include <string>
#include <vector>

namespace ormel {

// UIDs in decimal joined by "," in the given order: {12, 7, 12} → "12,7,12" (no ranges, no
// sorting, repeats kept). The text of SequenceSet::of.
std::string format_uid_set(const std::vector<uint32_t>& uids);

class SequenceSet {
 public:
  // first:last, both included ("801:1000"); first and last may come in either order.
  static SequenceSet range(uint32_t first, uint32_t last);
  // The numbers as given, joined by "," (no ranges, no sorting, repeats kept): "12,7,12".
  static SequenceSet of(std::vector<uint32_t> numbers);

  bool empty() const { return ranges_.empty(); }
  bool contains(uint32_t n) const;
  // The set as written in a command.
  const std::string& text() const { return text_; }

 private:
  struct Range {
    uint32_t low, high;
  };
  std::vector<Range> ranges_;
  std::string text_;
};

}  // namespace ormel
