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
// row's steps are taken the same way, by moving its next try forward; each claim gets a
// number of this run's own, so a pass can tell that another took the row after it.
//
// A session that ends after the whole message was written, without the server's reply, may
// have delivered it: such a row waits an hour instead of the network's 20 s, so a second
// delivery needs a server that took every byte and then kept silent for 10 minutes (or broke
// the connection in that moment), and comes an hour later at the soonest.
//
// When the acceptance cannot be written (a full disk), the message is not sent again in this
// run: the row stays 'sending', which no pass takes, and the mark is tried again first in
// every later pass. Only a process that ends before the mark is written leaves the row to the
// start-up, which sends it once more.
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
  return send_outbox_message(*account, *password, row.env_from, row.env_to, row.raw, accepted,
                             state.smtp_send_bounds.value_or(SMTP_SEND_BOUNDS));
}

// A new claim of row `id`, numbered; the caller holds the database mutex.
uint64_t new_claim(AppState& state, int64_t id) {
  const uint64_t claim = ++state.outbox.last_claim;
  state.outbox.claims[id] = claim;
  return claim;
}

// Whether `claim` is no longer the latest claim of row `id`; the caller holds the database
// mutex.
bool claimed_since(const AppState& state, int64_t id, uint64_t claim) {
  auto it = state.outbox.claims.find(id);
  return it == state.outbox.claims.end() || it->second != claim;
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
  } else if (failure.unconfirmed) {
    // The server may have it: no failure to tell, no lost connection, no second copy soon.
    status = outbox_status::WAITING;
    send_after = state.now() + UNCONFIRMED_RETRY_SECONDS;
    tell = false;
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
// already, so it is looked for before it is appended. `claim`: this attempt's claim of the row; a
// later one means another pass took it since.
Steps bring_server_in_step(AppState& state, OutboxRow& row, const Compose& compose, bool retry,
                           uint64_t claim) {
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
      if (claimed_since(state, row.id, claim)) may_be_filed = true;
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
                         uint64_t claim) {
  const Steps steps = bring_server_in_step(state, row, compose, retry, claim);
  if (steps != Steps::PutOff) {
    std::lock_guard lock(state.db_mutex);
    if (!claimed_since(state, row.id, claim)) state.outbox.claims.erase(row.id);
  }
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

// The server's acceptance on record: the row becomes 'sent', its server steps due `steps_in`
// seconds from now and claimed for this pass, with the contacts and the answered mark, all at
// once. The claim; none when it could not be written (then none of it is). The caller holds
// the database mutex.
std::optional<uint64_t> write_delivery(AppState& state, int64_t id, const std::string& account,
                                       const Compose& compose, int64_t steps_in) {
  auto mailboxes = parse_recipients(compose.to + ", " + compose.cc, /*strict=*/false);
  const int64_t now = state.now();
  auto tx = Transaction::begin(state.db);
  if (!tx) return std::nullopt;
  if (!mark_outbox_sent(state.db, id, now + steps_in)) return std::nullopt;
  if (mailboxes) {
    for (const Mailbox& m : *mailboxes)
      (void)upsert_contact(state.db, account, m.name.value_or(""), m.address, now);
  }
  if (compose.reply_to) {
    (void)mark_message_answered(state.db, account, compose.reply_to->folder,
                                compose.reply_to->uid);
  }
  if (!tx->commit()) return std::nullopt;
  return new_claim(state, id);
}

// At the server's acceptance, before the QUIT: the delivery on record, its server steps taken
// by this pass. None when it could not be written.
std::optional<uint64_t> record_delivery(AppState& state, const OutboxRow& row,
                                        const Compose& compose) {
  std::lock_guard lock(state.db_mutex);
  return write_delivery(state, row.id, row.account, compose, OFFLINE_RETRY_SECONDS);
}

// A delivery that could not be put on record: the process keeps it, so the message is never
// sent again in this run, and later passes try the record first.
void remember_unrecorded(AppState& state, const OutboxRow& row) {
  std::lock_guard lock(state.db_mutex);
  state.outbox.unrecorded[row.id] = {row.account, row.compose_json,
                                     state.now() + RECORD_RETRY_SECONDS, RECORD_RETRY_SECONDS};
}

// The deliveries not on record yet, each tried again when its wait is over; one written has its
// server steps due at once (the pass takes them after its sends).
void record_unrecorded(AppState& state) {
  std::vector<std::pair<std::string, std::string>> answered;  // (account, folder)
  bool written = false;
  {
    std::lock_guard lock(state.db_mutex);
    const int64_t now = state.now();
    for (auto it = state.outbox.unrecorded.begin(); it != state.outbox.unrecorded.end();) {
      OutboxMemory::Unrecorded& u = it->second;
      if (u.next_try > now) {
        ++it;
        continue;
      }
      Compose compose;
      if (auto read = deserialize_compose_json(u.compose_json); read) compose = std::move(*read);
      if (write_delivery(state, it->first, u.account, compose, 0)) {
        if (compose.reply_to) answered.emplace_back(u.account, compose.reply_to->folder);
        written = true;
        it = state.outbox.unrecorded.erase(it);
        continue;
      }
      u.wait = std::min(u.wait * 2, MAX_RECORD_RETRY_SECONDS);
      u.next_try = now + u.wait;
      ++it;
    }
  }
  for (const auto& [account, folder] : answered) emit_mail_changed(state, account, folder);
  if (written) emit_outbox_changed(*state.events);
}

// What follows a delivery. With `steps_now` the server steps follow at once; without, they
// are made due for the pass of server steps (the worker's other thread), so that the next
// message is not kept waiting behind them.
void after_delivery(AppState& state, OutboxRow& row, const Compose& compose, uint64_t claim,
                    bool steps_now) {
  // The online state is left to the IMAP steps below: a reachable SMTP server alone must
  // not announce a connection the reading side does not have.
  if (compose.reply_to) emit_mail_changed(state, row.account, compose.reply_to->folder);
  emit_sent(*state.events, row.id);
  emit_outbox_changed(*state.events);
  if (steps_now) {
    finish_server_steps(state, row, compose, /*retry=*/false, claim);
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
  std::optional<uint64_t> claim;
  auto sent = submit(state, *row, [&] { claim = record_delivery(state, *row, compose); });
  if (!sent) {
    record_failure(state, *row, sent.error());
    return;
  }
  // Delivered. A record that failed is tried again at once, before anything else.
  if (!claim) claim = record_delivery(state, *row, compose);
  if (!claim) {
    remember_unrecorded(state, *row);
    emit_sent(*state.events, row->id);
    emit_outbox_changed(*state.events);
    return;
  }
  after_delivery(state, *row, compose, *claim, steps_now);
}

// A later try of the server steps of a message sent earlier (by this process or before a
// restart).
void retry_server_steps(AppState& state, int64_t id) {
  std::optional<OutboxRow> row;
  uint64_t claim = 0;
  {
    std::lock_guard lock(state.db_mutex);
    const int64_t now = state.now();
    row = claim_sent_row(state.db, id, now, now + OFFLINE_RETRY_SECONDS);
    if (row) claim = new_claim(state, id);
  }
  if (!row) return;
  finish_server_steps(state, *row, compose_of(*row), /*retry=*/true, claim);
}

void send_due(AppState& state, bool steps_now) {
  // Deliveries not yet on record come first: their messages must never go out again.
  record_unrecorded(state);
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
