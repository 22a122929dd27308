// The work on one outbox row, in the order of its life (outbox.h): the claim, the send with
// its mark before the message's end, the outcome, and for a delivered message the IMAP steps
// (answered flag, copy in Sent, draft removal) until the server has them or refuses them.
//
// The claim ('queued'/'waiting' → 'sending' under the database mutex) gives each row to
// exactly one thread, so a cancel (which refuses 'sending' rows) never wins against a pass
// that claimed. A 'sent' row's steps are taken by the one thread of its account.
#include "outbox/outbox_pass.h"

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
#include "store/account_rows.h"
#include "store/contacts.h"
#include "store/messages.h"
#include "store/outbox.h"
#include "store/texts.h"
#include "store/transaction.h"
#include "sync/folders.h"
#include "sync/server_ops.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

Compose compose_from(const std::string& json) {
  Compose compose;
  if (auto read = deserialize_compose_json(json); read) compose = std::move(*read);
  return compose;
}

// ---- the record of a delivery ----

// The row becomes 'sent' (from 'delivering', or from 'unsure' on the user's word), with its
// contacts and the answered mark, all at once; false when there is no such row (its account
// was removed meanwhile). The caller holds the database mutex.
Result<bool> write_delivery(AppState& state, int64_t id, const std::string& account,
                            const Compose& compose) {
  auto mailboxes = parse_recipients(compose.to + ", " + compose.cc, /*strict=*/false);
  const int64_t now = state.now();
  // On the disk before it counts: an acceptance a power cut took back would leave the row
  // 'delivering', in doubt at the next start although the server said yes.
  SyncedCommits synced(state.db);
  auto tx = Transaction::begin(state.db);
  if (!tx) return tx.take_error();
  auto marked = mark_outbox_sent(state.db, id);
  if (!marked || !*marked) return marked;
  if (mailboxes) {
    for (const Mailbox& m : *mailboxes)
      (void)upsert_contact(state.db, account, m.name.value_or(""), m.address, now);
  }
  if (compose.reply_to) {
    (void)mark_message_answered(state.db, account, compose.reply_to->folder,
                                compose.reply_to->uid);
  }
  if (auto s = tx->commit(); !s) return s.take_error();
  return true;
}

// The most the record of a delivery can take on the disk: the row written anew (its Compose
// with it, twice over for the pages it spans), a contact per recipient (its table's page and
// its key's, each split at worst), the answered mark (the message's page and its list entry),
// and the log's index growing with them. Kept small: on a nearly full disk a send that cannot
// hold it waits.
uint64_t delivery_room(const OutboxRow& row) {
  constexpr uint64_t LOG_PAGE = 4096 + 24;
  const uint64_t recipients =
      1 + static_cast<uint64_t>(std::count(row.env_to.begin(), row.env_to.end(), '\n'));
  const uint64_t row_bytes = row.account.size() + row.env_from.size() + row.env_to.size() +
                             row.compose_json.size() + row.subject.size();
  return 2 * row_bytes + (24 + 4 * recipients) * LOG_PAGE + (32 << 10);
}

// The room held on the disk for a send's record of its delivery (delivery_room), from before
// the message's end goes out until the send is over; given to the record when the disk has
// filled meanwhile.
struct HeldRoom {
  AppState& state;
  uint64_t bytes = 0;
  ~HeldRoom() {
    if (bytes == 0) return;
    std::lock_guard lock(state.db_mutex);
    state.db.give_back_room(bytes);
  }
};

