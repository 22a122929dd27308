/*
 * Builds message sets in two forms: the command text, and a list of inclusive ranges that
 * contains() searches, so an answer's numbers can be checked against the set asked for.
 */
#include "imap/imap_sequence_set.h"

#include <algorithm>

namespace ormel {

SequenceSet SequenceSet::range(uint32_t first, uint32_t last) {
  SequenceSet s;
  s.ranges_.push_back({std::min(first, last), std::max(first, last)});
  // The text keeps the given order, so range(9, 3) writes "9:3" while its stored range is 3..9.
  s.text_ = std::to_string(first) + ":" + std::to_string(last);
  return s;
}

std::string format_uid_set(const std::vector<uint32_t>& uids) {
  std::string out;
  for (uint32_t uid : uids) {
    if (!out.empty()) out += ',';
    out += std::to_string(uid);
  }
  return out;
}

SequenceSet SequenceSet::of(std::vector<uint32_t> numbers) {
  SequenceSet s;
  s.text_ = format_uid_set(numbers);
  for (uint32_t n : numbers) s.ranges_.push_back({n, n});
  return s;
}

bool SequenceSet::contains(uint32_t n) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [n](const Range& r) { return r.low <= n && n <= r.high; });
}

}  // namespace ormel
