// The outbox pass against a real Dovecot and a real SMTP server (aiosmtpd), with a fake
// clock: delivery of exactly the stored bytes after the undo window, everything that follows
// a delivery (contacts, answered mark, copy in Sent, draft removal), and every failure path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <barrier>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "accounts/passwords.h"
#include "core/events.h"
#include "outbox/flush.h"
#include "outbox/outbox.h"
#include "outbox/outbox_worker.h"
#include "outbox/smtp_transport.h"
#include "sync/pending_ops_worker.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "sending_fixture.h"
#include "setup/account_changes.h"
#include "state/app_state.h"
#include "store/account_rows.h"
#include "store/probe/probe.h"
#include "store/schema.h"
#include "support/pausing_relay.h"
#include "support/scripted_server.h"
#include "support/small_disk.h"
#include "support/test_message.h"
#include "smtp/smtp_text.h"

namespace ormel {
namespace {

using test::ALICE;
using test::SendingTest;
using test::eventually;

const std::string NEVER_TEXT = std::to_string(NEVER);

// A scripted SMTP conversation over TLS in which alice logs in and sends to bob, up to the
// message's data; the test's script goes on from there.
std::string alice_to_bob_up_to_data() {
  using namespace std::string_literals;
  const std::string token = base64_encode("\0alice\0alicepw"s);
  return "S: 220 smtp.example.test ESMTP\nC~ EHLO .*\nS: 250-smtp.example.test\nS: 250 STARTTLS\n"
         "C: STARTTLS\nS: 220 go\nTLS\nC~ EHLO .*\nS: 250-smtp.example.test\nS: 250 AUTH PLAIN\n"
         "C: AUTH PLAIN " + token + "\nS: 235 ok\n"
         "C: MAIL FROM:<alice@example.test>\nS: 250 ok\nC: RCPT TO:<bob@example.test>\nS: 250 ok\n"
         "C: DATA\nS: 354 go\nDATA\n";
}

// The account's IMAP side reached through `relay`.
void imap_through(AppState& app, const test::PausingRelay& relay) {
  std::unique_lock lock(app.accounts_mutex);
  app.accounts[0].imap_host = "127.0.0.1";
  app.accounts[0].imap_port = relay.port();
}

// A mail with a file of 1 MB, queued and due.
int64_t queue_with_file(test::AppStateFixture& f, const Compose& base) {
  const auto file = f.dir.path() / "bilaga.bin";
  std::ofstream(file, std::ios::binary) << std::string(size_t{1} << 20, 'x');
  Compose mail = base;
  mail.attachments = {file.string()};
  const int64_t id = send_email(f.app(), mail).value();
  f.clock->advance(5);
  return id;
}

// A mail with a file of random bytes of `bytes`, queued and due.
int64_t queue_with_random_file(test::AppStateFixture& f, const Compose& base, size_t bytes) {
  const auto file = f.dir.path() / "bilaga.bin";
  std::string data(bytes, '\0');
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  std::ofstream(file, std::ios::binary) << data;
  Compose mail = base;
  mail.attachments = {file.string()};
  const int64_t id = send_email(f.app(), mail).value();
  f.clock->advance(5);
  return id;
}

// The steps of a 'sent' row: its copy's APPEND goes in through `relay`, the answer is held,
// then the server is gone, the steps put off.
void lose_the_answer_of_an_append(AppState& app, test::Dovecot& dovecot,
                                  test::PausingRelay& relay) {
  relay.hold_download_after_upload(size_t{512} << 10);
  std::thread steps([&] { run_outbox_steps(app); });
  EXPECT_TRUE(test::eventually([&] { return dovecot.uids("alice", "Sent").size() == 1; }));
  dovecot.stop();
  relay.reset();
  steps.join();
}

// The server back, passes of the steps, time going on, until the row is gone.
bool filed_in_the_end(test::AppStateFixture& f, test::Dovecot& dovecot, int64_t id) {
  dovecot.start();
  return test::eventually([&] {
    f.clock->advance(STEPS_LONGEST_DELAY_SECONDS);
    run_outbox_steps(f.app());
    return !probe::outbox_row(f.app(), id);
  });
}

size_t index_of(const std::vector<test::RecordedEvent>& events, const test::RecordedEvent& e) {
  auto it = std::find(events.begin(), events.end(), e);
  return it == events.end() ? SIZE_MAX : static_cast<size_t>(it - events.begin());
}

TEST_F(SendingTest, ReplyFromADraftIsDeliveredOnceAndFiledOnTheServer) {
  test::TestMessage question;
  question.from = "Bob <bob@example.test>";
  question.to = "Alice <alice@example.test>";
  question.subject = "Fråga";
  question.message_id = "<q1@example.test>";
  dovecot->save("alice", "INBOX", question.text());
  test::TestMessage draft;
  draft.subject = "Utkast";
  dovecot->save("alice", "Drafts", draft.text());
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  ASSERT_TRUE(sync_folder(app(), ALICE, "drafts").ok());
  ASSERT_EQ(probe::count_messages_where(
                app(), [](const auto& m) { return m.folder == "drafts" && m.uid == 1; }),
            1);

  Compose reply = message("  Sv: Fråga  ");
  reply.to = "Bob Berg <bob@example.test>, carl@example.test";
  reply.cc = "Dora <dora@example.test>";
  reply.reply_to = MsgRef{"inbox", 1};
  reply.draft_uid = 1;
  f->events->clear();
  int64_t id = queue(reply);
  EXPECT_EQ(f->events->payloads("outbox"), std::vector<std::string>{"null"});
  auto state = row_state(id);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (std::vector<std::string>{"queued", "", std::to_string(f->clock->now() + 5)}));
  auto queued = probe::outbox_row(app(), id);
  ASSERT_TRUE(queued);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{queued->env_to, queued->subject}}),
            (std::vector<std::vector<std::string>>{
                {"bob@example.test\ncarl@example.test\ndora@example.test", "Sv: Fråga"}}));
  const std::string raw = *row_raw(id);

  // Not before the undo window has passed.
  f->clock->advance(4);
  run_outbox(app());
  EXPECT_TRUE(smtp->deliveries().empty());
  EXPECT_EQ((*row_state(id))[0], "queued");

  f->clock->advance(1);
  f->events->clear();
  run_outbox(app());
  auto delivered = smtp->deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].data, raw);
  EXPECT_EQ(delivered[0].mail_from, ALICE);
  EXPECT_EQ(delivered[0].rcpt_to,
            (std::vector<std::string>{"bob@example.test", "carl@example.test", "dora@example.test"}));
  EXPECT_FALSE(row_state(id));

  // The page hears: being sent, the answered folder, sent, the outbox again.
  auto events = f->events->events();
  using E = test::RecordedEvent;
  size_t claimed = index_of(events, E{"outbox", "null"});
  size_t answered = index_of(events, E{"mail-changed", R"({"account":"alice@example.test","folder":"inbox"})"});
  size_t sent = index_of(events, E{"sent", std::to_string(id)});
  ASSERT_NE(sent, SIZE_MAX) << ::testing::PrintToString(events);
  EXPECT_LT(claimed, answered);
  EXPECT_LT(answered, sent);
  EXPECT_NE(std::find(events.begin() + static_cast<long>(sent), events.end(), E{"outbox", "null"}),
            events.end());
  EXPECT_NE(index_of(events, E{"mail-changed", R"({"account":"alice@example.test","folder":"drafts"})"}),
            SIZE_MAX);
  EXPECT_EQ(f->events->count("send-failed"), 0u);

  // Contacts, answered mark, copy in Sent with \Seen, the draft gone.
  // (The resync of Sent counts the copy's recipients once more.)
  std::vector<std::vector<std::string>> recorded;
  for (const auto& c : probe::contacts(app()))
    if (c.account == ALICE) recorded.push_back({c.addr, c.name});
  EXPECT_EQ(recorded,
            (std::vector<std::vector<std::string>>{{"bob@example.test", "Bob Berg"},
                                                   {"carl@example.test", ""},
                                                   {"dora@example.test", "Dora"}}));
  EXPECT_EQ(probe::count_messages_where(app(),
                                        [](const auto& m) {
                                          return m.folder == "inbox" && m.uid == 1 &&
                                                 m.answered == 1;
                                        }),
            1);
  EXPECT_NE(dovecot->fetch("alice", "flags", "INBOX", "uid 1").find("\\Answered"), std::string::npos);
  ASSERT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
  EXPECT_NE(dovecot->fetch("alice", "flags", "Sent").find("\\Seen"), std::string::npos);
  std::string lower = raw;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  size_t mid = lower.find("\r\nmessage-id: <");
  ASSERT_NE(mid, std::string::npos);
  mid += 15;
  std::string message_id = raw.substr(mid, raw.find('>', mid) - mid);
  EXPECT_NE(dovecot->fetch("alice", "hdr", "Sent").find(message_id), std::string::npos) << message_id;
  EXPECT_TRUE(dovecot->uids("alice", "Drafts").empty());
  EXPECT_EQ(probe::count_messages_where(app(), [](const auto& m) { return m.folder == "drafts"; }),
            0);
  EXPECT_EQ(probe::count_messages_where(app(), [](const auto& m) { return m.folder == "sent"; }),
            1);

  // Nothing is sent twice.
  f->clock->advance(60);
  run_outbox(app());
  EXPECT_EQ(smtp->deliveries().size(), 1u);
}