// The delivery of a message this pass sent, on record. The row is noted as fresh first: from
// the commit on, the account's thread of steps may take it, and must know that no copy of it
// can be in Sent yet (none of its steps was ever tried). A record the disk had no room for is
// given the room held for it (`room`, when there is one) and written again. The caller holds
// no lock.
Result<bool> record_delivery(AppState& state, int64_t id, const std::string& account,
                             const Compose& compose, HeldRoom* room = nullptr) {
  OutboxMemory& memory = outbox_memory(state);
  {
    std::lock_guard lock(memory.mutex);
    memory.fresh.insert(id);
  }
  Result<bool> recorded = false;
  {
    std::lock_guard lock(state.db_mutex);
    recorded = write_delivery(state, id, account, compose);
    if (!recorded && room && room->bytes > 0 && state.db.disk_was_full()) {
      state.db.give_back_room(room->bytes);
      room->bytes = 0;
      recorded = write_delivery(state, id, account, compose);
    }
  }
  if (recorded && !*recorded) {
    std::lock_guard lock(memory.mutex);
    memory.fresh.erase(id);  // the row went with its account
  }
  return recorded;
}

// What follows a delivery on record: the page hears of it. Its server steps are due; the
// account's thread of steps takes them.
void announce_delivery(AppState& state, int64_t id, const std::string& account,
                       const Compose& compose) {
  if (compose.reply_to) emit_mail_changed(state, account, compose.reply_to->folder);
  emit_sent(*state.events, id);
  emit_outbox_changed(*state.events);
  if (compose.draft_uid) emit_mail_changed(state, account, "drafts");
}

// ---- outcomes the table could not be told ----

void remember_unwritten(AppState& state, int64_t id, OutboxMemory::Unwritten outcome) {
  outcome.wait = RECORD_RETRY_SECONDS;
  outcome.next_try = state.now() + RECORD_RETRY_SECONDS;
  OutboxMemory& memory = outbox_memory(state);
  std::lock_guard lock(memory.mutex);
  memory.unwritten[id] = std::move(outcome);
}

// ---- rows the store would not let a pass take ----

// A claim or a mark that could not be written (a full disk): the row is listed with the
// storage text and tried again after 20 s, the wait doubling up to 10 minutes; the page hears
// of it once. The wait before the next try.
int64_t note_blocked(AppState& state, int64_t id, const std::string& account,
                     const CommandError& error) {
  OutboxMemory& memory = outbox_memory(state);
  bool first = false;
  int64_t wait = 0;
  {
    std::lock_guard lock(memory.mutex);
    auto [it, inserted] = memory.blocked.try_emplace(id);
    first = inserted;
    OutboxMemory::Blocked& b = it->second;
    b.account = account;
    b.error = error.message;
    b.wait = first ? RECORD_RETRY_SECONDS : std::min(b.wait * 2, MAX_RECORD_RETRY_SECONDS);
    b.next_try = state.now() + b.wait;
    wait = b.wait;
  }
  if (first) emit_send_failed(*state.events, id, error.kind, error.message);
  emit_outbox_changed(*state.events);
  return wait;
}

void forget_blocked(AppState& state, int64_t id) {
  OutboxMemory& memory = outbox_memory(state);
  std::lock_guard lock(memory.mutex);
  memory.blocked.erase(id);
}

// Whether the row's claim failed lately and its next try has not come.
bool blocked_now(AppState& state, int64_t id) {
  OutboxMemory& memory = outbox_memory(state);
  const int64_t now = state.now();
  std::lock_guard lock(memory.mutex);
  auto it = memory.blocked.find(id);
  return it != memory.blocked.end() && !has_come(it->second.next_try, it->second.wait, now);
}

// ---- sends ----

struct Outcome {
  const char* status;
  int64_t send_after;
  bool tell;  // "send-failed" for the page
  bool counted = false;  // a deferral or a try too slow that is tried again (a count goes up)
};

