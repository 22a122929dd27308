#include "store/account_rows.h"

namespace ormel {
namespace {

// The tables that hold rows of an account, in the order they are emptied.
constexpr const char* ACCOUNT_TABLES[] = {"messages",    "folder_state", "contacts",
                                          "outbox",      "pending_ops",  "user_folders",
                                          "unreadable_messages", "imap_logins"};

}  // namespace

Status delete_account_rows(Database& db, const std::string& account) {
  for (const char* table : ACCOUNT_TABLES) {
    auto st = db.prepare_once(std::string("DELETE FROM ") + table + " WHERE account=?1");
    if (!st.ok()) return st.take_error();
    if (Status ran = st->bind(1, account).run(); !ran.ok()) return ran;
  }
  return {};
}

}  // namespace ormel