// The undo window is the program's own 5 s, whatever the computer's clock does meanwhile: a
// mail queued a second before the clock is put back two days, set on three days or put back
// three seconds can still be taken back, goes nowhere before its 5 s are over, and is delivered
// once as soon as they are. One held at its undo goes when its hold is over, by the same clock.
TEST_F(SendingTest, AClockStepNeitherCutsNorStretchesTheUndoWindow) {
  for (const int64_t step : {int64_t{-2 * 86400}, int64_t{3 * 86400}, int64_t{-3}}) {
    SCOPED_TRACE(step);
    const size_t delivered = smtp->deliveries().size();
    const int64_t kept = queue(message("Behålls"));
    const int64_t taken_back = queue(message("Ångras"));
    const int64_t held = queue(message("Hålls"));
    f->clock->advance(1);
    ASSERT_TRUE(hold_send(app(), held, 10).value());
    f->clock->set(f->clock->now() + step);
    run_outbox(app());
    EXPECT_EQ(smtp->deliveries().size(), delivered);
    EXPECT_EQ(row_state(kept).value_or(std::vector<std::string>{"gone"})[0], "queued");
    auto back = cancel_send(app(), taken_back);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->has_value()) << "\"Ångra\" answered that it was too late";
    f->clock->advance(3);
    run_outbox(app());
    EXPECT_EQ(smtp->deliveries().size(), delivered);
    f->clock->advance(1);
    run_outbox(app());
    EXPECT_EQ(smtp->deliveries().size(), delivered + 1);
    EXPECT_NE(row_state(kept).value_or(std::vector<std::string>{"gone"})[0], "queued");
    EXPECT_EQ(row_state(held).value_or(std::vector<std::string>{"gone"})[0], "queued");
    f->clock->advance(5);
    run_outbox(app());
    EXPECT_EQ(smtp->deliveries().size(), delivered + 1);
    f->clock->advance(1);
    run_outbox(app());
    EXPECT_EQ(smtp->deliveries().size(), delivered + 2);
  }
}

// The first message ever sent (the folders not discovered yet) is filed in Sent too; a
// background session that died since is replaced for the next copy.
TEST_F(SendingTest, CopyToSentReconnectsWhenTheBackgroundSessionDied) {
  queue(message("Ett"));
  f->clock->advance(5);
  run_outbox(app());
  ASSERT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
  ASSERT_TRUE(dovecot->kick("alice"));
  f->events->clear();
  queue(message("Två"));
  f->clock->advance(5);
  run_outbox(app());
  EXPECT_EQ(smtp->deliveries().size(), 2u);
  EXPECT_EQ(dovecot->uids("alice", "Sent").size(), 2u);
  EXPECT_EQ(f->events->count("net"), 0u);
}

// A provider that files sent mail itself gets no APPEND; its Sent folder is still resynced.
TEST_F(SendingTest, ProviderThatFilesSentMailGetsNoCopy) {
  dovecot->add_user(ALICE, "alicepw");
  dovecot->doveadm_ok({"reload"});
  test::SmtpServerOptions options;
  options.users = {{ALICE, "alicepw"}};  // presets log in with the whole address
  start_smtp(options);
  Account gmail = test::imap_account(ALICE, "localhost", test::Dovecot::kImapsPort);
  gmail.provider = "gmail";
  {
    std::unique_lock lock(app().accounts_mutex);
    app().accounts = {gmail};
  }
  queue(message());
  f->clock->advance(5);
  run_outbox(app());
  ASSERT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_TRUE(dovecot->uids(ALICE, "Sent").empty());
  int sent_states = 0;
  for (const auto& state : probe::folder_states(app())) sent_states += state.folder == "sent";
  EXPECT_EQ(sent_states, 1);
}