// Where a failed send goes (outbox.h), and the account's refused login noted.
Outcome outcome_of(AppState& state, const OutboxRow& row, const SendFailure& failure) {
  const CommandError& error = failure.error;
  if (failure.in_doubt) return {outbox_status::UNSURE, NEVER, false};
  // The list may only have failed to say: the mail waits, untried, for the account to be back.
  if (failure.unlisted) return {outbox_status::WAITING, state.now() + OFFLINE_RETRY_SECONDS, false};
  if (failure.deferred) {
    // The server works and asks to come back later: no news for the page until it has
    // said so too often.
    if (row.deferrals + 1 < MAX_DEFERRALS)
      return {outbox_status::WAITING, state.now() + DEFERRED_RETRY_SECONDS, false, true};
    return {outbox_status::ERROR, NEVER, true};
  }
  if (failure.too_slow) {
    // Each try uploads the whole mail again: a few, each told, then the user chooses.
    if (row.tries + 1 < MAX_SLOW_TRIES)
      return {outbox_status::WAITING, state.now() + OFFLINE_RETRY_SECONDS, true, true};
    return {outbox_status::ERROR, NEVER, true};
  }
  if (error.kind == ErrorKind::Auth) {
    set_auth_problem(state, row.account);
    return {outbox_status::PASSWORD, NEVER, true};
  }
  // The mail waits; the online state is the IMAP side's alone, so an SMTP server that cannot
  // be reached does not put the page's offline banner up.
  if (error.kind == ErrorKind::Offline)
    return {outbox_status::WAITING, state.now() + OFFLINE_RETRY_SECONDS, true};
  return {outbox_status::ERROR, NEVER, true};
}

// The outcome of a send on record, or kept for a later pass when it cannot be written.
void write_outcome(AppState& state, const OutboxRow& row, const Outcome& outcome,
                   const std::string& error, bool deferred, bool too_slow = false) {
  // The wait it was given, for a clock put back meanwhile (store/outbox.h).
  const int64_t send_after = outcome.send_after;
  const int64_t wait = send_after == NEVER ? NEVER : std::max<int64_t>(send_after - state.now(), 0);
  bool written = false;
  {
    std::lock_guard lock(state.db_mutex);
    // A row no longer there (removed with its account) has nothing left to write.
    written =
        set_outbox_outcome(state.db, row.id, outcome.status, error, send_after, wait, deferred,
                           too_slow)
            .ok();
  }
  if (!written) {
    OutboxMemory::Unwritten u;
    u.account = row.account;
    u.status = outcome.status;
    u.error = error;
    u.send_after = send_after;
    u.send_wait = wait;
    u.deferred = deferred;
    u.too_slow = too_slow;
    remember_unwritten(state, row.id, std::move(u));
  }
}

void record_failure(AppState& state, const OutboxRow& row, const SendFailure& failure) {
  const Outcome outcome = outcome_of(state, row, failure);
  // A failure tried again by itself says so; once its tries are over it says what is left.
  const bool given_up = (failure.deferred || failure.too_slow) && !outcome.counted;
  const CommandError& error = given_up ? failure.given_up : failure.error;
  write_outcome(state, row, outcome, error.message, failure.deferred && outcome.counted,
                failure.too_slow && outcome.counted);
  if (outcome.tell) emit_send_failed(*state.events, row.id, error.kind, error.message);
  emit_outbox_changed(*state.events);
}

SendStatus submit(AppState& state, const OutboxRow& row, const std::string& raw,
                  const SubmitHooks& hooks) {
  auto account = find_account(state, row.account);
  if (!account) {
    SendFailure gone{account.take_error()};
    // Only a removal on record ends the mail; otherwise the accounts file could not be read, or
    // is missing, and says nothing of the account.
    std::lock_guard lock(state.db_mutex);
    auto removed = removal_on_record(state.db, row.account);
    if (!removed || !*removed) {
      gone.error = CommandError::other(SEND_ACCOUNT_UNLISTED_MESSAGE);
      gone.unlisted = true;
    }
    return gone;
  }
  auto password = get_password(state, row.account);
  if (!password) return SendFailure{password.take_error()};
  std::optional<SmtpBounds> bounds;
  {
    OutboxMemory& memory = outbox_memory(state);
    std::lock_guard lock(memory.mutex);
    bounds = memory.smtp_bounds;
  }
  return send_outbox_message(*account, *password, row.env_from, row.env_to, raw, hooks,
                             bounds.value_or(SMTP_SEND_BOUNDS));
}

