#pragma once
// Two independent readers of a built message for the tests: Python's email package
// (policy.default) and GMime's parser.
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace ormel::test {

// What read_message.py reports: "type", "headers" ([name, decoded value] in order),
// "addresses" (From/To/Cc/Bcc as [name, address]), "parts" or the leaf's "filename",
// "disposition", "charset", "data" (base64 of the decoded bytes), "text"; and "max_line",
// "bare_line_ends", "eight_bit" of the raw bytes.
Json python_read(const std::string& raw);

// Decoded bytes of a Python leaf.
std::string python_data(const Json& leaf);

// One leaf as GMime parses it back.
struct GmimeLeaf {
  std::string type;       // "text/plain"
  std::string file_name;  // decoded; empty when none
  std::string data;       // transfer-decoded bytes
};

// The part tree as "multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf]"
// and the leaves in document order. Throws when GMime cannot parse the message.
struct GmimeTree {
  std::string shape;
  std::vector<GmimeLeaf> leaves;
};
GmimeTree gmime_read(const std::string& raw);

}  // namespace ormel::test