// The IMAP server down at the moment of the send: the message is delivered once, and its copy
// reaches Sent once the server is back, exactly once. The page no longer lists it meanwhile,
// and the working SMTP server does not make the program claim a connection it lacks.
TEST_F(SendingTest, CopyInSentWaitsForTheImapServerAndIsFiledOnce) {
  dovecot->stop();
  int64_t id = queue(message("Till Skickat"));
  f->clock->advance(5);
  f->events->clear();
  run_outbox(app());
  ASSERT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_EQ(f->events->payloads("sent"), std::vector<std::string>{std::to_string(id)});
  auto row = probe::outbox_row(app(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "sent");
  EXPECT_EQ(row->send_after, f->clock->now() + 20);
  auto listed = outbox_list(app());
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(f->events->payloads("net"), std::vector<std::string>{"false"});
  EXPECT_FALSE(app().online.load());

  // Neither the page nor a flush can send it again.
  ASSERT_TRUE(retry_send(app(), id).ok());
  auto cancelled = cancel_send(app(), id);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(*cancelled);
  flush_queues_thread(f->state);
  EXPECT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_EQ(probe::outbox_row(app(), id).value().status, "sent");

  // The flush tried once more: the next try is 40 s after it.
  EXPECT_EQ(probe::outbox_row(app(), id).value().send_after, f->clock->now() + 40);
  dovecot->start();
  f->clock->advance(39);
  run_outbox(app());
  EXPECT_TRUE(dovecot->uids("alice", "Sent").empty());  // its next try is not due yet
  f->clock->advance(1);
  run_outbox(app());
  ASSERT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
  EXPECT_NE(dovecot->fetch("alice", "hdr", "Sent").find("Subject: Till Skickat"), std::string::npos);
  EXPECT_FALSE(probe::outbox_row(app(), id));
  EXPECT_TRUE(app().online.load());

  f->clock->advance(60);
  run_outbox(app());
  EXPECT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
  EXPECT_EQ(smtp->deliveries().size(), 1u);
}

// A server that accepts the message and then keeps silent at QUIT: the message counts as sent
// from its acceptance on, so the flush of an exit or update meanwhile does not send it again;
// the copy is filed once, by the account's thread of server steps, while the send waits.
TEST_F(SendingTest, SilentQuitDoesNotMakeTheFlushSendAgain) {
  test::ScriptedServerOptions options;
  options.cert = test::test_ca().server;
  test::ScriptedServer server(alice_to_bob_up_to_data() + "S: 250 2.0.0 queued\nC: QUIT\nHOLD\nS: 221 bye\n", options);
  send_via(server.port());
  int64_t id = queue(message("Tyst server"));
  f->clock->advance(5);
  std::thread worker([&] { run_outbox(app()); });
  ASSERT_TRUE(server.wait_held());
  auto row = probe::outbox_row(app(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "sent");

  std::thread flush([&] { flush_queues_thread(f->state); });  // what the exit does meanwhile
  EXPECT_TRUE(eventually([&] { return !probe::outbox_row(app(), id); }));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(dovecot->uids("alice", "Sent").size(), 1u);

  server.release();
  worker.join();
  flush.join();
  EXPECT_TRUE(server.completed());
  EXPECT_EQ(server.messages().size(), 1u);
  EXPECT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
}

// A large message on a slow line: the session's fixed bound (here 20 s) covers only the talk
// before the message, so an upload of about 50 s goes through, once, and the row goes once its
// copy is in Sent.
TEST_F(SendingTest, LargeMessageOnASlowLineIsDeliveredOnce) {
  test::PausingRelay relay(587);
  send_via(relay.port());
  SmtpBounds bounds = SMTP_SEND_BOUNDS;
  bounds.deadline = std::chrono::seconds(20);
  outbox_memory(app()).smtp_bounds = bounds;
  const auto file = f->dir.path() / "bilaga.bin";
  {
    std::string bytes(size_t{2300} << 10, '\0');
    std::mt19937 random(32);
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  Compose big = message("Stor bilaga");
  big.attachments = {file.string()};
  int64_t id = queue(big);
  const size_t size = row_raw(id)->size();
  ASSERT_GT(size, size_t{3} << 20);
  f->clock->advance(5);
  relay.limit_upload_rate(64 << 10);
  const auto started = std::chrono::steady_clock::now();
  run_outbox(app());
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  ASSERT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_EQ(smtp->deliveries()[0].data.size(), size);
  EXPECT_FALSE(row_state(id));
  EXPECT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
  EXPECT_EQ(f->events->count("send-failed"), 0u);
}

// The whole message taken by the server, then no proper reply to its end: silence, a closed
// connection, a line that is no reply. The server may have it, so the row is in doubt: no
// failure of the network, never sent again by itself (neither later nor by the flush of an
// exit), and it stays until the user decides: send it again anyway, or take it off the list as
// delivered, which files its copy in Sent.
TEST_F(SendingTest, MessageWhoseEndGotNoProperReplyIsInDoubtUntilTheUserDecides) {
  SmtpBounds bounds = SMTP_SEND_BOUNDS;
  bounds.final_reply = std::chrono::seconds(1);
  outbox_memory(app()).smtp_bounds = bounds;
  struct Case {
    const char* what;
    const char* after_data;
    bool send_again;  // the user's choice
  };
  const Case cases[] = {
      {"silence", "HOLD\n", true},
      {"closed", "DROP\n", false},
      {"a line that is no reply", "S: OK THANKS\n", true},
      // The server stored the mail, then it (or a firewall) reset the connection.
      {"reset after storing", "RESET\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedServerOptions options;
    options.cert = test::test_ca().server;
    test::ScriptedServer server(alice_to_bob_up_to_data() + c.after_data, options);
    Account real = app().accounts[0];
    send_via(server.port());
    const size_t delivered_before = smtp->deliveries().size();
    const size_t copies_before = dovecot->uids("alice", "Sent").size();
    int64_t id = queue_due_to("bob@example.test");
    run_outbox(app());
    server.release();
    ASSERT_TRUE(server.completed());
    auto state = row_state(id);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)[0], "unsure");
    EXPECT_EQ((*state)[1].rfind("Det är oklart om mejlet kom fram", 0), 0u) << (*state)[1];
    EXPECT_EQ((*state)[2], NEVER_TEXT);
    EXPECT_EQ(f->events->count("send-failed"), 0u);
    EXPECT_EQ(f->events->count("net"), 0u);
    EXPECT_TRUE(app().online.load());
    // The page lists it; a cancel would give back a mail that may have gone: refused.
    auto listed = outbox_list(app());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].status, "unsure");
    EXPECT_FALSE(cancel_send(app(), id).value());

    {
      std::unique_lock lock(app().accounts_mutex);
      app().accounts[0] = real;
    }
    f->clock->advance(7 * 24 * 3600);
    flush_queues_thread(f->state);
    run_outbox(app());
    EXPECT_EQ(smtp->deliveries().size(), delivered_before) << "sent again by itself";
    EXPECT_EQ((*row_state(id))[0], "unsure");

    if (c.send_again) {
      ASSERT_TRUE(retry_send(app(), id).ok());
      run_outbox(app());
      EXPECT_EQ(smtp->deliveries().size(), delivered_before + 1);
    } else {
      f->events->clear();
      ASSERT_TRUE(mark_sent(app(), id).ok());
      EXPECT_EQ(f->events->payloads("outbox"), std::vector<std::string>{"null"});
      EXPECT_TRUE(outbox_list(app()).value().empty());
      run_outbox(app());
      EXPECT_EQ(smtp->deliveries().size(), delivered_before);
      EXPECT_EQ(probe::contacts(app()).size(), 1u);
    }
    EXPECT_FALSE(row_state(id));
    EXPECT_EQ(dovecot->uids("alice", "Sent").size(), copies_before + 1);
    // Settled rows are left alone by both commands.
    ASSERT_TRUE(mark_sent(app(), id).ok());
    EXPECT_EQ(smtp->deliveries().size(), delivered_before + (c.send_again ? 1 : 0));
  }
}

