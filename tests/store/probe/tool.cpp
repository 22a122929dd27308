// The store's probe for the page's tests, which drive the real program from another language:
// rows seeded through the store's own functions (or the probe where the program never writes
// such a row) and read back, on a database file beside the running program.
//
//   ormel_store_probe DB add-contact ACCOUNT ADDR NAME USES LAST
//   ormel_store_probe DB add-outbox-row ACCOUNT RAW_HEX ENV_FROM ENV_TO COMPOSE_JSON SUBJECT
//                     SEND_AFTER STATUS ERROR
//   ormel_store_probe DB outbox-statuses        (one a line, by id)
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "store/contacts.h"
#include "store/probe/probe.h"

namespace {

using ormel::Database;

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

int run(const std::vector<std::string>& a) {
  if (a.size() < 2) return 2;
  auto db = Database::open(a[0]);
  if (!db) throw std::runtime_error(db.error().message);
  const std::string& what = a[1];
  if (what == "add-contact" && a.size() == 7) {
    // Recorded once for each use, as the program records them.
    const int64_t uses = std::stoll(a[5]);
    for (int64_t i = 0; i < uses; ++i) {
      auto s = ormel::upsert_contact(*db, a[2], a[4], a[3], std::stoll(a[6]));
      if (!s) throw std::runtime_error(s.error().message);
    }
    return 0;
  }
  if (what == "add-outbox-row" && a.size() == 11) {
    ormel::probe::insert_outbox_row(*db, {.account = a[2],
                                          .raw = from_hex(a[3]),
                                          .env_from = a[4],
                                          .env_to = a[5],
                                          .compose_json = a[6],
                                          .subject = a[7],
                                          .send_after = std::stoll(a[8]),
                                          .status = a[9],
                                          .error = a[10]});
    return 0;
  }
  if (what == "outbox-statuses" && a.size() == 2) {
    for (const auto& row : ormel::probe::outbox_rows(*db)) std::printf("%s\n", row.status.c_str());
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int rc = run(std::vector<std::string>(argv + 1, argv + argc));
    if (rc == 2) std::fprintf(stderr, "usage: see tests/store/probe/tool.cpp\n");
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ormel_store_probe: %s\n", e.what());
    return 1;
  }
}
