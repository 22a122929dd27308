/*
 * Every queuing command goes through insert_op, which stamps the row due at now plus the op's
 * delay and returns the new row's id. undo_op and hold_op act on an existing row by that id. Each
 * function takes db_mutex for its own store call and holds nothing between calls.
 * register_pending_op_commands exposes five of these as commands: the three that queue run on
 * Route::Sync and answer the new id, while undo_op and hold_op run on Route::Inline and answer a
 * bool.
 */
#include "sync/pending_ops.h"

#include <algorithm>
#include <mutex>

#include "commands/registry.h"
#include "state/app_state.h"
#include "store/pending_ops.h"

namespace ormel {

namespace {

// One insert, with the row's id read under the same lock hold so it is this insert's own.
Result<int64_t> insert_op(AppState& state, const std::string& account, const std::string& folder,
                          uint32_t uid, const std::string& op, int64_t delay) {
  std::lock_guard lock(state.db_mutex);
  // The due time is taken under the same lock as the insert. For example, now 1000 with
  // MOVE_DELAY_SECONDS 8 gives run_after 1008.
  const int64_t run_after = state.now() + delay;
  return insert_pending_op(state.db, account, folder, uid, op, run_after);
}

}  // namespace

std::string move_op(const std::string& dest) {
  // The destination "inbox" becomes the bare op "inbox", and any other key gets the prefix, so
  // "work" gives "move:work".
  return dest == OP_INBOX ? std::string(OP_INBOX) : OP_MOVE_PREFIX + dest;
}

std::string trash_op(const std::string& folder) {
  // Only the folder key "trash" itself turns a trash request into deletion for good.
  return folder == "trash" ? OP_FOREVER : OP_TRASH;
}

Result<int64_t> enqueue_move(AppState& state, const std::string& account,
                             const std::string& folder, uint32_t uid, const std::string& dest) {
  // This check comes before insert_op, so an equal destination leaves pending_ops untouched.
  if (dest == folder) return CommandError::input(ALREADY_IN_FOLDER_MESSAGE);
  return insert_op(state, account, folder, uid, move_op(dest), MOVE_DELAY_SECONDS);
}

Result<int64_t> move_message(AppState& state, const std::string& account,
                             const std::string& folder, uint32_t uid, const std::string& dest) {
  return enqueue_move(state, account, folder, uid, dest);
}

Result<int64_t> move_to_inbox(AppState& state, const std::string& account,
                              const std::string& folder, uint32_t uid) {
  // The delay is 0, so the row is due at once, and no check compares the source with the
  // destination.
  return insert_op(state, account, folder, uid, OP_INBOX, 0);
}

Result<int64_t> trash_message(AppState& state, const std::string& account,
                              const std::string& folder, uint32_t uid) {
  return insert_op(state, account, folder, uid, trash_op(folder), TRASH_DELAY_SECONDS);
}

Result<bool> undo_op(AppState& state, int64_t id) {
  std::lock_guard lock(state.db_mutex);
  return delete_queued_pending_op(state.db, id);
}

Result<bool> hold_op(AppState& state, int64_t id, int64_t seconds) {
  std::lock_guard lock(state.db_mutex);
  // The requested seconds are clamped to 0..HOLD_LONGEST_SECONDS before being added to now. For
  // example, 300 gives now + 60 and -5 gives now.
  return hold_queued_pending_op(state.db, id, state.now() + std::clamp<int64_t>(seconds, 0, HOLD_LONGEST_SECONDS));
}

void register_pending_op_commands(CommandTable& t) {
  // This helper turns a row id into a JSON number, or passes the store's error on unchanged. The
  // three queuing commands share it.
  auto id_json = [](Result<int64_t> r) -> Result<Json> {
    if (!r) return r.take_error();
    return Json(*r);
  };
  t.push_back({"move_message", Route::Sync, true,
               {{"account", ArgType::Text},
                {"folder", ArgType::Text},
                {"uid", ArgType::U32},
                {"dest", ArgType::Text}},
               [id_json](CommandCall& c) -> Result<Json> {
                 return id_json(move_message(*c.state, c.args.text("account"),
                                             c.args.text("folder"), c.args.u32("uid"),
                                             c.args.text("dest")));
               }});
  t.push_back({"move_to_inbox", Route::Sync, true,
               {{"account", ArgType::Text}, {"folder", ArgType::Text}, {"uid", ArgType::U32}},
               [id_json](CommandCall& c) -> Result<Json> {
                 return id_json(move_to_inbox(*c.state, c.args.text("account"),
                                              c.args.text("folder"), c.args.u32("uid")));
               }});
  t.push_back({"trash_message", Route::Sync, true,
               {{"account", ArgType::Text}, {"folder", ArgType::Text}, {"uid", ArgType::U32}},
               [id_json](CommandCall& c) -> Result<Json> {
                 return id_json(trash_message(*c.state, c.args.text("account"),
                                              c.args.text("folder"), c.args.u32("uid")));
               }});
  t.push_back({"undo_op", Route::Inline, true, {{"id", ArgType::I64}},
               [](CommandCall& c) -> Result<Json> {
                 // The bool is true only when a queued row was deleted.
                 auto r = undo_op(*c.state, c.args.i64("id"));
                 if (!r) return r.take_error();
                 return Json(*r);
               }});
  t.push_back({"hold_op", Route::Inline, true, {{"id", ArgType::I64}, {"seconds", ArgType::I64}},
               [](CommandCall& c) -> Result<Json> {
                 auto r = hold_op(*c.state, c.args.i64("id"), c.args.i64("seconds"));
                 if (!r) return r.take_error();
                 return Json(*r);
               }});
}

}  // namespace ormel
