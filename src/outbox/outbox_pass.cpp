// One pass of the outbox: every due row is claimed and submitted by SMTP. The moment the
// server accepts a message the row becomes 'sent' (contacts and the answered mark recorded
// with it), before the SMTP goodbye; it keeps the bytes until the account's IMAP server has
// its steps (answered flag, copy in Sent, draft removal), tried by the pass of server steps
// (at once by a flush) and, while that server cannot be reached, again later or after a
// restart. The worker sends and takes those steps on two threads, so that no message waits
// behind the steps of another.
//
// The claim ('queued'/'waiting' → 'sending' under the database mutex) gives each row to
// exactly one pass, so the worker and the flush at exit can run passes side by side, and a
// cancel (which refuses 'sending' rows) never wins against a pass that claimed. A 'sent'
// row's steps are taken the same way, by moving its next try forward.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
#include "outbox/texts.h"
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
#include "util/utf8_text.h"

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

// Whether `mailbox` holds a message with this Message-ID. A server that cannot select or
// search counts as not holding it: a second copy is better than none.
Result<bool> holds_message(ImapSession& session, const std::string& mailbox,
                           const std::string& message_id) {
  if (auto s = ensure_selected(session, mailbox); !s) {
    // A folder the server no longer has holds nothing; the APPEND then finds out why.
    if (s.error().kind == ErrorKind::Offline) return s.take_error();
    return false;
  }
  auto found = session.client.uid_search({SearchKey::atom("HEADER"), SearchKey::atom("Message-ID"),
                                          SearchKey::string("<" + message_id + ">")});
  if (found) return !found->empty();
  CommandError error = map_imap_error(found.error());
  if (error.kind == ErrorKind::Offline) return error;
  return false;
}

// A refusal of the copy in Sent that says the server cannot take it now but may later.
bool passing_refusal(const ImapError& error) {
  if (error.kind != ImapErrorKind::No) return false;
  for (const char* code : {"UNAVAILABLE", "INUSE", "OVERQUOTA", "LIMIT", "SERVERBUG"})
    if (error.has_code(code)) return true;
  return false;
}

enum class Steps {
  Done,         // done, or a step other than the copy refused for good: the row is gone
  PutOff,       // the server was not reached, or refuses the copy for now: the row stays
  CopyRefused,  // the server refused the copy in Sent for good: the row is to end
};

// The IMAP side of a delivered message, on the outbox's own lane; its row goes once that is
// done, while the lane is still held, so a pass that takes the row next finds it gone. The
// message itself is read only once a session is had. Only a step the server itself refused
// counts as refused: a session that cannot be had (a reconnect that fails in any way among
// them) leaves the steps to do. `retry`: an earlier attempt may have stored the copy in Sent
// already, so it is looked for before it is appended. `taken_until`: the next try this attempt
// set when it took the row; another value means another pass took it since.
Steps bring_server_in_step(AppState& state, OutboxRow& row, const Compose& compose, bool retry,
                           int64_t taken_until) {
  bool append_copy = true;
  if (auto account = find_account(state, row.account); account) {
    const ProviderPreset* preset = preset_by_key(account->provider);
    append_copy = !(preset && preset->server_saves_sent);
  }
  bool may_be_filed = retry;
  bool refused = false;  // the last failure is a refusal by the server
  bool created = false;  // the Sent folder was created on the server's word (TRYCREATE)
  std::optional<ImapError> copy_refusal;

  Status done = with_session(state, row.account, LANE_OUTBOX, [&](ImapSession& session) -> Status {
    refused = false;
    copy_refusal.reset();
    {
      // Another pass (the flush at exit) may have done it all while this one waited, or
      // have tried and left the copy stored.
      std::lock_guard lock(state.db_mutex);
      auto next_try = sent_row_next_try(state.db, row.id);
      if (next_try && !*next_try) return {};
      if (next_try && **next_try != taken_until) may_be_filed = true;
      if (append_copy && row.raw.empty()) {
        auto raw = outbox_raw(state.db, row.id);
        if (!raw) return raw.take_error();
        if (!*raw) return {};
        row.raw = std::move(**raw);
      }
    }
    const std::string message_id = append_copy ? message_id_of(row.raw) : std::string();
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
        auto appended = imap_append_raw(session, *sent, row.raw, /*draft=*/false);
        if (!appended && !created && appended.error().kind == ImapErrorKind::No &&
            appended.error().has_code("TRYCREATE")) {
          // The folder is gone on the server: made again once, and the copy goes in.
          created = true;
          auto made = session.client.create(*sent);
          if (!made && !made.error().already_exists()) {
            CommandError error = map_imap_error(made.error());
            if (error.kind != ErrorKind::Offline) {
              refused = true;
              copy_refusal = made.error();
            }
            return error;
          }
          (void)session.client.subscribe(*sent);
          appended = imap_append_raw(session, *sent, row.raw, /*draft=*/false);
        }
        if (!appended) {
          CommandError error = map_imap_error(appended.error());
          if (error.kind != ErrorKind::Offline) {
            refused = true;
            copy_refusal = appended.error();
          }
          return error;
        }
      }
    }
    if (compose.draft_uid && drafts) {
      if (auto s = delete_forever(session, *drafts, *compose.draft_uid); !s) {
        refused = s.error().kind != ErrorKind::Offline;
        return s;
      }
      std::lock_guard lock(state.db_mutex);
      (void)delete_message(state.db, row.account, "drafts", *compose.draft_uid);
    }
    std::lock_guard lock(state.db_mutex);
    (void)delete_outbox_row(state.db, row.id);
    return {};
  });
  if (done) return Steps::Done;
  if (!refused || done.error().kind == ErrorKind::Offline || done.error().kind == ErrorKind::Auth)
    return Steps::PutOff;
  if (copy_refusal && passing_refusal(*copy_refusal)) return Steps::PutOff;
  if (copy_refusal) return Steps::CopyRefused;
  // A refusal of a later step will not change by trying again; the copy is there.
  std::lock_guard lock(state.db_mutex);
  (void)delete_outbox_row(state.db, row.id);
  return Steps::Done;
}