// Claims and sends one of the account's rows (`by_window`: due by its undo window alone, see
// DueSends); whether it was taken.
bool send_one(AppState& state, int64_t id, const std::string& account, bool by_window) {
  Result<std::optional<OutboxRow>> claimed = std::optional<OutboxRow>();
  {
    std::lock_guard lock(state.db_mutex);
    if (by_window) {
      // Held since it was found due (hold_send moves the window under this lock too): not yet.
      OutboxMemory& memory = outbox_memory(state);
      std::lock_guard window_lock(memory.mutex);
      auto window = memory.undo.find(id);
      if (window != memory.undo.end() && window->second.until_ms > state.clock->steady_ms())
        return false;
    }
    claimed = claim_outbox_row(state.db, id, state.now(), by_window);
  }
  if (!claimed) {
    (void)note_blocked(state, id, account, claimed.error());
    return false;
  }
  {
    // Claimed, or gone: its window has nothing more to say.
    OutboxMemory& memory = outbox_memory(state);
    std::lock_guard lock(memory.mutex);
    memory.undo.erase(id);
  }
  std::optional<OutboxRow> row = std::move(*claimed);
  if (!row) {
    forget_blocked(state, id);  // gone meanwhile
    return false;
  }
  // A note of a claim or mark that could not be written lasts until the send got past the mark
  // or ended otherwise, so that its back-off goes on while the mark keeps failing.
  struct Forget {
    AppState& state;
    int64_t id;
    bool keep = false;
    ~Forget() {
      if (!keep) forget_blocked(state, id);
    }
  } forget{state, id};

  if (has_recent_auth_problem(state, row->account)) {
    // Nothing is tried and nothing failed now: the page knows of the refusal already.
    write_outcome(state, *row, {outbox_status::PASSWORD, NEVER, false}, RECENT_REFUSAL_MESSAGE,
                  false);
    emit_outbox_changed(*state.events);
    return true;
  }
  emit_outbox_changed(*state.events);

  Result<std::optional<std::string>> raw = std::optional<std::string>();
  {
    std::lock_guard lock(state.db_mutex);
    raw = outbox_raw(state.db, id);
  }
  if (!raw || !*raw) {
    record_failure(state, *row,
                   SendFailure{raw ? storage_error(NO_ROW_CAUSE) : raw.take_error()});
    return true;
  }

  const Compose compose = compose_from(row->compose_json);
  OutboxMemory& memory = outbox_memory(state);
  std::optional<CommandError> mark_failed;
  bool gone = false;  // the row went with its account before its end went out
  bool marked = false;
  std::optional<Result<bool>> recorded;  // none: not accepted
  HeldRoom room{state};
  SubmitHooks hooks;
  hooks.before_end = [&] {
    {
      std::lock_guard lock(state.db_mutex);
      // Whatever fills the disk while the server reads the message, its yes finds room to be
      // written: a delivery left unwritten would be in doubt at the next start.
      const uint64_t needed = delivery_room(*row);
      if (!state.db.hold_room(needed)) {
        mark_failed = storage_error(NO_ROOM_ON_DISK_CAUSE);
      } else {
        room.bytes = needed;
        auto s = mark_outbox_delivering(state.db, id);
        if (!s) {
          auto still = outbox_row_in(state.db, id, outbox_status::SENDING);
          gone = still && !*still;
          if (!gone) mark_failed = s.take_error();
        }
      }
    }
    if (gone || mark_failed) return false;
    marked = true;
    {
      std::lock_guard lock(memory.mutex);
      ++memory.replies_awaited;
      memory.blocked.erase(id);
    }
    // The page counts the wait for the server's word from here.
    emit_outbox_changed(*state.events);
    return true;
  };
  hooks.accepted = [&] { recorded = record_delivery(state, id, row->account, compose, &room); };
  auto sent = submit(state, *row, **raw, hooks);
  raw = std::optional<std::string>();  // the message is not held while the outcome is told
  if (marked) {
    std::lock_guard lock(memory.mutex);
    --memory.replies_awaited;
    memory.idle.notify_all();
  }

  if (gone) {
    // Stopped before the message's end: nothing went, and there is nothing to tell.
    emit_outbox_changed(*state.events);
    return true;
  }
  if (mark_failed) {
    // Stopped before the message's end: nothing went. The row waits to be tried again, listed
    // with the storage text meanwhile.
    forget.keep = true;
    const int64_t wait = note_blocked(state, id, row->account, *mark_failed);
    write_outcome(state, *row, {outbox_status::WAITING, state.now() + wait, false},
                  mark_failed->message, false);
    return true;
  }
  if (!sent) {
    record_failure(state, *row, sent.take_error());
    return true;
  }
  // Delivered. A record that failed is tried again at once, then kept for later passes: the
  // row says 'delivering', which is never sent again by itself.
  if (!recorded || !*recorded) recorded = record_delivery(state, id, row->account, compose, &room);
  if (!*recorded) {
    OutboxMemory::Unwritten u;
    u.account = row->account;
    u.accepted = true;
    u.compose_json = row->compose_json;
    remember_unwritten(state, id, std::move(u));
    emit_sent(*state.events, id);
    emit_outbox_changed(*state.events);
    return true;
  }
  if (!**recorded) return true;  // the row went with its account
  announce_delivery(state, id, row->account, compose);
  return true;
}

