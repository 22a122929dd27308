// One pass of the outbox: every due row is claimed, submitted by SMTP, and then, once the
// server accepted it, the row goes, contacts and the answered mark are recorded, and the
// account's IMAP server is brought in step on the background-write lane.
//
// The claim ('queued'/'waiting' → 'sending' under the database mutex) gives each row to
// exactly one pass, so the worker and the flush at exit can run passes side by side, and a
// cancel (which refuses 'sending' rows) never wins against a pass that claimed.
#include <mutex>
#include <optional>
#include <string>

#include "accounts/accounts_file.h"
#include "accounts/passwords.h"
#include "accounts/providers.h"
#include "compose/recipients.h"
#include "core/events.h"
#include "imap/imap_sequence_set.h"
#include "outbox/drafts.h"
#include "outbox/outbox.h"
#include "outbox/outbox_worker.h"
#include "outbox/smtp_transport.h"
#include "state/app_state.h"
#include "store/contacts.h"
#include "store/messages.h"
#include "store/outbox.h"
#include "sync/folders.h"
#include "sync/server_ops.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "sync/sync.h"

namespace ormel {
namespace {

Status submit(AppState& state, const OutboxRow& row) {
  auto account = find_account(state, row.account);
  if (!account) return account.take_error();
  auto password = get_password(state, row.account);
  if (!password) return password.take_error();
  return send_outbox_message(*account, *password, row.env_from, row.env_to, row.raw);
}

void record_failure(AppState& state, int64_t id, const std::string& account,
                    const CommandError& error) {
  const char* status = outbox_status::ERROR;
  int64_t send_after = NEVER;
  if (error.kind == ErrorKind::Auth) {
    set_auth_problem(state, account);
    status = outbox_status::PASSWORD;
  } else if (error.kind == ErrorKind::Offline) {
    set_online(state, false);
    status = outbox_status::WAITING;
    send_after = state.now() + OFFLINE_RETRY_SECONDS;
  }
  {
    std::lock_guard lock(state.db_mutex);
    (void)set_outbox_state(state.db, id, status, error.message, send_after);
  }
  emit_send_failed(*state.events, id, error.kind, error.message);
  emit_outbox_changed(*state.events);
}

// The IMAP side of a delivered message, on lane 2. Nothing here can fail the send: the row
// is gone already.
void bring_server_in_step(AppState& state, const OutboxRow& row, const Compose& compose) {
  bool append_copy = true;
  if (auto account = find_account(state, row.account); account) {
    const ProviderPreset* preset = preset_by_key(account->provider);
    append_copy = !(preset && preset->server_saves_sent);
  }

  (void)with_session(state, row.account, LANE_WRITE, [&](ImapSession& session) -> Status {
    // Looked up once the session is there: a first connection discovers the folders, and
    // the copy of the very first message sent must not be skipped for want of the names.
    auto sent = server_folder_name(state, row.account, "sent");
    auto drafts = server_folder_name(state, row.account, "drafts");
    std::optional<std::string> original;
    if (compose.reply_to) original = server_folder_name(state, row.account, compose.reply_to->folder);

    if (compose.reply_to && original) {
      if (ensure_selected(session, *original)) {
        (void)session.client.uid_store(SequenceSet::of({compose.reply_to->uid}),
                                       "+FLAGS (\\Answered)");
      }
    }
    if (append_copy && sent) {
      if (auto s = imap_append(session, *sent, row.raw, /*draft=*/false); !s) return s;
    }
    if (compose.draft_uid && drafts) {
      if (auto s = delete_forever(session, *drafts, *compose.draft_uid); !s) return s;
      std::lock_guard lock(state.db_mutex);
      (void)delete_message(state.db, row.account, "drafts", *compose.draft_uid);
    }
    return {};
  });
}

void after_delivery(AppState& state, const OutboxRow& row) {
  set_online(state, true);
  Compose compose;
  if (auto read = deserialize_compose_json(row.compose_json); read) compose = std::move(*read);

  auto mailboxes = parse_recipients(compose.to + ", " + compose.cc, /*strict=*/false);
  {
    std::lock_guard lock(state.db_mutex);
    (void)delete_outbox_row(state.db, row.id);
    if (mailboxes) {
      int64_t now = state.now();
      for (const Mailbox& m : *mailboxes)
        (void)upsert_contact(state.db, row.account, m.name.value_or(""), m.address, now);
    }
  }

  if (compose.reply_to) {
    {
      std::lock_guard lock(state.db_mutex);
      (void)mark_message_answered(state.db, row.account, compose.reply_to->folder,
                                  compose.reply_to->uid);
    }
    emit_mail_changed(state, row.account, compose.reply_to->folder);
  }
  emit_sent(*state.events, row.id);
  emit_outbox_changed(*state.events);

  bring_server_in_step(state, row, compose);

  if (compose.draft_uid) emit_mail_changed(state, row.account, "drafts");
  auto changed = sync_folder(state, row.account, "sent");
  if (changed && *changed) emit_mail_changed(state, row.account, "sent");
}

void send_one(AppState& state, int64_t id) {
  std::optional<OutboxRow> row;
  {
    std::lock_guard lock(state.db_mutex);
    row = claim_outbox_row(state.db, id);
  }
  if (!row) return;

  if (has_recent_auth_problem(state, row->account)) {
    {
      std::lock_guard lock(state.db_mutex);
      (void)set_outbox_state(state.db, id, outbox_status::PASSWORD, RECENT_REFUSAL_MESSAGE, NEVER);
    }
    emit_outbox_changed(*state.events);
    return;
  }
  emit_outbox_changed(*state.events);

  if (auto sent = submit(state, *row); !sent) {
    record_failure(state, id, row->account, sent.take_error());
    return;
  }
  after_delivery(state, *row);
}

}  // namespace

void run_outbox(AppState& state) {
  Result<std::vector<int64_t>> ids = std::vector<int64_t>();
  {
    std::lock_guard lock(state.db_mutex);
    ids = due_outbox_ids(state.db, state.now());
  }
  if (!ids) return;
  for (int64_t id : *ids) send_one(state, id);
}

}  // namespace ormel