// The server stops taking the message in the middle: the bytes it has not acknowledged mean it
// never saw the end, so this is a network failure, tried again in 20 s, not a mail in doubt.
TEST_F(SendingTest, DataThatStopsWithBytesUnacknowledgedIsRetriedInTwentySeconds) {
  test::PausingRelay relay(587);
  send_via(relay.port());
  SmtpBounds bounds = SMTP_SEND_BOUNDS;
  bounds.data_stall = std::chrono::seconds(2);
  bounds.data_floor_per_second = 16 << 10;
  outbox_memory(app()).smtp_bounds = bounds;
  const int64_t id = queue_with_random_file(*f, message("Mitt i"), size_t{600} << 10);
  relay.hold_upload_after(size_t{100} << 10);
  run_outbox(app());
  EXPECT_EQ(*row_state(id), (std::vector<std::string>{"waiting", NO_CONNECTION_MESSAGE,
                                                      std::to_string(f->clock->now() + 20)}));
  ASSERT_EQ(f->events->count("send-failed"), 1u);
  EXPECT_NE(f->events->payloads("send-failed")[0].find(R"("kind":"offline")"), std::string::npos);
  f->clock->advance(20);
  EXPECT_TRUE(smtp->deliveries().empty());
  relay.reset();
  run_outbox(app());
  EXPECT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_FALSE(row_state(id));
}

// A line that trickles below the floor, however it keeps the data moving, is too slow for this
// mail: each try says so with the mail's size and is tried again in 20 s, uploading the whole
// mail again; the third in a row ends the tries, and the row waits for the user ("Försök
// igen", "Ändra"). Before, every try was "offline" ("Det går inte att nå e-postservern just
// nu"), tried again for ever.
TEST_F(SendingTest, ALinkSlowerThanTheFloorIsToldWithTheSizeAndLeftToTheUserAfterThreeTries) {
  // A small buffer: the relay takes the bytes as a slow line does, a little at a time.
  test::PausingRelay relay(587, 4096);
  send_via(relay.port());
  SmtpBounds bounds = SMTP_SEND_BOUNDS;
  // The floor is judged over stretches as long as the stall bound: long enough that a relay
  // kept waiting by a busy machine (under the sanitizers too) never stands still for all of
  // one, which would be a stall ("offline"), not a slow line.
  bounds.data_stall = std::chrono::seconds(6);
  bounds.data_floor_per_second = 16 << 10;
  outbox_memory(app()).smtp_bounds = bounds;
  const int64_t id = queue_with_random_file(*f, message("Långsamt"), size_t{300} << 10);
  // The mail's size in MB as the texts give it: up to the next hundredth, a decimal comma.
  const size_t size = row_raw(id)->size();
  const uint64_t hundredths = (uint64_t{size} * 100 + (uint64_t{1} << 20) - 1) >> 20;
  const std::string mb = std::to_string(hundredths / 100) + "," +
                         (hundredths % 100 < 10 ? "0" : "") + std::to_string(hundredths % 100);
  const std::string retry = fill_text(TOO_SLOW_RETRY_MESSAGE, {mb});
  const std::string given_up = fill_text(TOO_SLOW_MESSAGE, {mb});
  EXPECT_NE(retry.find("(" + mb + " MB)"), std::string::npos) << retry;
  relay.limit_upload_rate(4 << 10);  // a quarter of the floor, never quite still
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    f->events->clear();
    const int connections = relay.connections();
    run_outbox(app());
    EXPECT_EQ(relay.connections(), connections + 1);
    const bool last = attempt == 3;
    EXPECT_EQ(*row_state(id),
              (std::vector<std::string>{last ? "error" : "waiting", last ? given_up : retry,
                                        last ? NEVER_TEXT : std::to_string(f->clock->now() + 20)}));
    EXPECT_EQ(f->events->payloads("send-failed"),
              std::vector<std::string>{R"({"id":)" + std::to_string(id) +
                                       R"(,"kind":"other","message":")" + (last ? given_up : retry) +
                                       R"("})"});
    f->clock->advance(20);
  }
  // Nothing more by itself, however long it waits.
  const int connections = relay.connections();
  f->clock->advance(24 * 3600);
  run_outbox(app());
  EXPECT_EQ(relay.connections(), connections);
  EXPECT_TRUE(smtp->deliveries().empty());
  // The user tries again on a line that works: it goes, once.
  relay.reset();
  ASSERT_TRUE(retry_send(app(), id).ok());
  run_outbox(app());
  EXPECT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_FALSE(row_state(id));
}

// A line that is now too slow, now stalled: the stalls between the slow tries do not start
// their count again, so the third slow try ends the tries as before, the mail uploaded five
// times in all rather than for ever. Before, every other failure set the count back to zero.
TEST_F(SendingTest, SlowTriesAreCountedWhateverFailsBetweenThem) {
  test::PausingRelay relay(587, 4096);
  send_via(relay.port());
  SmtpBounds bounds = SMTP_SEND_BOUNDS;
  bounds.data_stall = std::chrono::seconds(6);  // as in the test above
  bounds.data_floor_per_second = 16 << 10;
  outbox_memory(app()).smtp_bounds = bounds;
  const int64_t id = queue_with_random_file(*f, message("Ojämnt"), size_t{300} << 10);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    const bool slow = attempt % 2 == 1;
    relay.reset();
    if (slow) {
      relay.limit_upload_rate(4 << 10);
    } else {
      // The data stops in its middle, after more than the floor asks of its first stretch.
      relay.hold_upload_after(size_t{200} << 10);
    }
    run_outbox(app());
    const auto state = row_state(id).value();
    EXPECT_EQ(state[0], attempt == 5 ? "error" : "waiting");
    EXPECT_EQ(state[1].find("långsam") != std::string::npos, slow) << state[1];
    f->clock->advance(20);
  }
  const int connections = relay.connections();
  f->clock->advance(24 * 3600);
  run_outbox(app());
  EXPECT_EQ(relay.connections(), connections);
  EXPECT_TRUE(smtp->deliveries().empty());
}

