// Names are bounded by their length (255 bytes written out), not by a count of labels: every
// legal name is read and asked for, and none longer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dns/mx_lookup.h"

namespace ormel {
namespace {

using Bytes = std::vector<uint8_t>;

// `labels` as a name in wire form, and as text.
std::pair<Bytes, std::string> name_of(const std::vector<std::string>& labels) {
  Bytes wire;
  std::string text;
  for (const std::string& l : labels) {
    wire.push_back(static_cast<uint8_t>(l.size()));
    wire.insert(wire.end(), l.begin(), l.end());
    text += (text.empty() ? "" : ".") + l;
  }
  wire.push_back(0);
  return {wire, text};
}

TEST(DnsNameLength, ReadAndAskedForUpTo255Bytes) {
  struct Case {
    const char* what;
    std::vector<std::string> labels;
    bool legal;
  };
  const std::vector<Case> cases = {
      {"127 one-letter labels: 255 bytes", std::vector<std::string>(127, "a"), true},
      {"128 one-letter labels: 257 bytes", std::vector<std::string>(128, "a"), false},
      {"three labels of 63 and one of 61: 255 bytes",
       {std::string(63, 'b'), std::string(63, 'c'), std::string(63, 'd'), std::string(61, 'e')},
       true},
      {"four labels of 63: 257 bytes",
       {std::string(63, 'b'), std::string(63, 'c'), std::string(63, 'd'), std::string(63, 'e')},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [wire, text] = name_of(c.labels);
    auto read = read_dns_name(wire, 0);
    auto query = build_mx_query(text, 7);
    if (c.legal) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->first, text);
      EXPECT_EQ(read->second, wire.size());
      ASSERT_TRUE(query);
      EXPECT_EQ(query->size(), 12 + wire.size() + 4);
    } else {
      EXPECT_FALSE(read);
      EXPECT_FALSE(query);
    }
  }
}

TEST(DnsNameLength, PointersCountTowardTheLength) {
  // 100 labels, then a pointer back to 100 more: 401 bytes written out.
  auto [first, text] = name_of(std::vector<std::string>(100, "a"));
  Bytes msg = first;                       // offset 0: the first name
  Bytes second(first.begin(), first.end() - 1);
  msg.insert(msg.end(), second.begin(), second.end());
  msg.push_back(0xC0);
  msg.push_back(0x00);
  EXPECT_TRUE(read_dns_name(msg, 0));
  EXPECT_FALSE(read_dns_name(msg, first.size()));
}

}  // namespace
}  // namespace ormel
