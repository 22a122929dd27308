#pragma once
// The outbox: send_email queues a built message due in 5 s (the undo window), and the commands
// with which the page lists, retries, takes back and settles queued mail. The passes that send
// and file the copies are in outbox_worker.h.
//
// The life of a row. Every state is a value of the `status` column (store/outbox.h); none
// lives only in memory, and each has a way out that a test takes.
//
//   state       what it means                          what the page shows
//   queued      new or queued again; due at            "Skickar …" with a spinner (and the
//               send_after                             send toast's "Ångra" in the 5 s undo
//                                                      window)
//   sending     a pass of this run is talking to       "Skickar …"
//               the server, the message's end not
//               written yet
//   delivering  the message's end is going out or      "Skickar …" (after a minute without
//               its reply is awaited                   the reply, the send's toast says the
//                                                      server has not confirmed it yet)
//   waiting     the server could not be reached, or    "Väntar på e-postservern …", sent by
//               asked to come back later; due at       itself
//               send_after
//   password    the login was refused                  "Väntar på nytt lösenord", with "Ändra"
//   error       any other failure                      "Kunde inte skickas" and the reason,
//                                                      with "Försök igen" and "Ändra"
//   unsure      the message's end may have left and    "Oklart om det kom fram" and the reason,
//               no proper reply came: the server may   with "Skicka igen ändå" and "Räkna som
//               have the mail                          skickat och spara i Skickat"
//   sent        accepted; the copy in Sent, the        nothing (the row is the outbox's note
//               answered flag and the draft's removal  of what the IMAP server still needs)
//               wait for the IMAP server
//   editing     taken back into the compose view by   nothing while the view holds it; after
//               "Ändra", not sent by any pass          a restart "Ändras" with "Ändra" and
//                                                      "Skicka"
//   unfiled     delivered, and the server refused its  "Utan kopia i Skickat" and the reason,
//               copy in Sent                           with "OK"
//
// What moves a row:
//   new → queued                send_email, due 5 s later by this process's steady clock (the
//                               undo window: a calendar clock set on or put back meanwhile
//                               neither ends it early nor holds the mail after it), stored as
//                               due at now + 5 for a later start
//   queued/waiting, due → sending           a pass claims it (the only way into 'sending')
//   sending → password          the login was refused less than 30 minutes ago: no try
//   sending → delivering        just before the piece that carries the message's end is
//                               written, synced to the disk (a power cut must not take it
//                               back), with the room its record of a delivery may take held
//                               on the disk ("ormel.db-reserve") until the send is over; a
//                               mark that cannot be written, or a disk without that room,
//                               stops the send before the end: the row waits (now + 20,
//                               doubling up to 10 min) and is listed as failed with the
//                               storage text meanwhile
//   sending/delivering → waiting   the server cannot be reached or kept, or the data stopped
//                               moving, before the end may have left (now + 20); the data
//                               trickled below the floor (now + 20, told with the mail's size;
//                               the third → error, whatever failed between them: counted in
//                               `tries`, which only a delivery or retry_send clears); a 4xx answer,
//                               also one sent in the middle of the data (now + 60, with the
//                               server's words; the tenth in a row → error, counted in
//                               `deferrals`)
//   sending → waiting           the mail's account is not in the list and no removal of it is
//                               on record (the accounts file missing or unreadable): untried,
//                               no try counted and nothing told (now + 20, with its text), sent
//                               once the account is listed again
//   sending/delivering → password  the login was refused (530, 534, 535)
//   sending/delivering → error  any other failure: a 5xx answer among them, also one sent in
//                               the middle of the data, and a mail larger than the server
//                               announced it takes (refused before any of it is sent)
//   delivering → sent           the server's 2xx to the message's end, written together with
//                               the contacts and the answered mark and synced to the disk (a
//                               disk filled meanwhile gives it the room held for it); the
//                               row is noted fresh (no copy of it can be in Sent) before that
//                               commit, as the account's thread of steps may take it at once
//   delivering → unsure         no proper reply to the end after it may have left: silence, a
//                               closed or broken connection (a reset too, also after the
//                               server acknowledged every byte), a line that is no reply, an
//                               unexpected code, a connection that stopped moving
//   sending → queued            a start finds it (the end never went out)
//   delivering → unsure         a start finds it
//                               (a start whose disk has no room to write these two keeps
//                               them in mind, lists them so, 'sending' as failed for want of
//                               room, and writes them at the first pass, or command on them,
//                               that the disk takes)
//   older rows → unsure         the first start of this version on a store of a version
//                               before 'delivering' existed: a row it left 'sending' (its
//                               'sending' lasted until the reply) or called unconfirmed
//                               ('waiting' with its text) may have reached the server
//   sent, found by a start      its server steps wait 10 s (an APPEND of the last process may
//                               still be on its way); the flush at exit keeps that hold
//   unsure → queued             retry_send: the user sends it again anyway
//   unsure → sent               mark_sent: the user takes it off the list as delivered
//   queued/waiting/password/error/unsure/editing → queued   retry_send, due at once, its counts
//                               cleared
//   password → queued           clear_auth_problem, when the login works again or the
//                               password is changed; a start counts the accounts of the
//                               'password' rows it finds as refused (not lately), so that
//                               holds after a restart too
//   queued/waiting/password/error → deleted   cancel_send, when its Compose can be given back
//   queued/waiting/password/error → editing   edit_send ("Ändra"), when its Compose can be
//                               given back: the page holds the mail in its compose view, and
//                               only a copy the page keeps on its own would be lost with it
//   editing → deleted           cancel_send: the changed mail was queued again or saved as a
//                               draft, or thrown away by the user
//   editing → queued            retry_send: the user sends it as it was ("Skicka")
//   sent → deleted              the IMAP steps are done
//   sent → deleted              its account's removal is on record (the file without it was
//                               saved, and the disk had no room to delete its rows): the mail
//                               went, its copy has nowhere to go. An account that is only not
//                               listed (an accounts file that could not be read, or is
//                               missing) deletes nothing: its copies wait, no try counted,
//                               until it is listed again
//   sent → unfiled              the server refused the copy for good, or without a code 3
//                               times (a TRYCREATE again after the folder was made counts so);
//                               the page hears it once ("sent-copy-failed"). A failure of the
//                               client's side (a reply it cannot read, an APPEND it could not
//                               finish) is no refusal: the row is put off as for "not now"
//   unfiled → deleted           mark_sent: the user has read it
//   sent, a try failed          put off: 20 s, then twice as long each try, at most 15 min;
//                               a failure to reach or log in to the server puts off the
//                               account's other 'sent' rows with it. Only the server's word
//                               ends a row: never the calendar, a failed login or the network.
//   sent, its login found no room   put off 60 s (COPY_LOGIN_WAIT_SECONDS), no try counted,
//                               the account's other rows left as they are: the account's
//                               logins wait for room, or the server asked to wait
//   any → deleted               remove_account
//
// A store the start had no room to bring up to this version is left as the version before
// left it: no row moves (no pass runs, not even the flush at exit, and every command that would
// move one answers the start's notice), and a row that would be sent is listed as 'error' with
// that notice, never as being sent.
//
// Each account's rows are sent by a thread of their own and their IMAP steps by another, so a
// server that holds one account's mail never holds another's. A row is due when the clock has
// passed its time, or when that time lies further ahead than the wait it was given (stored
// with it): the clock was put back since, and a clock put back by any amount holds no row
// longer than its wait. The same holds for the times this process keeps in memory.
//
// Whether the end may have left, which decides between 'waiting' and 'unsure' after a failure
// (SmtpClient::send_mail). From the moment the message's data begins until its reply, every
// end of the connection is abortive (SO_LINGER 0), a failure as much as the process ending
// meanwhile (a quit, an update): the system throws away what it has not sent yet and resets
// the connection, so those bytes never reach the server, however late it reads. What the
// system did send may still arrive. So the end may have left once the piece that carries the
// final "." was written whole and the system had sent every byte up to it when the send failed
// (its count of bytes written but not yet sent, SIOCOUTQNSD, is counted by sequence, so a
// reset keeps it; what TLS wrote after the end, an alert say, does not count); sent is enough,
// acknowledged or not. Where the system cannot say, the end counts as gone. A 4xx or 5xx reply
// is the server's word whenever it came: it refused the message, so no doubt. The server's
// reply is read before a failed write is judged, and the writing stops as soon as the server
// speaks, so a refusal in the middle of the data (552 and a close, say) is seen as the refusal
// it is, not as a broken connection. Only application data is its word: TLS records that carry
// none (a KeyUpdate, a session ticket) stop neither the data nor the wait for the reply.
//
// When a claim cannot be written (a full disk), the row stays 'queued', is listed as failed
// with the storage text (the page hears it once, "send-failed") and is claimed again after
// 20 s, the wait doubling up to 10 minutes; "Försök igen" tries it at the next pass. When the
// outcome of a send cannot be written, the row stays 'sending' or 'delivering', which no pass
// takes; the process keeps the outcome, lists the row with it (an accepted one not at all) and
// writes it in a later pass (at once in the flush at exit), taking it out while it writes so
// that no two write one. A process that ends first leaves the row to the start: 'sending' is
// sent again, 'delivering' is in doubt.
#include <cstdint>
#include <optional>
#include <vector>

