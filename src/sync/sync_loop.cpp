/*
 * Runs the background synchronisation in rounds over all accounts until quitting is set, taking
 * every network step from a SyncLoopSteps so that default_sync_loop_steps supplies the real calls
 * and tests can supply others. Each round puts the active account first, gives an account
 * first_sync until that fully succeeds and regular_visit afterwards, then waits. The set of
 * finished first syncs and the round counter live only inside run_sync_loop_with. Failures never
 * stop the loop.
 */
#include "sync/sync_loop.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "accounts/accounts_file.h"
#include "core/events.h"
#include "sync/bodies.h"
#include "sync/folders.h"
#include "sync/logins.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "state/app_state.h"
#include "store/queries.h"

namespace ormel {
namespace {

// Synced right after the inbox on a first visit, in this order, either batched through
// sync_folders or one by one.
const char* const SPECIAL_FOLDERS_AFTER_INBOX[] = {"sent", "drafts", "trash", "spam"};

// A sync that reports a change is followed by "mail-changed"; the result tells success.
bool sync_and_announce(AppState& state, const SyncLoopSteps& steps, const std::string& account,
                       const std::string& folder) {
  auto changed = steps.sync_folder(state, account, folder);
  if (!changed) return false;
  if (*changed) emit_mail_changed(state, account, folder);
  return true;
}

// The first visit of an account: inbox (with prefetch), the four special folders, the own
// folders. True only when all of it succeeded.
bool first_sync(AppState& state, const SyncLoopSteps& steps, const std::string& account) {
  if (!sync_and_announce(state, steps, account, "inbox")) return false;
  // The prefetch runs only after the inbox sync succeeded, and its outcome is not checked.
  steps.prefetch_bodies(state, account, "inbox");
  if (steps.sync_folders) {
    const std::vector<std::string> specials(std::begin(SPECIAL_FOLDERS_AFTER_INBOX),
                                            std::end(SPECIAL_FOLDERS_AFTER_INBOX));
    auto synced = steps.sync_folders(state, account, specials, [&](const std::string& folder) {
      emit_mail_changed(state, account, folder);
    });
    // sync_folders stops at its first failure, so the account is not marked done and the whole
    // first_sync runs again next round.
    if (!synced) return false;
  } else {
    for (const char* folder : SPECIAL_FOLDERS_AFTER_INBOX) {
      if (!sync_and_announce(state, steps, account, folder)) return false;
    }
  }
  return sync_user_folders(state, account, steps);
}

void regular_visit(AppState& state, const SyncLoopSteps& steps, const std::string& account,
                   const std::pair<std::string, std::string>& active, uint64_t round) {
  if (sync_and_announce(state, steps, account, "inbox"))
    steps.prefetch_bodies(state, account, "inbox");
  // The open folder gets its own sync only when it belongs to this account and is not the inbox
  // just done; its prefetch runs even when that sync failed.
  if (account == active.first && active.second != "inbox") {
    (void)sync_and_announce(state, steps, account, active.second);
    steps.prefetch_bodies(state, account, active.second);
  }
  // round starts at 1, so the first discovery is in round 20 and the first user-folder sync in
  // round 4; round 20 does both, since 20 is a multiple of 4.
  if (round % DISCOVERY_ROUNDS == 0) steps.discover(state, account);
  if (round % USER_FOLDER_ROUNDS == 0) (void)sync_user_folders(state, account, steps);
}

void wait_for_next_round(AppState& state) {
  // Online the wait is 60 × 500 ms = 30 s; offline it is 30 × 500 ms = 15 s.
  const int steps = state.online.load() ? WAIT_STEPS_ONLINE : WAIT_STEPS_OFFLINE;
  for (int i = 0; i < steps; ++i) {
    state.clock->sleep_ms(WAIT_STEP_MS);
    // exchange clears wake as it reads it, so one wake ends one wait, at most 500 ms after it was
    // set.
    if (state.wake.exchange(false)) return;
  }
}

}  // namespace

SyncLoopSteps default_sync_loop_steps() {
  SyncLoopSteps steps;
  steps.sync_folder = [](AppState& s, const std::string& a, const std::string& f) {
    return sync_folder(s, a, f);
  };
  steps.prefetch_bodies = [](AppState& s, const std::string& a, const std::string& f) {
    prefetch_bodies(s, a, f);
  };
  steps.sync_folders = [](AppState& s, const std::string& a, const std::vector<std::string>& f,
                          const std::function<void(const std::string&)>& changed) {
    return sync_folders(s, a, f, changed);
  };
  steps.discover = discover_and_store_folders;
  return steps;
}

void discover_and_store_folders(AppState& state, const std::string& account) {
  auto mapping = with_session(state, account, LANE_SYNC,
                              [](ImapSession& session) { return discover_folders(session); });
  if (mapping) store_folder_mapping(state, account, std::move(*mapping));
}

bool sync_user_folders(AppState& state, const std::string& account) {
  return sync_user_folders(state, account, default_sync_loop_steps());
}

bool sync_user_folders(AppState& state, const std::string& account, const SyncLoopSteps& steps) {
  std::vector<std::string> keys;
  {
    // The lock covers only reading the folder list and is released before any folder syncs.
    std::lock_guard lock(state.db_mutex);
    auto folders = load_user_folders(state.db, account);
    // A failed load leaves keys empty, so the function then reports true.
    if (folders) {
      for (const auto& entry : *folders) keys.push_back(entry.key);
    }
  }
  for (const std::string& key : keys) {
    if (!sync_and_announce(state, steps, account, key)) return false;
  }
  return true;
}

void run_sync_loop(std::shared_ptr<AppState> state) {
  run_sync_loop_with(std::move(state), default_sync_loop_steps());
}

void run_sync_loop_with(std::shared_ptr<AppState> state, const SyncLoopSteps& steps) {
  std::set<std::string> initial_sync_done;
  uint64_t round = 0;
  while (!state->quitting.load()) {
    std::pair<std::string, std::string> active;
    {
      std::lock_guard lock(state->active_mutex);
      active = state->active;
    }
    std::vector<std::string> ids = account_ids(*state);
    // Moves the active account to the front and keeps the others in order, e.g. [a, b, c] with b
    // active becomes [b, a, c].
    if (ids.size() >= 2) {
      std::stable_partition(ids.begin(), ids.end(),
                            [&](const std::string& id) { return id == active.first; });
    }
    // An account that is no longer listed leaves the set, so if it comes back it gets a full first
    // sync again.
    std::erase_if(initial_sync_done, [&](const std::string& id) {
      return std::find(ids.begin(), ids.end(), id) == ids.end();
    });
    const uint64_t r = ++round;
    // The round is the later try a busy server asked for.
    end_busy_waits(*state);
    for (const std::string& id : ids) {
      if (!initial_sync_done.count(id)) {
        // Only a fully successful first sync is recorded; otherwise the account gets first_sync
        // again next round.
        if (first_sync(*state, steps, id)) initial_sync_done.insert(id);
      } else {
        regular_visit(*state, steps, id, active, r);
      }
    }
    wait_for_next_round(*state);
  }
}

void sync_thread_entry(std::shared_ptr<AppState> state) { run_sync_loop(std::move(state)); }

}  // namespace ormel
