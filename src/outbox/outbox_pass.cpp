// One pass of the outbox: every due row is claimed and submitted by SMTP. The moment the
// server accepts a message the row becomes 'sent' (contacts and the answered mark recorded
// with it), before the SMTP goodbye; it keeps the bytes until the account's IMAP server has
// its steps (answered flag, copy in Sent, draft removal), tried at once and, while that
// server cannot be reached, again by later passes or after a restart.
//
// The claim ('queued'/'waiting' → 'sending' under the database mutex) gives each row to
// exactly one pass, so the worker and the flush at exit can run passes side by side, and a
// cancel (which refuses 'sending' rows) never wins against a pass that claimed. A 'sent'
// row's steps are taken the same way, by moving its next try forward.
#include <mutex>
#include <optional>
#include <string>

#include "accounts/accounts_file.h"
#include "accounts/passwords.h"
#include "accounts/providers.h"
#include "compose/recipients.h"
#include "core/events.h"
#include "imap/imap_sequence_set.h"
#include "mime/headers.h"
#include "outbox/drafts.h"
#include "outbox/outbox.h"
#include "outbox/outbox_worker.h"
#include "outbox/smtp_transport.h"
#include "state/app_state.h"
#include "store/contacts.h"
#include "store/messages.h"
#include "store/outbox.h"
#include "store/transaction.h"
#include "sync/folders.h"
#include "sync/server_ops.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "sync/sync.h"