#include "compose/compose.h"
#include "core/error.h"
#include "store/outbox.h"
#include "util/json.h"

namespace ormel {

struct AppState;

// The undo window of a new row, and the retry delay after a network failure.
inline constexpr int64_t SEND_DELAY_SECONDS = 5;
inline constexpr int64_t OFFLINE_RETRY_SECONDS = 20;
// A server that answers "try again later" (4xx) is asked again a minute later; the tenth
// such answer in a row ends in "error" with its text: about ten minutes, past greylisting
// and short overloads, and the user is not left waiting for good.
inline constexpr int64_t DEFERRED_RETRY_SECONDS = 60;
inline constexpr int64_t MAX_DEFERRALS = 10;
// A mail whose data moved more slowly than a send needs is uploaded whole again at each try:
// it is tried again after 20 s, and the third such try ends in "error", whatever other failures
// came between them (a line that is now too slow, now stalled, would otherwise upload it for
// ever), where the user chooses (try again on a faster line, or make the mail smaller).
inline constexpr int64_t MAX_SLOW_TRIES = 3;
// The server steps of a sent message that could not be done wait 20 s after the first failed
// try and twice as long after each further one, at most this long.
inline constexpr int64_t STEPS_LONGEST_DELAY_SECONDS = 15 * 60;
// The server steps of a sent message whose login found no room (the account's logins wait,
// or the server asked to wait) are asked again this much later, as no try: the writes have a
// share of the logins of their own (sync/logins.h), so the copy is filed within minutes.
inline constexpr int64_t COPY_LOGIN_WAIT_SECONDS = 60;
// The server's refusals of the copy in Sent without a response code (it may mean "not now")
// that end it; one with a code that says "not now" never does.
inline constexpr int64_t MAX_UNCODED_COPY_REFUSALS = 3;
// The server steps of the 'sent' rows a start finds wait this long, so that an APPEND the
// last process left on its way lands before the copy is looked for.
inline constexpr int64_t COPIES_AFTER_START_SECONDS = 10;
// A send outcome, a claim or a mark that could not be written is tried again after 20 s, the
// wait doubling up to 10 minutes.
inline constexpr int64_t RECORD_RETRY_SECONDS = 20;
inline constexpr int64_t MAX_RECORD_RETRY_SECONDS = 600;

// Builds the message (its errors come back unchanged, nothing stored) and queues it due in
// 5 s; the new outbox id. Emits "outbox".
Result<int64_t> send_email(AppState& state, const Compose& compose);

// Every row but the 'sent' ones, all accounts, by id.
Result<std::vector<OutboxItem>> outbox_list(AppState& state);
Json outbox_items_json(const std::vector<OutboxItem>& items);

// A row that failed, waits or is in doubt becomes queued, due at once, error cleared; an
// unknown id, or one being sent or sent, is no error. Emits "outbox".
Status retry_send(AppState& state, int64_t id);

// The longest a new row's undo window is held at a time (hold_send): the page asks again while
// the user is at its undo, so a page that stopped asking leaves it to be sent soon after.
inline constexpr int64_t SEND_HOLD_LONGEST_SECONDS = 60;

// A 'queued' row falls due `seconds` from now (0 to SEND_HOLD_LONGEST_SECONDS; outside, the
// nearest of them): the undo's time stands still while the user is at it. A row this process
// queued falls due by its steady clock, as its first 5 s did. True when the row was still
// queued; any other row is left as it is, without an error.
Result<bool> hold_send(AppState& state, int64_t id, int64_t seconds);

// Takes back a row that has not gone and is not going out: its Compose, or none (unknown id,
// being sent, in doubt or sent, or a stored Compose that cannot be read, whose row then stays
// to be sent or retried). Emits "outbox" unless the store failed.
Result<std::optional<Compose>> cancel_send(AppState& state, int64_t id);

// "Ändra": takes back a row as cancel_send does, but keeps it as 'editing', which no pass
// sends, until the changed mail is stored elsewhere: the page then takes it with cancel_send
// (after the new send or the saved draft), or sends it as it was with retry_send. A page that
// ends meanwhile loses nothing: the row is listed at the next start. Emits "outbox" unless the
// store failed.
Result<std::optional<Compose>> edit_send(AppState& state, int64_t id);

// A row in doubt that the user says arrived: recorded as delivered (contacts, answered mark)
// and its server steps due, as for a message the server accepted. A row without its copy in
// Sent that the user has read: deleted. Any other row is left as it is, without an error.
// Emits "outbox".
Status mark_sent(AppState& state, int64_t id);

}  // namespace ormel