// A send given up in the middle of its data is given up for good: what the system still holds
// of it is thrown away (the connection is aborted), so the server never gets the message's end
// however late it reads on, and the mail, waiting, goes once when it is tried again. Two ways a
// real line leaves the end waiting in the sender's system when the client gives up: a server
// that reads too slowly (below the floor; ~176 KB), and a link that stops in the middle of a
// 30 KB message and comes back after the give-up (the relay takes almost nothing ahead, as a
// dead link takes nothing). The relay passes on whatever still comes, as late as it comes.
// Before, a plain close let the system send the rest, the end included: the server stored the
// mail while the row waited, and the next try delivered it again.
TEST_F(SendingTest, AGivenUpSendNeverDeliversItsEndLaterAndGoesOnce) {
  SmtpBounds bounds = SMTP_SEND_BOUNDS;
  bounds.data_stall = std::chrono::seconds(2);
  bounds.data_floor_per_second = 32 << 10;
  outbox_memory(app()).smtp_bounds = bounds;
  struct Case {
    const char* what;
    size_t size;
    int receive_buffer;  // the relay's
    bool link_stops;     // else the server reads slowly
  };
  const Case cases[] = {
      {"a server reading at 8 KB/s", size_t{176} << 10, 64 << 10, false},
      {"a link that stops in the middle and comes back", size_t{30} << 10, 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::PausingRelay relay(587, c.receive_buffer);
    send_via(relay.port());
    const size_t delivered_before = smtp->deliveries().size();
    Compose mail = message(c.what);
    while (mail.body.size() < c.size) mail.body += "En rad i ett mejl som skickas och ges upp mitt i.\n";
    const int64_t id = queue(mail);
    f->clock->advance(5);
    if (c.link_stops) {
      // The greeting, TLS and the login take a few KB; the link stops 15 KB into the message.
      relay.hold_upload_after(size_t{20} << 10);
    } else {
      relay.limit_upload_rate(8 << 10);
    }
    run_outbox(app());
    ASSERT_EQ((*row_state(id))[0], "waiting");
    if (c.link_stops) relay.lift_upload_hold();
    // Everything the client's system still sends reaches the server before this.
    ASSERT_TRUE(relay.wait_all_closed());
    EXPECT_EQ(smtp->deliveries().size(), delivered_before) << "the end reached the server";

    relay.reset();
    f->clock->advance(20);
    run_outbox(app());
    EXPECT_FALSE(row_state(id));
    EXPECT_EQ(smtp->deliveries().size(), delivered_before + 1);
  }
}

// Alice's server takes her message whole and then never answers; Bob's mail, queued while she
// waits, goes at once: each account's mail is sent by a thread of its own.
TEST_F(SendingTest, OneAccountsSilentServerHoldsNoOtherAccountsMail) {
  const std::string BOB = "bob@example.test";
  f->add_account(test::imap_account(BOB, "localhost", test::Dovecot::kImapsPort, "bob"), "bobpw");
  test::ScriptedServerOptions options;
  options.cert = test::test_ca().server;
  test::ScriptedServer silent(alice_to_bob_up_to_data() + "HOLD\n", options);
  send_via(silent.port());
  const int64_t alices = queue(message("Från Alice"));
  f->clock->advance(5);
  dispatch_outbox(app());  // what the worker does every 700 ms
  ASSERT_TRUE(silent.wait_held());

  Compose from_bob = message("Från Bob");
  from_bob.account = BOB;
  from_bob.to = "Alice <alice@example.test>";
  const int64_t bobs = queue(from_bob);
  f->clock->advance(5);
  dispatch_outbox(app());
  ASSERT_TRUE(eventually([&] { return smtp->deliveries().size() == 1; }, std::chrono::seconds(30)))
      << "Bob's mail waited for Alice's server";
  EXPECT_EQ(smtp->deliveries()[0].mail_from, BOB);
  EXPECT_EQ(probe::outbox_row(app(), alices).value().status, "delivering");

  silent.release();
  EXPECT_TRUE(eventually([&] {
    auto row = probe::outbox_row(app(), alices);
    return row && row->status == "unsure";
  }));
  run_outbox(app());  // Bob's copy in Sent
  EXPECT_FALSE(probe::outbox_row(app(), bobs));
  EXPECT_EQ(dovecot->uids("bob", "Sent").size(), 1u);
}

// The server accepted the message, but its 'sent' mark cannot be written (a full disk): the row
// stays 'delivering', which no pass sends again, and later passes write the mark; the flush of
// an exit writes it at once, without waiting for its next try, so the copy goes to Sent and the
// row goes. A process that ends before the mark is written leaves the row in doubt, never sent
// again by itself.
TEST_F(SendingTest, AcceptanceThatCannotBeWrittenIsNeverSentAgain) {
  probe::refuse_outbox_sent_mark(app());
  int64_t id = queue_due_to("bob@example.test");
  run_outbox(app());
  ASSERT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_EQ((*row_state(id))[0], "delivering");
  EXPECT_EQ(f->events->payloads("sent"), std::vector<std::string>{std::to_string(id)});
  EXPECT_EQ(f->events->count("send-failed"), 0u);
  f->clock->advance(60);
  run_outbox(app());
  EXPECT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_TRUE(dovecot->uids("alice", "Sent").empty());

  // The exit's flush, the disk free again, the next try of the mark minutes away.
  probe::lift_disk_full(app());
  flush_queues_thread(f->state);
  EXPECT_FALSE(row_state(id));
  EXPECT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
  EXPECT_EQ(probe::contacts(app()).size(), 1u);
  EXPECT_EQ(smtp->deliveries().size(), 1u);

  // The same once more, and the process ends before the mark is written.
  probe::refuse_outbox_sent_mark(app());
  int64_t second = queue_due_to("bob@example.test");
  run_outbox(app());
  ASSERT_EQ(smtp->deliveries().size(), 2u);
  ASSERT_EQ((*row_state(second))[0], "delivering");
  probe::lift_disk_full(app());
  {
    std::lock_guard lock(app().db_mutex);
    ASSERT_TRUE(prepare_database(app().db).ok());  // what the next start does
  }
  EXPECT_EQ((*row_state(second))[0], "unsure");
}

// The disk fills up while the server reads the message (its reply to the end is held on the
// way back): the server's yes is written all the same, into the room held for it since before
// the end went out, so the row is 'sent' on the disk at once. A start after the process ended
// finds it delivered, never in doubt, and its copy goes to Sent once there is room again.
// Before, the row stayed 'delivering' on the disk (the delivery known only in memory), and a
// start found it in doubt, offering to send it again.
TEST_F(SendingTest, AcceptanceOnADiskThatFilledMeanwhileIsWrittenAtOnce) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  constexpr uint64_t MB = 1 << 20;
  test::SmallDisk disk(16 * MB);
  {
    auto db = Database::open((disk / "ormel.db").string());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(prepare_database(*db).ok());
    std::lock_guard lock(app().db_mutex);
    app().db = std::move(*db);
  }
  test::PausingRelay relay(587);
  send_via(relay.port());
  const int64_t id = queue_with_file(*f, message("Full disk"));
  // The server's words stop once the client has sent more than everything but the message:
  // its reply to the end is held.
  relay.hold_download_after_upload(size_t{1} << 20);
  std::thread sends([&] { run_outbox_sends(app()); });
  ASSERT_TRUE(eventually([&] { return smtp->deliveries().size() == 1; }));
  ASSERT_EQ(probe::outbox_row(app(), id).value().status, "delivering");
  disk.leave_free(0);
  relay.lift_download_hold();
  sends.join();
  EXPECT_EQ(probe::outbox_row(app(), id).value().status, "sent");

  // The process ends (what it kept in memory goes with it); the next start has room.
  {
    OutboxMemory& memory = outbox_memory(app());
    std::lock_guard lock(memory.mutex);
    memory.unwritten.clear();
    memory.fresh.clear();
  }
  disk.leave_free(4 * MB);
  {
    std::lock_guard lock(app().db_mutex);
    ASSERT_TRUE(prepare_database(app().db).ok());
  }
  EXPECT_EQ(probe::outbox_row(app(), id).value().status, "sent");
  run_outbox(app());
  EXPECT_FALSE(probe::outbox_row(app(), id));
  EXPECT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
  EXPECT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(disk / "ormel.db-reserve"));
}

