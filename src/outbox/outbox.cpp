#include "outbox/outbox.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "compose/outgoing.h"
#include "core/events.h"
#include "outbox/outbox_worker.h"
#include "state/app_state.h"
#include "store/texts.h"
#include "util/utf8_text.h"

namespace ormel {

Result<int64_t> send_email(AppState& state, const Compose& compose) {
  auto built = build_outgoing_message(state, compose, /*draft=*/false);
  if (!built) return built.take_error();

  NewOutboxRow row;
  row.account = compose.account;
  row.env_from = std::move(built->env_from);
  for (size_t i = 0; i < built->env_to.size(); ++i) {
    if (i) row.env_to += '\n';
    row.env_to += built->env_to[i];
  }
  row.compose_json = serialize_compose(compose);
  row.subject = trim_white_space(compose.subject);

  Result<int64_t> id = 0;
  // The undo window is this process's own time: the calendar clock set on or put back meanwhile
  // neither ends it early nor holds the mail after it (outbox_worker.h). What is stored is
  // for a later start.
  const int64_t window_ends_ms = state.clock->steady_ms() + SEND_DELAY_SECONDS * 1000;
  {
    std::lock_guard lock(state.db_mutex);
    row.send_after = state.now() + SEND_DELAY_SECONDS;
    row.wait = SEND_DELAY_SECONDS;
    // Copied from the built message's file in pieces: a large message is never whole in memory.
    id = insert_outbox_row(state.db, row, built->raw);
  }
  if (!id) return id;
  {
    OutboxMemory& memory = outbox_memory(state);
    std::lock_guard lock(memory.mutex);
    memory.undo[*id] = {compose.account, window_ends_ms};
  }
  emit_outbox_changed(*state.events);
  return id;
}

Result<std::vector<OutboxItem>> outbox_list(AppState& state) {
  Result<std::vector<OutboxItem>> rows = std::vector<OutboxItem>();
  {
    std::lock_guard lock(state.db_mutex);
    rows = list_outbox_rows(state.db);
  }
  if (!rows) return rows;
  // What the store could not be told shows as it is: a row whose claim or mark could not be
  // written as failed with the storage text, a row whose outcome waits to be written with that
  // outcome (an accepted one not at all, as a 'sent' row is not), never as "being sent".
  OutboxMemory& memory = outbox_memory(state);
  std::lock_guard lock(memory.mutex);
  std::vector<OutboxItem> shown;
  for (OutboxItem& item : *rows) {
    const bool in_work = item.status == outbox_status::QUEUED ||
                         item.status == outbox_status::SENDING ||
                         item.status == outbox_status::DELIVERING ||
                         item.status == outbox_status::WAITING;
    auto left = memory.unsettled.find(item.id);
    if (state.store_not_upgraded && in_work) {
      // Nothing is sent from a store this version could not make its own: the card says why,
      // never "Skickar …".
      item.status = outbox_status::ERROR;
      item.error = NO_ROOM_TO_UPGRADE_MESSAGE;
      item.send_after = NEVER;
    } else if (left != memory.unsettled.end() && left->second == item.status) {
      // Left by the last process and not yet settled for want of room: shown as settled, a
      // mail whose end never went out as waiting for the disk (with "Ändra"), one whose end
      // may have gone as in doubt.
      if (item.status == outbox_status::DELIVERING) {
        item.status = outbox_status::UNSURE;
        item.error = SEND_IN_DOUBT_AT_START_MESSAGE;
      } else {
        item.status = outbox_status::ERROR;
        item.error = storage_error(NO_ROOM_ON_DISK_CAUSE).message;
      }
      item.send_after = NEVER;
    } else if (auto b = memory.blocked.find(item.id); b != memory.blocked.end()) {
      item.status = outbox_status::ERROR;
      item.error = b->second.error;
      item.send_after = NEVER;
    } else if (auto u = memory.unwritten.find(item.id); u != memory.unwritten.end()) {
      if (u->second.accepted) continue;
      item.status = u->second.status;
      item.error = u->second.error;
      item.send_after = u->second.send_after;
    }
    shown.push_back(std::move(item));
  }
  return shown;
}

Json outbox_items_json(const std::vector<OutboxItem>& items) {
  Json out = Json::array();
  for (const OutboxItem& item : items) {
    Json j = Json::object();
    j["id"] = item.id;
    j["account"] = item.account;
    j["subject"] = item.subject;
    j["status"] = item.status;
    j["error"] = item.error;
    j["send_after"] = item.send_after;
    out.push_back(std::move(j));
  }
  return out;
}

Status retry_send(AppState& state, int64_t id) {
  // A row the start left unsettled is settled first, so the user's choice applies to it.
  (void)settle_remembered_rows(state, /*now=*/true);
  {
    // A row the store would not let a pass take is tried at the next pass.
    OutboxMemory& memory = outbox_memory(state);
    std::lock_guard lock(memory.mutex);
    if (auto b = memory.blocked.find(id); b != memory.blocked.end()) b->second.next_try = 0;
  }
  {
    std::lock_guard lock(state.db_mutex);
    if (auto s = requeue_outbox_row(state.db, id); !s) return s.take_error();
  }
  emit_outbox_changed(*state.events);
  return {};
}

Result<bool> hold_send(AppState& state, int64_t id, int64_t seconds) {
  const int64_t wait = std::clamp<int64_t>(seconds, 0, SEND_HOLD_LONGEST_SECONDS);
  const int64_t window_ends_ms = state.clock->steady_ms() + wait * 1000;
  std::lock_guard lock(state.db_mutex);
  auto held = hold_queued_outbox_row(state.db, id, state.now() + wait, wait);
  if (held && *held) {
    // Its undo window in this process moves with it, on the same steady clock; a pass that
    // would take the row by its window alone looks again under the same lock (outbox_pass.cpp).
    OutboxMemory& memory = outbox_memory(state);
    std::lock_guard window_lock(memory.mutex);
    if (auto w = memory.undo.find(id); w != memory.undo.end()) w->second.until_ms = window_ends_ms;
  }
  return held;
}

namespace {

// The queued row's Compose handed back to the page, the row taken by `take` (it answers whether
// it took it). Only a row whose Compose can be handed back is taken: the page treats null as
// "too late", so taking one it cannot reopen would lose the message without a word.
template <typename Take>
Result<std::optional<Compose>> hand_back_compose(AppState& state, int64_t id, Take take) {
  std::optional<Compose> compose;
  {
    std::lock_guard lock(state.db_mutex);
    auto json = cancellable_compose_json(state.db, id);
    if (!json) return json.take_error();
    if (*json) {
      if (auto read = deserialize_compose_json(**json); read) {
        Result<bool> taken = take();
        if (!taken) return taken.take_error();
        if (*taken) compose = std::move(*read);
      }
    }
  }
  emit_outbox_changed(*state.events);
  return compose;
}

}  // namespace

Result<std::optional<Compose>> cancel_send(AppState& state, int64_t id) {
  (void)settle_remembered_rows(state, /*now=*/true);
  return hand_back_compose(state, id, [&] { return delete_unless_sending(state.db, id); });
}

Result<std::optional<Compose>> edit_send(AppState& state, int64_t id) {
  return hand_back_compose(state, id, [&] { return mark_outbox_editing(state.db, id); });
}

}  // namespace ormel
