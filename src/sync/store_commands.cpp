// The local store's rows of the command table: lists, counters, folders, search, suggestions.
#include "sync/store_commands.h"

#include <mutex>

#include "accounts/accounts_file.h"
#include "commands/registry.h"
#include "state/app_state.h"
#include "store/contacts.h"
#include "store/local_search.h"
#include "store/queries.h"
#include "util/unicode_case.h"
#include "util/utf8_text.h"

namespace ormel {

Result<std::string> list_messages(AppState& state, const std::string& account,
                                  const std::string& folder) {
  // Written from the rows as they come, under the lock: a list of 100,000 messages as values
  // first would take several times the memory of its text.
  std::lock_guard lock(state.db_mutex);
  return message_list_json(state.db, account, folder);
}

// The lambda is invoked at once, so the database lock covers only query_folder_unread and is
// released before the JSON object is built from the pairs.
Result<Json> folder_unread(AppState& state, const std::string& account) {
  Result<std::vector<std::pair<std::string, uint32_t>>> counts = [&] {
    std::lock_guard lock(state.db_mutex);
    return query_folder_unread(state.db, account);
  }();
  if (!counts) return counts.take_error();
  Json out = Json::object();
  for (auto& [folder, n] : *counts) out[folder] = n;
  return out;
}

// All accounts are counted under a single hold of the database lock, so the counts come from the
// same state of the store.
Json unread_counts(AppState& state) {
  // Copied before the database is locked: a save of the accounts file holds the list's lock,
  // and no list query may wait behind it.
  std::vector<std::string> ids = account_ids(state);
  std::vector<std::pair<std::string, uint32_t>> counts;
  {
    std::lock_guard lock(state.db_mutex);
    for (auto& id : ids) {
      // A failed count is not returned as an error. For example, with ids {"a", "b"} where b's
      // query fails, the result is {"a": 3, "b": 0}.
      auto n = query_unread_count(state.db, id);
      // The id is moved out of ids, which is not read again after this loop.
      counts.emplace_back(std::move(id), n ? *n : 0u);
    }
  }
  Json out = Json::object();
  for (auto& [id, n] : counts) out[id] = n;
  return out;
}

// The user folders are loaded under the lock. Each row's key and label are then moved into the
// output, since the loaded vector is discarded once the array is built.
Result<Json> list_folders(AppState& state, const std::string& account) {
  Result<std::vector<FolderEntry>> folders = [&] {
    std::lock_guard lock(state.db_mutex);
    return load_user_folders(state.db, account);
  }();
  if (!folders) return folders.take_error();
  Json out = Json::array();
  for (auto& f : *folders) {
    Json o = Json::object();
    o["key"] = std::move(f.key);
    o["label"] = std::move(f.label);
    out.push_back(std::move(o));
  }
  return out;
}


Result<Json> suggest_contacts(AppState& state, const std::string& account, const std::string& q) {
  // A query of only white space returns an empty array before the lock is taken, so no database
  // work happens for it.
  const std::string trimmed = trim_white_space(q);
  if (trimmed.empty()) return Json::array();
  Result<std::vector<std::pair<std::string, std::string>>> rows = [&] {
    std::lock_guard lock(state.db_mutex);
    // The text reaches the contact query trimmed, lower-cased and passed through
    // strip_like_wildcards. For example, "  Anna " arrives as "anna".
    return query_contact_suggestions(state.db, account,
                                     strip_like_wildcards(lower_case(trimmed)));
  }();
  if (!rows) return rows.take_error();
  Json out = Json::array();
  for (auto& [name, addr] : *rows) {
    Json o = Json::object();
    o["name"] = std::move(name);
    o["addr"] = std::move(addr);
    out.push_back(std::move(o));
  }
  return out;
}

// Only the read runs under the database lock. The summaries are turned into JSON after it is
// released.
Result<Json> search_local(AppState& state, const std::string& account, const std::string& folder,
                          const std::string& q) {
  Result<std::vector<MessageSummary>> rows = [&] {
    std::lock_guard lock(state.db_mutex);
    // The empty braces pass no UIDs to query_local_search.
    return query_local_search(state.db, account, folder, q, {});
  }();
  if (!rows) return rows.take_error();
  return message_summaries_json(*rows);
}

// Each row gives the command name, its route, a flag, its text arguments and a handler. The
// handler reads the arguments by the same names the row declares.
void register_store_commands(CommandTable& t) {
  t.push_back({"list_messages", Route::Sync, true,
               {{"account", ArgType::Text}, {"folder", ArgType::Text}},
               {},
               [](CommandCall& c) -> Result<std::string> {
                 return list_messages(*c.state, c.args.text("account"), c.args.text("folder"));
               }});
  t.push_back({"folder_unread", Route::Sync, true, {{"account", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 return folder_unread(*c.state, c.args.text("account"));
               }});
  t.push_back({"unread_counts", Route::Sync, true, {},
               [](CommandCall& c) -> Result<Json> { return unread_counts(*c.state); }});
  t.push_back({"list_folders", Route::Sync, true, {{"account", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 return list_folders(*c.state, c.args.text("account"));
               }});
  t.push_back({"search_local", Route::Sync, true,
               {{"account", ArgType::Text}, {"folder", ArgType::Text}, {"q", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 return search_local(*c.state, c.args.text("account"), c.args.text("folder"),
                                     c.args.text("q"));
               }});
  // suggest_contacts is the only row in this table on Route::Inline; every other row uses
  // Route::Sync.
  t.push_back({"suggest_contacts", Route::Inline, true,
               {{"account", ArgType::Text}, {"q", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 return suggest_contacts(*c.state, c.args.text("account"), c.args.text("q"));
               }});
}

}  // namespace ormel
