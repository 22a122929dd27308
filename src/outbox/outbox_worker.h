#pragma once
// The passes of the outbox: each account's due messages are sent by a thread of that account,
// and the IMAP steps of its sent ones (answered flag, copy in Sent, draft removal) are taken by
// another, so that no server holds up another account's mail, and no copy a new message.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "smtp/smtp_client.h"

namespace ormel {

struct AppState;

// What the outbox of this run knows beyond the table: which accounts have a thread at work,
// and what the table could not be told. Under its own mutex, never held with another lock.
struct OutboxMemory {
  std::mutex mutex;
  std::condition_variable idle;  // an account's thread ended

  // The bounds of the SMTP sessions of a send; none: the program's own (tests shorten them).
  std::optional<SmtpBounds> smtp_bounds;

  // Accounts whose sends, and whose server steps, a thread is taking now; an account in
  // `*_again` was asked for while its thread was at work, which then looks once more.
  std::set<std::string> sending, stepping, sending_again, stepping_again;

  // Send outcomes the table could not be told: the row still says 'sending' or 'delivering',
  // which no pass takes, and the outcome is written again at `next_try`. The list shows the
  // outcome, not the row's 'sending'. A writer takes the outcome out while it writes it, so no
  // two write one.
  struct Unwritten {
    std::string account;
    bool accepted = false;     // the server took the message: the row becomes 'sent'
    std::string compose_json;  // accepted: for the contacts and the answered mark
    std::string status;        // otherwise: the row's new status, error and time
    std::string error;
    int64_t send_after = 0;
    int64_t send_wait = 0;  // the wait send_after was set with
    bool deferred = false;
    bool too_slow = false;
    int64_t next_try = 0;
    int64_t wait = 0;
  };
  std::map<int64_t, Unwritten> unwritten;

  // Rows the store would not let a pass claim or mark (a full disk): listed as failed with the
  // storage text while the note lasts, and tried again at `next_try`; a claim that works again
  // ends the note.
  struct Blocked {
    std::string account;
    std::string error;
    int64_t next_try = 0;
    int64_t wait = 0;
  };
  std::map<int64_t, Blocked> blocked;

  // Until when the server steps of the 'sent' rows this run found at its start are held
  // (hold_copies_after_start); the flush at exit keeps that hold.
  int64_t copies_held_until = 0;

  // Rows this run recorded as sent whose server steps were never tried: no copy of theirs can
  // be in Sent yet, so it is not looked for.
  std::set<int64_t> fresh;

  // Sends whose message's end is out and whose reply is awaited now.
  int replies_awaited = 0;

  // Rows this process queued whose undo window was open when they were last looked at: each is
  // due once this process's steady clock reaches `until_ms` (moved on by a hold, hold_send), not
  // before and not later, whatever the calendar clock does meanwhile (set on, or put back by any
  // amount). An entry goes once
  // its row is claimed or gone. What a start finds has no entry (the window that could take it
  // back went with the last process): it is due by its stored time, and the flush at exit makes
  // every row due.
  struct UndoWindow {
    std::string account;
    int64_t until_ms = 0;
  };
  std::map<int64_t, UndoWindow> undo;

  // Rows the last process left in the middle of a send that the start could not settle (the
  // disk had no room): id → the status it left ('sending' or 'delivering'). Listed as the
  // settling leaves them, and settled by the first pass (or command on them) whose write the
  // disk takes; tried again every RECORD_RETRY_SECONDS meanwhile.
  std::map<int64_t, std::string> unsettled;
  int64_t unsettled_next_try = 0;
};

// The state's outbox memory, made at its first use.
OutboxMemory& outbox_memory(AppState& state);

// Whether a time kept in memory, set with a wait of `wait` seconds, has come at `now`: as for
// a stored one (store/outbox.h), a time further ahead than its wait counts as come (the clock
// was put back since).
inline bool has_come(int64_t at, int64_t wait, int64_t now) { return at <= now || at - now > wait; }

// One pass over the due outbox rows, waited for: every account's due messages are sent, then
// the due server steps taken, each account on a thread of its own. The flush at exit runs it.
void run_outbox(AppState& state);

// The two halves of a pass, each waited for: the due messages are sent (their server steps made
// due), and the due server steps are taken.
void run_outbox_sends(AppState& state);
void run_outbox_steps(AppState& state);

// Starts a thread for each account with due work that has none at work, without waiting.
void dispatch_outbox(AppState& state);

// Writes the send outcomes the table could not be told yet; with `at_once`, without waiting
// for their next try.
void write_unwritten_outcomes(AppState& state, bool at_once);

// Whether a send waits for the reply to its message's end right now.
bool outbox_awaits_reply(AppState& state);

// At the start of the program: an APPEND of a copy in Sent that the last process wrote whole
// may still be on its way to the server (the system sends what a dead process left), so the
// copies are looked for and filed only a little later.
void hold_copies_after_start(AppState& state);

// At the start of the program: the rows the last process left waiting for a new password go
// when a login of their account works again or the password is changed (clear_auth_problem),
// which a refusal this process knows of leads to. So each such account counts as refused
// again, though not lately: nothing is held back for it, and the page lists it as the last
// process did.
void remember_password_waits(AppState& state);

// At the start of the program, when the disk had no room to settle the rows the last process
// left in the middle of a send: they are kept in mind (OutboxMemory::unsettled).
void remember_unsettled_rows(AppState& state);
// Writes the settling of those rows, when there are any and (unless `now`) their next try has
// come; false while it cannot be written.
bool settle_remembered_rows(AppState& state, bool now = false);

// Body of the outbox thread: a dispatch every 700 ms for the life of the process.
[[noreturn]] void run_outbox_worker(std::shared_ptr<AppState> state);

}  // namespace ormel