// A claim or a mark the store cannot write (a full disk) is never silent: the row is listed as
// failed with the storage text, the page hears of it once, nothing goes out (a mark that fails
// stops the send before the message's end), and the row is tried again, the wait doubling,
// until the disk takes the write; then it is delivered once.
TEST_F(SendingTest, ClaimOrMarkThatCannotBeWrittenIsShownAndTriedAgain) {
  const std::string storage_text = "Internt fel i den lokala lagringen (disk full).";
  for (const char* refused : {"sending", "delivering"}) {
    SCOPED_TRACE(refused);
    const size_t delivered_before = smtp->deliveries().size();
    probe::refuse_outbox_status(app(), refused);
    const int64_t id = queue_due_to("bob@example.test");
    run_outbox(app());
    EXPECT_EQ(smtp->deliveries().size(), delivered_before);
    auto listed = outbox_list(app()).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status, "error");
    EXPECT_EQ(listed[0].error, storage_text);
    EXPECT_EQ(f->events->payloads("send-failed"),
              std::vector<std::string>{R"({"id":)" + std::to_string(id) +
                                       R"(,"kind":"other","message":")" + storage_text + R"("})"});
    // Tried again after 20 s, then 40 s: still refused, and said once only.
    run_outbox(app());
    f->clock->advance(RECORD_RETRY_SECONDS);
    run_outbox(app());
    f->clock->advance(2 * RECORD_RETRY_SECONDS - 1);
    run_outbox(app());
    EXPECT_EQ(smtp->deliveries().size(), delivered_before);
    EXPECT_EQ(f->events->count("send-failed"), 1u);
    EXPECT_EQ(outbox_list(app()).value().at(0).status, "error");

    probe::lift_disk_full(app());
    run_outbox(app());
    EXPECT_EQ(smtp->deliveries().size(), delivered_before) << "before its next try";
    f->clock->advance(1);
    run_outbox(app());
    EXPECT_EQ(smtp->deliveries().size(), delivered_before + 1);
    EXPECT_FALSE(row_state(id));
    EXPECT_TRUE(outbox_list(app()).value().empty());
  }
}

// The account goes while its mail is uploaded, before the message's end: the send stops there
// and nothing is told, neither now nor at a later pass (the row is not there to be failed).
TEST_F(SendingTest, MailWhoseAccountWentBeforeItsEndStopsWithoutAWord) {
  probe::remove_outbox_row_at(app(), "delivering");
  const int64_t id = queue_due_to("bob@example.test");
  run_outbox(app());
  EXPECT_FALSE(row_state(id));
  f->clock->advance(2 * RECORD_RETRY_SECONDS);
  run_outbox(app());
  EXPECT_EQ(smtp->deliveries().size(), 0u);
  EXPECT_EQ(f->events->count("send-failed"), 0u);
  EXPECT_TRUE(outbox_list(app()).value().empty());
}

// The clock put back while an outcome waits to be written (the disk refused it): it is written
// at the next pass, not when the clock has caught up again.
TEST_F(SendingTest, OutcomeThatCannotBeWrittenIsWrittenAfterTheClockWasPutBack) {
  probe::refuse_outbox_sent_mark(app());
  const int64_t id = queue_due_to("bob@example.test");
  run_outbox(app());
  ASSERT_EQ(smtp->deliveries().size(), 1u);
  ASSERT_EQ((*row_state(id))[0], "delivering");
  probe::lift_disk_full(app());
  f->clock->advance(-1800);
  run_outbox(app());
  EXPECT_FALSE(row_state(id));
  EXPECT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
  EXPECT_EQ(smtp->deliveries().size(), 1u);
}

// Outcomes that wait to be written are taken by the one who writes them: the flush of an exit
// and the account's thread never both write one (a late second write could set a row that is
// being sent again back to 'waiting').
TEST_F(SendingTest, OutcomeThatWaitsToBeWrittenIsWrittenOnce) {
  smtp->stop();
  probe::refuse_outbox_status(app(), "waiting");
  const int64_t id = queue_due_to("bob@example.test");
  run_outbox(app());
  ASSERT_EQ((*row_state(id))[0], "sending");
  probe::lift_disk_full(app());
  f->events->clear();
  OutboxMemory& memory = outbox_memory(app());
  std::thread first;
  {
    // The first writer has taken the outcome and waits for the store; a second finds nothing
    // to write and is done without it.
    std::unique_lock store(app().db_mutex);
    first = std::thread([&] { write_unwritten_outcomes(app(), /*at_once=*/true); });
    const bool taken = eventually([&] {
      std::lock_guard lock(memory.mutex);
      return memory.unwritten.empty();
    }, std::chrono::seconds(10));
    EXPECT_TRUE(taken) << "the outcome is not taken out while it is written";
    if (taken) std::thread([&] { write_unwritten_outcomes(app(), /*at_once=*/true); }).join();
  }
  first.join();
  EXPECT_EQ((*row_state(id))[0], "waiting");
  EXPECT_EQ(f->events->count("outbox"), 1u);
}

// The server's answer to QUIT is slow: the row is 'sent' before it comes, and the account's
// thread of steps takes it meanwhile. Its APPEND goes in and the answer is lost; the next try
// looks in Sent first and does not file it again (the row was noted as fresh with the 'sent'
// mark, not after the QUIT, which would have kept that note past the first try).
TEST_F(SendingTest, CopyOfAMailWhoseQuitIsSlowIsFiledOnce) {
  test::PausingRelay imap_relay(test::Dovecot::kImapsPort);
  test::ScriptedServerOptions options;
  options.cert = test::test_ca().server;
  test::ScriptedServer server(alice_to_bob_up_to_data() + "S: 250 ok\nC: QUIT\nHOLD\nS: 221 bye\n",
                              options);
  imap_through(app(), imap_relay);
  send_via(server.port());
  SmtpBounds bounds = SMTP_SEND_BOUNDS;
  bounds.quit_timeout = std::chrono::seconds(60);
  outbox_memory(app()).smtp_bounds = bounds;
  const int64_t id = queue_with_file(*f, message("Långsamt farväl"));
  std::thread sends([&] { run_outbox_sends(app()); });
  ASSERT_TRUE(server.wait_held());
  ASSERT_EQ(probe::outbox_row(app(), id).value().status, "sent");

  lose_the_answer_of_an_append(app(), *dovecot, imap_relay);  // while the QUIT waits
  server.release();
  sends.join();
  ASSERT_EQ(probe::outbox_row(app(), id).value().status, "sent");
  ASSERT_TRUE(filed_in_the_end(*f, *dovecot, id));
  EXPECT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
}

// The copy's APPEND reached the server, and its answer was lost with the connection: the next
// try looks in Sent first and does not file it again. (The server is taken down and started
// again meanwhile; the test waits for the condition it needs, the row gone, pass by pass.)
TEST_F(SendingTest, CopyWhoseAnswerWasLostIsNotFiledAgain) {
  test::PausingRelay imap_relay(test::Dovecot::kImapsPort);
  imap_through(app(), imap_relay);
  const int64_t id = queue_with_file(*f, message("Svaret försvann"));
  run_outbox_sends(app());
  ASSERT_EQ(probe::outbox_row(app(), id).value().status, "sent");

  lose_the_answer_of_an_append(app(), *dovecot, imap_relay);
  ASSERT_EQ(probe::outbox_row(app(), id).value().status, "sent");
  ASSERT_TRUE(filed_in_the_end(*f, *dovecot, id));
  EXPECT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
  EXPECT_EQ(smtp->deliveries().size(), 1u);
}

