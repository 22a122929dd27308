#include "outbox/outbox_worker.h"

#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/events.h"
#include "outbox/outbox.h"
#include "outbox/outbox_pass.h"
#include "state/app_state.h"
#include "store/outbox.h"
#include "store/texts.h"

namespace ormel {
namespace {

enum class Work { Sends, Steps };

std::set<std::string>& working(OutboxMemory& m, Work work) {
  return work == Work::Sends ? m.sending : m.stepping;
}
std::set<std::string>& again(OutboxMemory& m, Work work) {
  return work == Work::Sends ? m.sending_again : m.stepping_again;
}

// The account's thread: rounds over its due rows until one takes none and nobody asked for
// another meanwhile.
void account_thread(AppState& state, const std::string& account, Work work) {
  OutboxMemory& memory = outbox_memory(state);
  for (;;) {
    const bool taken = work == Work::Sends ? send_due_messages(state, account)
                                           : take_due_steps(state, account);
    std::lock_guard lock(memory.mutex);
    if (taken || again(memory, work).erase(account) > 0) continue;
    working(memory, work).erase(account);
    memory.idle.notify_all();
    return;
  }
}

// The accounts with due rows of this kind (and, for sends, outcomes to write).
std::set<std::string> accounts_with_work(AppState& state, Work work) {
  std::set<std::string> accounts;
  if (work == Work::Sends) {
    if (auto due = due_sends(state); due)
      for (auto& [id, account] : due->rows) accounts.insert(std::move(account));
  } else {
    Result<std::vector<std::pair<int64_t, std::string>>> rows =
        std::vector<std::pair<int64_t, std::string>>();
    {
      std::lock_guard lock(state.db_mutex);
      rows = due_sent_rows(state.db, state.now());
    }
    if (rows)
      for (auto& [id, account] : *rows) accounts.insert(std::move(account));
  }
  if (work == Work::Sends) {
    OutboxMemory& memory = outbox_memory(state);
    std::lock_guard lock(memory.mutex);
    for (const auto& [id, u] : memory.unwritten) accounts.insert(u.account);
  }
  return accounts;
}

// A thread for each account with work of this kind that has none at work; one at work is
// asked to look once more.
void dispatch(AppState& state, Work work) {
  // The thread keeps the state alive where a shared pointer holds it; the passes that are
  // waited for need no more.
  std::shared_ptr<AppState> keep = state.weak_from_this().lock();
  OutboxMemory& memory = outbox_memory(state);
  for (const std::string& account : accounts_with_work(state, work)) {
    {
      std::lock_guard lock(memory.mutex);
      if (!working(memory, work).insert(account).second) {
        again(memory, work).insert(account);
        continue;
      }
    }
    try {
      std::thread([keep, &state, account, work] { account_thread(state, account, work); }).detach();
    } catch (const std::system_error&) {
      // No thread now: the next dispatch tries again.
      std::lock_guard lock(memory.mutex);
      working(memory, work).erase(account);
    }
  }
}

// Waits until no account has a thread of this kind at work.
void wait_idle(AppState& state, Work work) {
  OutboxMemory& memory = outbox_memory(state);
  std::unique_lock lock(memory.mutex);
  memory.idle.wait(lock, [&] { return working(memory, work).empty(); });
}

}  // namespace

OutboxMemory& outbox_memory(AppState& state) {
  std::call_once(state.outbox_once, [&] { state.outbox = std::make_shared<OutboxMemory>(); });
  return *state.outbox;
}

void dispatch_outbox(AppState& state) {
  (void)settle_remembered_rows(state);
  dispatch(state, Work::Sends);
  dispatch(state, Work::Steps);
}

void run_outbox_sends(AppState& state) {
  (void)settle_remembered_rows(state);
  dispatch(state, Work::Sends);
  wait_idle(state, Work::Sends);
}

void run_outbox_steps(AppState& state) {
  dispatch(state, Work::Steps);
  wait_idle(state, Work::Steps);
}

void run_outbox(AppState& state) {
  run_outbox_sends(state);
  run_outbox_steps(state);
}

void write_unwritten_outcomes(AppState& state, bool at_once) {
  write_unwritten(state, std::string(), at_once);
}

bool outbox_awaits_reply(AppState& state) {
  OutboxMemory& memory = outbox_memory(state);
  std::lock_guard lock(memory.mutex);
  return memory.replies_awaited > 0;
}

void hold_copies_after_start(AppState& state) {
  const int64_t now = state.now();
  const int64_t until = now + COPIES_AFTER_START_SECONDS;
  {
    OutboxMemory& memory = outbox_memory(state);
    std::lock_guard lock(memory.mutex);
    memory.copies_held_until = until;
  }
  std::lock_guard lock(state.db_mutex);
  (void)put_off_all_sent_rows(state.db, now, until);
}

void remember_password_waits(AppState& state) {
  Result<std::vector<std::string>> accounts = std::vector<std::string>();
  {
    std::lock_guard lock(state.db_mutex);
    accounts = accounts_waiting_for_password(state.db);
  }
  if (!accounts) return;  // the rows wait as before: the next refusal of their login notes them
  std::lock_guard lock(state.refused_logins_mutex);
  // Time 0: listed, but never a recent refusal (has_recent_auth_problem).
  for (const auto& account : *accounts) state.refused_logins.try_emplace(account, 0);
}

void remember_unsettled_rows(AppState& state) {
  Result<std::vector<std::pair<int64_t, std::string>>> rows =
      std::vector<std::pair<int64_t, std::string>>();
  {
    std::lock_guard lock(state.db_mutex);
    rows = rows_left_in_a_send(state.db);
  }
  if (!rows) return;
  OutboxMemory& memory = outbox_memory(state);
  std::lock_guard lock(memory.mutex);
  for (auto& [id, status] : *rows) memory.unsettled.emplace(id, std::move(status));
}

bool settle_remembered_rows(AppState& state, bool now) {
  OutboxMemory& memory = outbox_memory(state);
  std::vector<int64_t> ids;
  {
    std::lock_guard lock(memory.mutex);
    if (memory.unsettled.empty()) return true;
    if (!now && !has_come(memory.unsettled_next_try, RECORD_RETRY_SECONDS, state.now())) return false;
    memory.unsettled_next_try = state.now() + RECORD_RETRY_SECONDS;
    for (const auto& entry : memory.unsettled) ids.push_back(entry.first);
  }
  Status settled;
  {
    std::lock_guard lock(state.db_mutex);
    settled = settle_outbox_rows(state.db, ids, SEND_IN_DOUBT_AT_START_MESSAGE);
  }
  if (!settled) return false;
  {
    std::lock_guard lock(memory.mutex);
    for (int64_t id : ids) memory.unsettled.erase(id);
  }
  emit_outbox_changed(*state.events);
  return true;
}

void run_outbox_worker(std::shared_ptr<AppState> state) {
  while (true) {
    state->clock->sleep_ms(700);
    dispatch_outbox(*state);
  }
}

}  // namespace ormel