// ---- server steps ----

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

// How the server refused the copy in Sent.
enum class Refusal {
  Passing,  // a response code that says "not now" (RFC 5530), or no refusal by the server at
            // all (a reply the client could not read, an APPEND it could not finish)
  Uncoded,  // no response code: it may be "not now"
  ForGood,  // any other code, or BAD
};

// Only the server's own word ends a copy: a failure of the client's side is tried again as a
// "not now" is.
Refusal refusal_of(const ImapError& error) {
  if (error.kind == ImapErrorKind::Bad) return Refusal::ForGood;
  if (error.kind != ImapErrorKind::No) return Refusal::Passing;
  for (const char* code : {"UNAVAILABLE", "INUSE", "OVERQUOTA", "LIMIT", "SERVERBUG"})
    if (error.has_code(code)) return Refusal::Passing;
  return error.code ? Refusal::ForGood : Refusal::Uncoded;
}

struct StepsResult {
  enum Kind {
    Done,       // done, or a step other than the copy refused by the server: the row is gone
    Unreached,  // no session, or the server was lost: the row and the account's others wait
    Waiting,    // the account's logins wait for room, or the server asked to wait: this row
                // waits a short while, as no try of its own
    Refused,    // the server refused the copy in Sent (`refusal`)
  } kind = Done;
  Refusal refusal = Refusal::ForGood;
};