// A copy that reached Sent just before the program ended, while the row still says it is to be
// filed, is not filed a second time.
TEST_F(SendingTest, CopyAlreadyInSentIsNotAppendedAgain) {
  int64_t first = queue(message("Redan där"));
  f->clock->advance(5);
  run_outbox(app());
  ASSERT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
  const std::string raw = smtp->deliveries().at(0).data;
  // The same message as the row a killed process leaves behind.
  probe::insert_outbox_row(app(), {.id = first + 1, .account = ALICE, .raw = raw,
                                   .env_from = ALICE, .env_to = "bob@example.test",
                                   .compose_json = serialize_compose(message("Redan där")),
                                   .subject = "Redan där", .send_after = 0, .status = "sent"});
  run_outbox(app());
  EXPECT_FALSE(probe::outbox_row(app(), first + 1));
  EXPECT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
  EXPECT_EQ(smtp->deliveries().size(), 1u);
}

// A delivered mail of an account that is not listed. Only a removal on record (its file saved,
// the disk without room to delete its rows) lets it leave the outbox; an account the list only
// fails to show (an accounts file that could not be read) or whose removal never got its file
// saved keeps the copy waiting, no try counted.
TEST_F(SendingTest, DeliveredMailOfAnUnlistedAccountLeavesOnlyForARemovalOnRecord) {
  struct Case {
    const char* what;
    bool noted, saved, leaves;
  };
  const Case cases[] = {
      {"removal on record", true, true, true},
      {"removal begun, its file not saved", true, false, false},
      {"nothing on record", false, false, false},
  };
  const std::string gone = "gone@example.test";
  const std::string raw = "From: gone@example.test\r\nSubject: Kvar\r\n\r\nHej\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    probe::clear_outbox(app());
    f->with_db([&](Database& db) {
      ASSERT_TRUE(forget_account_removal(db, gone).ok());
      if (c.noted) {
        ASSERT_TRUE(note_account_removal(db, gone).ok());
      }
      if (c.saved) {
        ASSERT_TRUE(confirm_account_removal(db, gone).ok());
      }
    });
    probe::insert_outbox_row(app(), {.id = 7, .account = gone, .raw = raw, .env_from = gone,
                                     .env_to = "bob@example.test",
                                     .compose_json = serialize_compose(message("Kvar")),
                                     .subject = "Kvar", .send_after = 0, .status = "sent"});
    f->events->clear();
    run_outbox(app());
    auto row = probe::outbox_row(app(), 7);
    if (c.leaves) {
      EXPECT_FALSE(row);
      EXPECT_EQ(f->events->count("outbox"), 1u);
    } else {
      ASSERT_TRUE(row);
      EXPECT_EQ(row->status, "sent");
      EXPECT_EQ(row->tries, 0);
      EXPECT_GT(row->send_after, app().now());
      EXPECT_EQ(row->raw, raw);
    }
    EXPECT_EQ(f->events->count("send-failed"), 0u);
    EXPECT_EQ(smtp->deliveries().size(), 0u);
  }
}

// "Try again later" from a working server: the row waits a minute each time without a word to
// the page and without the offline banner, saying that it is sent again by itself; the tenth
// answer makes it an error with the server's words, and a retry by the user starts the count
// again.
TEST_F(SendingTest, ServerThatSaysTryLaterEndsInErrorAfterTenAnswers) {
  test::SmtpServerOptions options;
  options.reject_rcpt_451 = {"later"};
  start_smtp(options);
  int64_t id = queue_due_to("later@example.test");
  const std::string waits = fill_text(SEND_DEFERRED_MESSAGE, {"”451 4.3.0 Try again later”"});
  const std::string text = "Mejlet kunde inte skickas. Servern svarade: ”451 4.3.0 Try again later”";
  for (int answer = 1; answer < 10; ++answer) {
    SCOPED_TRACE(answer);
    run_outbox(app());
    EXPECT_EQ(*row_state(id), (std::vector<std::string>{"waiting", waits, std::to_string(f->clock->now() + 60)}));
    f->clock->advance(59);
    run_outbox(app());  // not due yet
    f->clock->advance(1);
  }
  EXPECT_EQ(f->events->count("send-failed"), 0u);
  EXPECT_EQ(f->events->count("net"), 0u);
  EXPECT_TRUE(app().online.load());
  run_outbox(app());
  EXPECT_EQ(*row_state(id), (std::vector<std::string>{"error", text, NEVER_TEXT}));
  EXPECT_EQ(f->events->payloads("send-failed"),
            std::vector<std::string>{R"({"id":)" + std::to_string(id) + R"(,"kind":"other","message":")" + text + R"("})"});
  EXPECT_EQ(f->events->count("net"), 0u);

  ASSERT_TRUE(retry_send(app(), id).ok());
  run_outbox(app());
  EXPECT_EQ((*row_state(id))[0], "waiting");
  EXPECT_TRUE(smtp->deliveries().empty());
}

// Nine "try again later" answers, then a spell in which the server cannot be reached: the next
// answer is the first of a new row of them, not the tenth.
TEST_F(SendingTest, TryLaterAnswersCountOnlyInARow) {
  test::SmtpServerOptions options;
  options.reject_rcpt_451 = {"later"};
  start_smtp(options);
  int64_t id = queue_due_to("later@example.test");
  for (int answer = 1; answer < 10; ++answer) {
    run_outbox(app());
    f->clock->advance(60);
  }
  smtp->stop();
  run_outbox(app());
  ASSERT_EQ((*row_state(id))[1], NO_CONNECTION_MESSAGE);
  smtp->start();
  f->clock->advance(20);
  run_outbox(app());
  EXPECT_EQ((*row_state(id))[0], "waiting");
  EXPECT_NE((*row_state(id))[1].find("”451 "), std::string::npos);
}

// The SMTP server alone cannot be reached: the mail waits, and the online state (the IMAP
// side's) is left alone, so the page shows no offline banner for it.
TEST_F(SendingTest, UnreachableServerWaitsAndSendsWhenItIsBack) {
  smtp->stop();
  int64_t id = queue(message());
  f->clock->advance(5);
  f->events->clear();
  run_outbox(app());
  const int64_t failed_at = f->clock->now();
  EXPECT_EQ(*row_state(id), (std::vector<std::string>{"waiting", NO_CONNECTION_MESSAGE,
                                                      std::to_string(failed_at + 20)}));
  EXPECT_EQ(f->events->payloads("send-failed"),
            std::vector<std::string>{R"({"id":)" + std::to_string(id) +
                                     R"(,"kind":"offline","message":")" + NO_CONNECTION_MESSAGE +
                                     R"("})"});
  EXPECT_EQ(f->events->count("net"), 0u);
  EXPECT_TRUE(app().online.load());

  smtp->start();
  f->clock->advance(19);
  run_outbox(app());
  EXPECT_TRUE(smtp->deliveries().empty());
  f->clock->advance(1);
  run_outbox(app());
  ASSERT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_FALSE(row_state(id));
  EXPECT_TRUE(app().online.load());
}