namespace ormel {
namespace {

SendStatus submit(AppState& state, const OutboxRow& row, const std::function<void()>& accepted) {
  auto account = find_account(state, row.account);
  if (!account) return SendFailure{account.take_error()};
  auto password = get_password(state, row.account);
  if (!password) return SendFailure{password.take_error()};
  return send_outbox_message(*account, *password, row.env_from, row.env_to, row.raw, accepted);
}

void record_failure(AppState& state, const OutboxRow& row, const SendFailure& failure) {
  const CommandError& error = failure.error;
  const char* status = outbox_status::ERROR;
  int64_t send_after = NEVER;
  bool tell = true;
  if (failure.deferred) {
    // The server works and asks to come back later: no news for the page until it has
    // said so too often.
    if (row.deferrals + 1 < MAX_DEFERRALS) {
      status = outbox_status::WAITING;
      send_after = state.now() + DEFERRED_RETRY_SECONDS;
      tell = false;
    }
  } else if (error.kind == ErrorKind::Auth) {
    set_auth_problem(state, row.account);
    status = outbox_status::PASSWORD;
  } else if (error.kind == ErrorKind::Offline) {
    // The mail waits; the online state is the IMAP side's alone, so an SMTP server that
    // cannot be reached does not put the page's offline banner up.
    status = outbox_status::WAITING;
    send_after = state.now() + OFFLINE_RETRY_SECONDS;
  }
  {
    std::lock_guard lock(state.db_mutex);
    if (failure.deferred) {
      (void)set_outbox_deferred(state.db, row.id, status, error.message, send_after);
    } else {
      (void)set_outbox_state(state.db, row.id, status, error.message, send_after);
    }
  }
  if (tell) emit_send_failed(*state.events, row.id, error.kind, error.message);
  emit_outbox_changed(*state.events);
}

// The Message-ID of a raw message, without brackets; empty when it has none.
std::string message_id_of(const std::string& raw) {
  const std::string_view text(raw);
  size_t end = text.find("\r\n\r\n");
  end = end == std::string_view::npos ? text.size() : end + 2;
  auto head = HeaderBlock::parse(text.substr(0, end));
  if (!head) return {};
  const RawHeader* header = head->last("Message-ID");
  if (!header) return {};
  auto ids = decode_message_ids(header->value);
  return ids.empty() ? std::string() : ids.front();
}

// Whether `mailbox` holds a message with this Message-ID. A server that cannot search counts
// as not holding it: a second copy is better than none.
Result<bool> holds_message(ImapSession& session, const std::string& mailbox,
                           const std::string& message_id) {
  if (auto s = ensure_selected(session, mailbox); !s) return s.take_error();
  auto found = session.client.uid_search({SearchKey::atom("HEADER"), SearchKey::atom("Message-ID"),
                                          SearchKey::string("<" + message_id + ">")});
  if (found) return !found->empty();
  CommandError error = map_imap_error(found.error());
  if (error.kind == ErrorKind::Offline) return error;
  return false;
}

// The IMAP side of a delivered message, on lane 2; its row goes once that is done, while the
// lane is still held, so a pass that takes the row next finds it gone. True when it is done,
// or the server refused a step for good; false when it is still to do because the server
// could not be reached or logged in to. `retry`: an earlier attempt may have stored the copy
// in Sent already, so it is looked for before it is appended. `taken_until`: the next try
// this attempt set when it took the row; another value means another pass took it since.
bool bring_server_in_step(AppState& state, const OutboxRow& row, const Compose& compose,
                          bool retry, int64_t taken_until) {
  bool append_copy = true;
  if (auto account = find_account(state, row.account); account) {
    const ProviderPreset* preset = preset_by_key(account->provider);
    append_copy = !(preset && preset->server_saves_sent);
  }
  const std::string message_id = append_copy ? message_id_of(row.raw) : std::string();
  bool may_be_filed = retry;
  bool reached = false;

  Status done = with_session(state, row.account, LANE_WRITE, [&](ImapSession& session) -> Status {
    reached = true;
    {
      // Another pass (the flush at exit) may have done it all while this one waited, or
      // have tried and left the copy stored.
      std::lock_guard lock(state.db_mutex);
      auto next_try = sent_row_next_try(state.db, row.id);
      if (next_try && !*next_try) return {};
      if (next_try && **next_try != taken_until) may_be_filed = true;
    }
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
      bool filed = false;
      if (may_be_filed && !message_id.empty()) {
        auto held = holds_message(session, *sent, message_id);
        if (!held) return held.take_error();
        filed = *held;
      }
      if (!filed) {
        // From here on a broken connection may have left the copy stored all the same.
        may_be_filed = true;
        if (auto s = imap_append(session, *sent, row.raw, /*draft=*/false); !s) return s;
      }
    }
    if (compose.draft_uid && drafts) {
      if (auto s = delete_forever(session, *drafts, *compose.draft_uid); !s) return s;
      std::lock_guard lock(state.db_mutex);
      (void)delete_message(state.db, row.account, "drafts", *compose.draft_uid);
    }
    std::lock_guard lock(state.db_mutex);
    (void)delete_outbox_row(state.db, row.id);
    return {};
  });
  if (done) return true;
  // A refusal by a server that was reached will not change by trying again.
  const bool given_up = reached && done.error().kind != ErrorKind::Offline &&
                     done.error().kind != ErrorKind::Auth;
  if (given_up) {
    std::lock_guard lock(state.db_mutex);
    (void)delete_outbox_row(state.db, row.id);
  }
  return given_up;
}

// Runs the server steps of a 'sent' row.
void finish_server_steps(AppState& state, const OutboxRow& row, const Compose& compose, bool retry,
                         int64_t taken_until) {
  const bool done = bring_server_in_step(state, row, compose, retry, taken_until);
  if (compose.draft_uid && (done || !retry)) emit_mail_changed(state, row.account, "drafts");
  if (!done) return;
  auto changed = sync_folder(state, row.account, "sent");
  if (changed && *changed) emit_mail_changed(state, row.account, "sent");
}

Compose compose_of(const OutboxRow& row) {
  Compose compose;
  if (auto read = deserialize_compose_json(row.compose_json); read) compose = std::move(*read);
  return compose;
}

// At the server's acceptance, before the QUIT: the row becomes 'sent' (its server steps
// taken by this pass until the time returned), with the contacts and the answered mark, all
// at once.
int64_t record_delivery(AppState& state, const OutboxRow& row, const Compose& compose) {
  auto mailboxes = parse_recipients(compose.to + ", " + compose.cc, /*strict=*/false);
  std::lock_guard lock(state.db_mutex);
  const int64_t now = state.now();
  const int64_t taken_until = now + OFFLINE_RETRY_SECONDS;
  auto tx = Transaction::begin(state.db);
  (void)mark_outbox_sent(state.db, row.id, taken_until);
  if (mailboxes) {
    for (const Mailbox& m : *mailboxes)
      (void)upsert_contact(state.db, row.account, m.name.value_or(""), m.address, now);
  }
  if (compose.reply_to) {
    (void)mark_message_answered(state.db, row.account, compose.reply_to->folder,
                                compose.reply_to->uid);
  }
  if (tx) (void)tx->commit();
  return taken_until;
}

void after_delivery(AppState& state, const OutboxRow& row, const Compose& compose,
                    int64_t taken_until) {
  // The online state is left to the IMAP steps below: a reachable SMTP server alone must
  // not announce a connection the reading side does not have.
  if (compose.reply_to) emit_mail_changed(state, row.account, compose.reply_to->folder);
  emit_sent(*state.events, row.id);
  emit_outbox_changed(*state.events);
  finish_server_steps(state, row, compose, /*retry=*/false, taken_until);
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

  const Compose compose = compose_of(*row);
  int64_t taken_until = 0;
  auto sent = submit(state, *row, [&] { taken_until = record_delivery(state, *row, compose); });
  if (!sent) {
    record_failure(state, *row, sent.error());
    return;
  }
  after_delivery(state, *row, compose, taken_until);
}

// A later try of the server steps of a message sent earlier (by this process or before a
// restart).
void retry_server_steps(AppState& state, int64_t id) {
  std::optional<OutboxRow> row;
  int64_t taken_until = 0;
  {
    std::lock_guard lock(state.db_mutex);
    const int64_t now = state.now();
    taken_until = now + OFFLINE_RETRY_SECONDS;
    row = claim_sent_row(state.db, id, now, taken_until);
  }
  if (!row) return;
  finish_server_steps(state, *row, compose_of(*row), /*retry=*/true, taken_until);
}

}  // namespace

void run_outbox(AppState& state) {
  Result<std::vector<int64_t>> ids = std::vector<int64_t>();
  {
    std::lock_guard lock(state.db_mutex);
    ids = due_outbox_ids(state.db, state.now());
  }
  if (ids) {
    for (int64_t id : *ids) send_one(state, id);
  }
  {
    std::lock_guard lock(state.db_mutex);
    ids = due_sent_ids(state.db, state.now());
  }
  if (ids) {
    for (int64_t id : *ids) retry_server_steps(state, id);
  }
}

}  // namespace ormel