// The IMAP side of a delivered message, on the outbox's own lane; its row goes once that is
// done, while the lane is still held. The message itself is read only once a session is had.
// Only a step the server itself refused counts as refused: a session that cannot be had (a
// reconnect that fails in any way among them) leaves the steps to do. `may_be_filed`: an
// earlier attempt may have stored the copy in Sent already, so it is looked for first.
StepsResult bring_server_in_step(AppState& state, const OutboxRow& row, const Compose& compose,
                                 bool may_be_filed) {
  bool append_copy = true;
  if (auto account = find_account(state, row.account); account) {
    const ProviderPreset* preset = preset_by_key(account->provider);
    append_copy = !(preset && preset->server_saves_sent);
  }
  bool refused = false;  // the last failure is a refusal by the server
  bool created = false;  // the Sent folder was created on the server's word (TRYCREATE)
  bool uncoded_refusal = false;  // a refusal that counts as one without a code
  std::optional<ImapError> copy_refusal;
  std::string raw;

  // A refusal of the copy as the steps' error; a lost connection stays what it is.
  auto refuse_copy = [&](const ImapError& error) -> Status {
    CommandError mapped = map_imap_error(error);
    if (mapped.kind != ErrorKind::Offline) {
      refused = true;
      copy_refusal = error;
    }
    return mapped;
  };

  Status done = with_session(state, row.account, LANE_OUTBOX, [&](ImapSession& session) -> Status {
    refused = false;
    uncoded_refusal = false;
    copy_refusal.reset();
    if (append_copy && raw.empty()) {
      std::lock_guard lock(state.db_mutex);
      auto stored = outbox_raw(state.db, row.id);
      if (!stored) return stored.take_error();
      if (!*stored) return {};  // gone meanwhile (the account was removed)
      raw = std::move(**stored);
    }
    const std::string message_id = append_copy ? message_id_of(raw) : std::string();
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
        auto appended = imap_append_raw(session, *sent, raw, /*draft=*/false);
        if (!appended && !created && appended.error().kind == ImapErrorKind::No &&
            appended.error().has_code("TRYCREATE")) {
          // The folder is gone on the server: made again once, and the copy goes in.
          created = true;
          auto made = session.client.create(*sent);
          if (!made && !made.error().already_exists()) return refuse_copy(made.error());
          (void)session.client.subscribe(*sent);
          appended = imap_append_raw(session, *sent, raw, /*draft=*/false);
        }
        if (!appended) {
          // Still no folder after it was made: the server's answer says too little to end on.
          if (created && appended.error().kind == ImapErrorKind::No &&
              appended.error().has_code("TRYCREATE")) {
            Status s = refuse_copy(appended.error());
            uncoded_refusal = refused;
            return s;
          }
          return refuse_copy(appended.error());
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
  if (done) return {};
  if (!refused && asks_to_wait(done.error())) return {StepsResult::Waiting};
  if (!refused || done.error().kind == ErrorKind::Offline || done.error().kind == ErrorKind::Auth)
    return {StepsResult::Unreached};
  if (copy_refusal)
    return {StepsResult::Refused, uncoded_refusal ? Refusal::Uncoded : refusal_of(*copy_refusal)};
  // A refusal of a later step will not change by trying again; the copy is there.
  std::lock_guard lock(state.db_mutex);
  (void)delete_outbox_row(state.db, row.id);
  return {};
}

// A sent message whose copy will never be kept in Sent: its row says so until the user has read
// it, and the page hears of it once.
void end_without_copy(AppState& state, int64_t id, const std::string& subject) {
  const std::string message = subject.empty() ? std::string(SENT_COPY_FAILED_NO_SUBJECT_MESSAGE)
                                              : fill_text(SENT_COPY_FAILED_MESSAGE, {subject});
  {
    std::lock_guard lock(state.db_mutex);
    auto marked = mark_outbox_unfiled(state.db, id, message);
    if (!marked || !*marked) return;
  }
  emit_sent_copy_failed(*state.events, id, message);
  emit_outbox_changed(*state.events);
}

// The wait after the `tries`-th failed try: 20 s, then twice as long each time, at most 15 min.
int64_t steps_delay(int64_t tries) {
  int64_t delay = OFFLINE_RETRY_SECONDS;
  for (int64_t i = 1; i < tries && delay < STEPS_LONGEST_DELAY_SECONDS; ++i) delay *= 2;
  return std::min(delay, STEPS_LONGEST_DELAY_SECONDS);
}

// Takes the server steps of one due 'sent' row; whether it was taken.
bool take_steps(AppState& state, int64_t id) {
  std::optional<OutboxRow> row;
  {
    std::lock_guard lock(state.db_mutex);
    const int64_t now = state.now();
    // Held off as a failed try would be, so that a process that ends in the middle does not
    // find it due at once (the start makes it due anyway).
    row = claim_sent_row(state.db, id, now, now + OFFLINE_RETRY_SECONDS);
  }
  if (!row) return false;
  bool fresh = false;
  {
    OutboxMemory& memory = outbox_memory(state);
    std::lock_guard lock(memory.mutex);
    fresh = memory.fresh.erase(id) > 0;
  }
  const Compose compose = compose_from(row->compose_json);
  const StepsResult steps = bring_server_in_step(state, *row, compose, !fresh);

  if (steps.kind == StepsResult::Done) {
    if (compose.draft_uid) emit_mail_changed(state, row->account, "drafts");
    auto changed = sync_folder(state, row->account, "sent");
    if (changed && *changed) emit_mail_changed(state, row->account, "sent");
    return true;
  }
  const bool refused = steps.kind == StepsResult::Refused;
  const bool uncoded = refused && steps.refusal == Refusal::Uncoded;
  if (refused && (steps.refusal == Refusal::ForGood ||
                  (uncoded && row->deferrals + 1 >= MAX_UNCODED_COPY_REFUSALS))) {
    end_without_copy(state, id, row->subject);
    return true;
  }
  const int64_t now = state.now();
  if (steps.kind == StepsResult::Waiting) {
    // No try of its own, and no word on the account's other copies: each asks again for its
    // own login a little later, and none waits behind a window of background work.
    std::lock_guard lock(state.db_mutex);
    (void)put_off_sent_row(state.db, id, now, now + COPY_LOGIN_WAIT_SECONDS, false, false);
    return true;
  }
  const int64_t until = now + steps_delay(row->tries + 1);
  std::lock_guard lock(state.db_mutex);
  (void)put_off_sent_row(state.db, id, now, until, uncoded);
  // A server that cannot be reached now cannot take the account's other copies either.
  if (!refused) (void)put_off_account_sent_rows(state.db, row->account, now, until);
  return true;
}

// The due 'sent' rows `ids` of an account that is not listed. Only a removal on record lets
// them go: the mail went, and its copy has no Sent folder left to go into. Otherwise the list
// may only have failed to say (an accounts file that could not be read, or is missing), and
// the copies wait, without a try counted, until the account is listed again. Whether any
// went.
bool settle_unlisted_copies(AppState& state, const std::string& account,
                            const std::vector<int64_t>& ids) {
  {
    std::lock_guard lock(state.db_mutex);
    auto removed = removal_on_record(state.db, account);
    if (!removed) return false;
    if (!*removed) {
      const int64_t now = state.now();
      (void)put_off_account_sent_rows(state.db, account, now, now + OFFLINE_RETRY_SECONDS);
      return false;
    }
    for (int64_t id : ids) (void)delete_outbox_row(state.db, id);
  }
  emit_outbox_changed(*state.events);
  return false;
}

// The account's ids among (id, account) rows.
std::vector<int64_t> ids_of(const std::vector<std::pair<int64_t, std::string>>& rows,
                            const std::string& account) {
  std::vector<int64_t> ids;
  for (const auto& [id, of] : rows)
    if (of == account) ids.push_back(id);
  return ids;
}

}  // namespace

void write_unwritten(AppState& state, const std::string& account, bool at_once) {
  OutboxMemory& memory = outbox_memory(state);
  std::vector<std::pair<int64_t, OutboxMemory::Unwritten>> due;
  {
    // Taken out while they are written: the flush at exit and the account's thread never
    // write one twice, and none is written after a newer outcome of its row.
    const int64_t now = state.now();
    std::lock_guard lock(memory.mutex);
    for (auto it = memory.unwritten.begin(); it != memory.unwritten.end();) {
      const OutboxMemory::Unwritten& u = it->second;
      if ((account.empty() || u.account == account) &&
          (at_once || has_come(u.next_try, u.wait, now))) {
        due.emplace_back(it->first, std::move(it->second));
        it = memory.unwritten.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, u] : due) {
    bool written = false;
    Compose compose;
    if (u.accepted) {
      compose = compose_from(u.compose_json);
      written = record_delivery(state, id, u.account, compose).ok();
    } else {
      std::lock_guard lock(state.db_mutex);
      written = set_outbox_outcome(state.db, id, u.status, u.error, u.send_after, u.send_wait,
                                   u.deferred, u.too_slow)
                    .ok();
    }
    if (!written) {
      u.wait = std::min(u.wait * 2, MAX_RECORD_RETRY_SECONDS);
      u.next_try = state.now() + u.wait;
      std::lock_guard lock(memory.mutex);
      memory.unwritten.emplace(id, std::move(u));
      continue;
    }
    if (u.accepted && compose.reply_to) emit_mail_changed(state, u.account, compose.reply_to->folder);
    emit_outbox_changed(*state.events);
  }
}

Result<DueSends> due_sends(AppState& state) {
  Result<std::vector<std::pair<int64_t, std::string>>> stored =
      std::vector<std::pair<int64_t, std::string>>();
  {
    std::lock_guard lock(state.db_mutex);
    stored = due_outbox_rows(state.db, state.now());
  }
  if (!stored) return stored.take_error();
  DueSends due;
  const int64_t steady = state.clock->steady_ms();
  OutboxMemory& memory = outbox_memory(state);
  std::lock_guard lock(memory.mutex);
  for (auto& row : *stored) {
    auto window = memory.undo.find(row.first);
    if (window == memory.undo.end() || window->second.until_ms <= steady)
      due.rows.push_back(std::move(row));
  }
  for (const auto& [id, window] : memory.undo) {
    if (window.until_ms > steady) continue;
    const bool listed = std::any_of(due.rows.begin(), due.rows.end(),
                                    [id = id](const auto& r) { return r.first == id; });
    if (listed) continue;
    due.rows.emplace_back(id, window.account);
    due.by_window.insert(id);
  }
  std::sort(due.rows.begin(), due.rows.end());
  return due;
}

bool send_due_messages(AppState& state, const std::string& account) {
  // Outcomes not yet on record come first: their rows must never stay in limbo.
  write_unwritten(state, account, /*at_once=*/false);
  auto due = due_sends(state);
  if (!due) return false;
  bool taken = false;
  for (int64_t id : ids_of(due->rows, account)) {
    if (blocked_now(state, id)) continue;
    taken = send_one(state, id, account, due->by_window.count(id) > 0) || taken;
  }
  return taken;
}

bool take_due_steps(AppState& state, const std::string& account) {
  Result<std::vector<std::pair<int64_t, std::string>>> rows =
      std::vector<std::pair<int64_t, std::string>>();
  {
    std::lock_guard lock(state.db_mutex);
    rows = due_sent_rows(state.db, state.now());
  }
  if (!rows) return false;
  const std::vector<int64_t> ids = ids_of(*rows, account);
  if (ids.empty()) return false;
  if (!find_account(state, account)) return settle_unlisted_copies(state, account, ids);
  bool taken = false;
  // A row whose server cannot be reached puts off the account's others with it, so their
  // claims below find them not due.
  for (int64_t id : ids) taken = take_steps(state, id) || taken;
  return taken;
}

Status mark_sent(AppState& state, int64_t id) {
  (void)settle_remembered_rows(state, /*now=*/true);
  std::optional<OutboxRow> row;
  Compose compose;
  {
    std::lock_guard lock(state.db_mutex);
    // A delivered mail without its copy in Sent, read by the user: off the list.
    auto read = delete_unfiled_row(state.db, id);
    if (!read) return read.take_error();
    auto unsure = outbox_row_in(state.db, id, outbox_status::UNSURE);
    if (!unsure) return unsure.take_error();
    row = std::move(*unsure);
    if (row) {
      compose = compose_from(row->compose_json);
      auto written = write_delivery(state, id, row->account, compose);
      if (!written) return written.take_error();
      if (!*written) row.reset();
    }
  }
  if (row && compose.reply_to) emit_mail_changed(state, row->account, compose.reply_to->folder);
  emit_outbox_changed(*state.events);
  return {};
}

}  // namespace ormel