// A sent message whose copy will never be kept in Sent: its row ends, and the user hears of
// it, once.
void end_without_copy(AppState& state, int64_t id, const std::string& subject) {
  {
    // Only the pass that ends the row tells: another may have filed the copy meanwhile.
    std::lock_guard lock(state.db_mutex);
    if (!delete_outbox_row(state.db, id) || state.db.changes() != 1) return;
  }
  emit_sent_copy_failed(*state.events, id,
                        subject.empty() ? std::string(SENT_COPY_FAILED_NO_SUBJECT_MESSAGE)
                                        : fill_text(SENT_COPY_FAILED_MESSAGE, {subject}));
}

// The account's server cannot be reached, or will not take the copy now: every 'sent' row of
// the account waits, 20 s after the first failure and then as long again as it has waited so
// far (20, 20, 40, 80 ... s), at most 15 minutes. Rows that have waited two days end.
void put_off_account(AppState& state, const OutboxRow& row) {
  const int64_t now = state.now();
  Result<std::vector<std::pair<int64_t, std::string>>> expired =
      std::vector<std::pair<int64_t, std::string>>();
  {
    std::lock_guard lock(state.db_mutex);
    // The account's wait so far, so that a message sent meanwhile does not start it afresh.
    auto first = first_put_off(state.db, row.account);
    const int64_t since = first && *first ? *first : now;
    const int64_t delay =
        std::clamp(now - since, OFFLINE_RETRY_SECONDS, STEPS_LONGEST_DELAY_SECONDS);
    (void)put_off_sent_rows(state.db, row.account, now, now + delay);
    expired = sent_rows_put_off_before(state.db, row.account, now - STEPS_GIVE_UP_SECONDS);
  }
  if (!expired) return;
  for (const auto& [id, subject] : *expired) end_without_copy(state, id, subject);
}

// Runs the server steps of a 'sent' row.
void finish_server_steps(AppState& state, OutboxRow& row, const Compose& compose, bool retry,
                         int64_t taken_until) {
  const Steps steps = bring_server_in_step(state, row, compose, retry, taken_until);
  if (compose.draft_uid && (steps != Steps::PutOff || !retry))
    emit_mail_changed(state, row.account, "drafts");
  if (steps == Steps::PutOff) {
    put_off_account(state, row);
    return;
  }
  if (steps == Steps::CopyRefused) {
    end_without_copy(state, row.id, row.subject);
    return;
  }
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

// What follows a delivery. With `steps_now` the server steps follow at once; without, they
// are made due for the pass of server steps (the worker's other thread), so that the next
// message is not kept waiting behind them.
void after_delivery(AppState& state, OutboxRow& row, const Compose& compose, int64_t taken_until,
                    bool steps_now) {
  // The online state is left to the IMAP steps below: a reachable SMTP server alone must
  // not announce a connection the reading side does not have.
  if (compose.reply_to) emit_mail_changed(state, row.account, compose.reply_to->folder);
  emit_sent(*state.events, row.id);
  emit_outbox_changed(*state.events);
  if (steps_now) {
    finish_server_steps(state, row, compose, /*retry=*/false, taken_until);
    return;
  }
  {
    std::lock_guard lock(state.db_mutex);
    (void)make_sent_row_due(state.db, row.id);
  }
  if (compose.draft_uid) emit_mail_changed(state, row.account, "drafts");
}

void send_one(AppState& state, int64_t id, bool steps_now) {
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
  after_delivery(state, *row, compose, taken_until, steps_now);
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

void send_due(AppState& state, bool steps_now) {
  Result<std::vector<int64_t>> ids = std::vector<int64_t>();
  {
    std::lock_guard lock(state.db_mutex);
    ids = due_outbox_ids(state.db, state.now());
  }
  if (ids) {
    for (int64_t id : *ids) send_one(state, id, steps_now);
  }
}

}  // namespace

void run_outbox(AppState& state) {
  send_due(state, /*steps_now=*/true);
  run_outbox_steps(state);
}

void run_outbox_sends(AppState& state) { send_due(state, /*steps_now=*/false); }

void run_outbox_steps(AppState& state) {
  Result<std::vector<int64_t>> ids = std::vector<int64_t>();
  {
    std::lock_guard lock(state.db_mutex);
    ids = due_sent_ids(state.db, state.now());
  }
  // A row whose server cannot be reached puts off the account's others with it, so their
  // claims below find them not due.
  if (ids) {
    for (int64_t id : *ids) retry_server_steps(state, id);
  }
}

}  // namespace ormel