TEST_F(SendingTest, RefusedPasswordWaitsUntilTheNewOneWorks) {
  test::SmtpServerOptions options;
  options.users = {{"alice", "nytt-lösen"}};
  start_smtp(options);
  int64_t id = queue(message());
  f->clock->advance(5);
  f->events->clear();
  run_outbox(app());
  EXPECT_EQ(*row_state(id), (std::vector<std::string>{"password", SMTP_LOGIN_MESSAGE, NEVER_TEXT}));
  EXPECT_EQ(f->events->payloads("auth-changed"), std::vector<std::string>{R"(["alice@example.test"])"});
  ASSERT_EQ(f->events->count("send-failed"), 1u);
  EXPECT_NE(f->events->payloads("send-failed")[0].find(R"("kind":"auth")"), std::string::npos);

  // Passes meanwhile leave it alone.
  f->clock->advance(60);
  run_outbox(app());
  EXPECT_EQ(smtp->auth_attempts().size(), 1u);

  dovecot->add_user("alice", "nytt-lösen");
  dovecot->doveadm_ok({"reload"});
  f->events->clear();
  ASSERT_TRUE(change_password(app(), ALICE, "nytt-lösen").ok());
  EXPECT_EQ(*row_state(id), (std::vector<std::string>{"queued", "", "0"}));
  EXPECT_EQ(f->events->count("outbox"), 1u);
  run_outbox(app());
  EXPECT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_FALSE(row_state(id));
}

// The program ends while a mail waits for a new password, and starts again: the refusal it knew
// of is gone with it, and the mail still goes once the password is changed, as the page says.
TEST_F(SendingTest, PasswordWaitLeftByTheLastProcessGoesWhenThePasswordIsChanged) {
  test::SmtpServerOptions options;
  options.users = {{"alice", "nytt-lösen"}};
  start_smtp(options);
  int64_t id = queue(message());
  f->clock->advance(5);
  run_outbox(app());
  ASSERT_EQ(row_state(id)->at(0), "password");

  // A start: a new process, its memory empty.
  {
    std::lock_guard lock(app().refused_logins_mutex);
    app().refused_logins.clear();
  }
  remember_password_waits(app());
  EXPECT_EQ(auth_problem_accounts(app()), std::vector<std::string>{ALICE});
  EXPECT_FALSE(has_recent_auth_problem(app(), ALICE));

  dovecot->add_user("alice", "nytt-lösen");
  dovecot->doveadm_ok({"reload"});
  ASSERT_TRUE(change_password(app(), ALICE, "nytt-lösen").ok());
  EXPECT_EQ(*row_state(id), (std::vector<std::string>{"queued", "", "0"}));
  run_outbox(app());
  EXPECT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_FALSE(row_state(id));
}

TEST_F(SendingTest, RecentlyRefusedLoginIsNotTried) {
  set_auth_problem(app(), ALICE);
  int64_t id = queue(message());
  f->clock->advance(5);
  f->events->clear();
  run_outbox(app());
  EXPECT_EQ(*row_state(id), (std::vector<std::string>{"password", RECENT_REFUSAL_MESSAGE, NEVER_TEXT}));
  EXPECT_TRUE(smtp->auth_attempts().empty());
  EXPECT_EQ(f->events->count("send-failed"), 0u);
  EXPECT_EQ(f->events->payloads("outbox"), std::vector<std::string>{"null"});
}

TEST_F(SendingTest, RefusedRecipientIsAnErrorUntilRetried) {
  test::SmtpServerOptions refusing;
  refusing.reject_rcpt_550 = {"nobody"};
  start_smtp(refusing);
  int64_t id = queue_due_to("nobody@example.test");
  run_outbox(app());
  auto state = row_state(id);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)[0], "error");
  EXPECT_EQ((*state)[1].rfind("Mejlet kunde inte skickas. Servern svarade: ", 0), 0u) << (*state)[1];
  EXPECT_NE((*state)[1].find("550"), std::string::npos) << (*state)[1];
  EXPECT_EQ((*state)[2], NEVER_TEXT);
  ASSERT_EQ(f->events->count("send-failed"), 1u);
  EXPECT_NE(f->events->payloads("send-failed")[0].find(R"("kind":"other")"), std::string::npos);

  f->clock->advance(3600);
  run_outbox(app());
  EXPECT_EQ((*row_state(id))[0], "error");

  start_smtp();  // now it takes the address
  ASSERT_TRUE(retry_send(app(), id).ok());
  EXPECT_EQ(*row_state(id), (std::vector<std::string>{"queued", "", "0"}));
  run_outbox(app());
  ASSERT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_EQ(smtp->deliveries()[0].rcpt_to, std::vector<std::string>{"nobody@example.test"});
  EXPECT_FALSE(row_state(id));
}

TEST_F(SendingTest, FlushSendsWhatIsNotDueYet) {
  int64_t first = queue(message("Ett"));
  int64_t second = queue(message("Två"));
  flush_queues_thread(f->state);
  auto delivered = smtp->deliveries();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_NE(delivered[0].data.find("Subject: Ett"), std::string::npos);
  EXPECT_FALSE(row_state(first));
  EXPECT_FALSE(row_state(second));
}

// A cancel and a pass reaching for the same due row: exactly one of them gets it, never both
// and never neither.
TEST_F(SendingTest, CancelAndPassNeverBothWin) {
  constexpr int ROUNDS = 300;
  int cancelled = 0;
  // How long a pass that sends takes here (the longest of three, up to 20 ms): the cancels are
  // spread over it and a little past, so that some come before the claim and some after it,
  // however fast or loaded the machine is.
  std::chrono::steady_clock::duration longest_pass{};
  for (int i = 0; i < 3; ++i) {
    queue(message("Mått " + std::to_string(i)));
    f->clock->advance(5);
    const auto began = std::chrono::steady_clock::now();
    run_outbox(app());
    longest_pass = std::max(longest_pass, std::chrono::steady_clock::now() - began);
  }
  longest_pass = std::min<std::chrono::steady_clock::duration>(longest_pass,
                                                               std::chrono::milliseconds(20));
  for (int round = 0; round < ROUNDS; ++round) {
    int64_t id = queue(message("Runda " + std::to_string(round)));
    f->clock->advance(5);
    const size_t before = smtp->deliveries().size();
    std::barrier start(2);
    std::optional<Compose> taken;
    const auto delay = longest_pass * (round % 40) / 26;
    std::thread canceller([&] {
      start.arrive_and_wait();
      // Rounds reach for the row at spread moments, before, during and after the claim.
      auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until) {
      }
      auto r = cancel_send(app(), id);
      ASSERT_TRUE(r.ok());
      taken = *r;
    });
    start.arrive_and_wait();
    run_outbox(app());
    canceller.join();
    const size_t delivered = smtp->deliveries().size() - before;
    ASSERT_EQ(delivered + (taken ? 1 : 0), 1u) << "round " << round;
    if (taken) {
      ++cancelled;
      EXPECT_EQ(taken->subject, "Runda " + std::to_string(round));
    }
    ASSERT_FALSE(row_state(id)) << "round " << round;
  }
  // Both sides won some rounds, so the race was real.
  RecordProperty("cancelled", cancelled);
  EXPECT_GT(cancelled, 0);
  EXPECT_LT(cancelled, ROUNDS);
}

}  // namespace
}  // namespace ormel
