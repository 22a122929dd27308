#include "outbox/outbox.h"

#include <mutex>
#include <string>

#include "compose/outgoing.h"
#include "core/events.h"
#include "state/app_state.h"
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
  {
    std::lock_guard lock(state.db_mutex);
    row.send_after = state.now() + SEND_DELAY_SECONDS;
    // Copied from the built message's file in pieces: a large message is never whole in memory.
    id = insert_outbox_row(state.db, row, built->raw);
  }
  if (!id) return id;
  emit_outbox_changed(*state.events);
  return id;
}

Result<std::vector<OutboxItem>> outbox_list(AppState& state) {
  std::lock_guard lock(state.db_mutex);
  return list_outbox_rows(state.db);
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
  {
    std::lock_guard lock(state.db_mutex);
    if (auto s = set_outbox_state(state.db, id, outbox_status::QUEUED, "", 0); !s) return s;
  }
  emit_outbox_changed(*state.events);
  return {};
}

Result<std::optional<Compose>> cancel_send(AppState& state, int64_t id) {
  std::optional<Compose> compose;
  {
    std::lock_guard lock(state.db_mutex);
    auto json = cancellable_compose_json(state.db, id);
    if (!json) return json.take_error();
    if (*json) {
      // Only a row whose Compose can be handed back is deleted: the page treats null as "too
      // late", so deleting one it cannot reopen would lose the message without a word.
      if (auto read = deserialize_compose_json(**json); read) {
        auto deleted = delete_unless_sending(state.db, id);
        if (!deleted) return deleted.take_error();
        if (*deleted) compose = std::move(*read);
      }
    }
  }
  emit_outbox_changed(*state.events);
  return compose;
}

}  // namespace ormel
