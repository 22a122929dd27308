#pragma once
// The mail the sync benchmarks put on the server: every third from a name written in RFC 2047,
// every fifth with two Cc recipients, a 2 KB body.
#include <cstddef>
#include <string>

#include "support/test_message.h"

namespace ormel::bench {

inline std::string sample_message(size_t i) {
  test::TestMessage m;
  m.from = i % 3 == 0 ? "=?utf-8?q?=C3=85sa_Berg?= <asa@example.test>" : "Bo Ek <bo@example.test>";
  m.to = "Alice <alice@example.test>";
  m.cc = i % 5 == 0 ? "Karin <karin@example.test>, Lars <lars@example.test>" : "";
  m.subject = "Meddelande " + std::to_string(i) + " om fakturan";
  m.message_id = "<bench-" + std::to_string(i) + "@example.test>";
  m.body = std::string(2000, 'x') + "\n";
  return m.text();
}

}  // namespace ormel::bench
