// The steps after a delivery (copy in Sent, draft removal) when the IMAP server cannot take
// them: a server that never answers holds up neither new mail nor queued moves, an account
// that cannot be reached puts all its sent messages off together and backs off, a reconnect
// that fails keeps the copy to do, and a refused copy waits, is made again or ends with a word
// to the user. Against a real Dovecot and a real SMTP server (aiosmtpd), with a fake clock;
// scripted servers only for a server that never answers or a certificate that does not fit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "accounts/passwords.h"
#include "outbox/flush.h"
#include "outbox/outbox.h"
#include "outbox/outbox_worker.h"
#include "outbox/texts.h"
#include "sending_fixture.h"
#include "state/app_state.h"
#include "store/probe/probe.h"
#include "support/scripted_server.h"
#include "support/state_fixture.h"
#include "support/test_ca.h"
#include "support/test_message.h"
#include "sync/logins.h"
#include "sync/pending_ops.h"
#include "sync/session_cache.h"
#include "sync/pending_ops_worker.h"
#include "setup/account_changes.h"
#include "sync/sync.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

using namespace std::chrono_literals;
using test::ALICE;
using test::SendingTest;
using test::eventually;

class ServerSteps : public SendingTest {
 protected:
  // Points the account's IMAP side at another server (the sessions already open stay).
  void imap_at(const std::string& host, uint16_t port) {
    std::unique_lock lock(app().accounts_mutex);
    app().accounts[0].imap_host = host;
    app().accounts[0].imap_port = port;
  }

  // A Dovecot in place of the fixture's whose users may store only `storage`; not started.
  void with_quota(const std::string& storage) {
    dovecot.reset();
    test::DovecotOptions quota;
    quota.extra_config = "mail_plugins = $mail_plugins quota\n"
                         "plugin {\n  quota = maildir:User quota\n  quota_rule = *:storage=" +
                         storage + "\n}\n";
    dovecot = std::make_unique<test::Dovecot>(quota);
  }

  // A 'sent' row as a delivery leaves it, its steps due now; its id.
  int64_t sent_row(const std::string& subject, size_t body_size = 0) {
    test::TestMessage m;
    m.from = "Alice <alice@example.test>";
    m.to = "Bob <bob@example.test>";
    m.subject = subject;
    m.message_id = "<" + std::to_string(++made_) + "-steg@example.test>";
    if (body_size) m.body = std::string(body_size, 'x');
    return probe::insert_outbox_row(app(), {.account = ALICE, .raw = m.text(), .env_from = ALICE,
                                            .env_to = "bob@example.test",
                                            .compose_json = serialize_compose(message(subject)),
                                            .subject = subject, .send_after = 0, .status = "sent"});
  }

  // The copies in Sent with this subject.
  int copies(const std::string& subject) {
    const std::string headers = dovecot->fetch("alice", "hdr", "Sent");
    int n = 0;
    for (size_t at = headers.find("Subject: " + subject + "\n"); at != std::string::npos;
         at = headers.find("Subject: " + subject + "\n", at + 1))
      ++n;
    return n;
  }

  // The next try of each listed row.
  std::vector<int64_t> next_tries(const std::vector<int64_t>& ids) {
    std::vector<int64_t> out;
    for (int64_t id : ids) {
      auto row = probe::outbox_row(app(), id);
      out.push_back(row ? row->send_after : -1);
    }
    return out;
  }

  int made_ = 0;
};

// A server that takes the connection and never says a word: the worker's thread of server
// steps waits on it for the first 'sent' row only, and meanwhile a new message is sent by the
// other thread and a queued move of the same account is carried out on its own lane.
TEST_F(ServerSteps, SilentServerHoldsUpNeitherNewMailNorQueuedMoves) {
  dovecot->save("alice", "INBOX", test::TestMessage{.subject = "Flytta mig"}.text());
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());  // the folders are known
  const std::vector<int64_t> waiting = {sent_row("Ett"), sent_row("Två"), sent_row("Tre")};

  // A second connection would be taken and closed at once, and counted.
  test::ScriptedServerOptions options;
  options.io_timeout_ms = 3000;
  test::ScriptedServer silent("HOLD\nACCEPT\nDROP\nACCEPT\nDROP\n", options);
  imap_at("127.0.0.1", silent.port());
  std::atomic<bool> steps_done{false};
  std::thread steps([&] {
    run_outbox_steps(app());
    steps_done = true;
  });
  ASSERT_TRUE(silent.wait_held());

  int64_t id = queue(message("Ny"));
  f->clock->advance(5);
  run_outbox_sends(app());
  EXPECT_EQ(smtp->deliveries().size(), 1u);
  EXPECT_EQ(probe::outbox_row(app(), id).value().status, "sent");
  EXPECT_FALSE(steps_done) << "the new message waited for the server steps";

  imap_at("localhost", test::Dovecot::kImapsPort);
  ASSERT_TRUE(trash_message(app(), ALICE, "inbox", 1).ok());
  f->clock->advance(10);
  run_pending_ops(app());
  EXPECT_TRUE(dovecot->uids("alice", "INBOX").empty());
  EXPECT_EQ(dovecot->uids("alice", "Trash").size(), 1u);
  EXPECT_FALSE(steps_done) << "the move waited for the server steps";

  silent.release();
  steps.join();
  // One try for the account; every sent message of it waits 20 s, the new one too.
  EXPECT_EQ(silent.connections(), 1);
  const int64_t next = f->clock->now() + 20;
  EXPECT_EQ(next_tries({waiting[0], waiting[1], waiting[2], id}),
            (std::vector<int64_t>{next, next, next, next}));
  EXPECT_EQ(f->events->count("sent-copy-failed"), 0u);

  // Once the server answers, each is filed once.
  f->clock->advance(20);
  run_outbox_steps(app());
  for (const char* subject : {"Ett", "Två", "Tre", "Ny"}) EXPECT_EQ(copies(subject), 1) << subject;
  EXPECT_TRUE(probe::outbox_rows(app()).empty());
}

// An account whose server cannot be reached waits longer each time, 15 minutes at the most, and
// its sent messages wait for it however long that takes: the calendar never ends a copy.
// Neither do days in which no try was made, nor a failed login: once the server can be reached
// and takes the login, each is filed.
TEST_F(ServerSteps, UnreachableServerBacksOffAndNeverEndsTheCopy) {
  dovecot->stop();
  const int64_t id = sent_row("Väntar");
  std::vector<int64_t> delays;
  for (int tries = 0; tries < 9; ++tries) {
    run_outbox_steps(app());
    const int64_t next = probe::outbox_row(app(), id).value().send_after;
    delays.push_back(next - f->clock->now());
    f->clock->set(next);
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{20, 40, 80, 160, 320, 640, 900, 900, 900}));
  // A message sent meanwhile, tried after the first, waits as long as it.
  f->clock->advance(-1);
  const int64_t meanwhile = sent_row("Under tiden");
  f->clock->advance(1);
  run_outbox_steps(app());
  EXPECT_EQ(next_tries({id, meanwhile}),
            (std::vector<int64_t>{f->clock->now() + 900, f->clock->now() + 900}));

  // The computer off for a weekend, then a start before the network is up; then a password
  // the server refuses for three days.
  f->clock->advance(3 * 24 * 3600);
  run_outbox_steps(app());
  dovecot->start();
  {
    std::lock_guard lock(app().passwords_mutex);
    app().passwords[ALICE] = "fel";
  }
  for (int day = 0; day < 3; ++day) {
    f->clock->advance(24 * 3600);
    run_outbox_steps(app());
  }
  EXPECT_EQ(f->events->count("sent-copy-failed"), 0u);
  EXPECT_TRUE(probe::outbox_row(app(), id));
  EXPECT_TRUE(probe::outbox_row(app(), meanwhile));

  ASSERT_TRUE(change_password(app(), ALICE, "alicepw").ok());
  f->clock->advance(STEPS_LONGEST_DELAY_SECONDS);
  run_outbox_steps(app());
  EXPECT_EQ(copies("Väntar"), 1);
  EXPECT_EQ(copies("Under tiden"), 1);
  EXPECT_TRUE(probe::outbox_rows(app()).empty());
  EXPECT_EQ(f->events->count("sent-copy-failed"), 0u);
}

// A copy the last process wrote whole to the server may land only after the next start (the
// system still sends what a killed process left): the copies a start finds are looked for a
// little later, and the one that landed meanwhile is not filed a second time.
TEST_F(ServerSteps, CopiesFoundAtStartWaitForAnAppendStillOnItsWay) {
  const int64_t id = sent_row("Vid start");
  hold_copies_after_start(app());
  run_outbox_steps(app());
  EXPECT_EQ(copies("Vid start"), 0);
  ASSERT_TRUE(probe::outbox_row(app(), id));
  EXPECT_EQ(probe::outbox_row(app(), id)->send_after,
            f->clock->now() + COPIES_AFTER_START_SECONDS);

  // A quit or an update's install within those seconds: the flush keeps the hold, and files
  // the copy of a mail this run sent.
  const int64_t later = sent_row("Efter start");
  wake_queues(app());
  EXPECT_EQ(copies("Vid start"), 0);
  EXPECT_EQ(copies("Efter start"), 1);
  EXPECT_FALSE(probe::outbox_row(app(), later));
  EXPECT_EQ(probe::outbox_row(app(), id).value().send_after,
            f->clock->now() + COPIES_AFTER_START_SECONDS);

  dovecot->save("alice", "Sent", probe::outbox_row(app(), id)->raw);
  f->clock->advance(COPIES_AFTER_START_SECONDS);
  run_outbox_steps(app());
  EXPECT_EQ(copies("Vid start"), 1);
  EXPECT_FALSE(probe::outbox_row(app(), id));
}

// The account's logins wait for room (the writes' share of the window is spent): each copy
// waits a minute and asks again for its own login, as no try, and none is put off behind the
// others; once the window has room again, every copy is filed within that minute, though the
// sync has no room left: it has spent its own share, and the copies have theirs.
TEST_F(ServerSteps, CopiesWaitAMinuteForALoginAndNeverBackOffTogether) {
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  forget_sessions(app(), ALICE);
  for (size_t i = 0; recent_logins(app(), ALICE) < MAX_WRITE_LOGINS; ++i) {
    note_login(app(), ALICE);
    f->clock->advance(10);
  }
  const std::vector<int64_t> ids = {sent_row("Ett"), sent_row("Två"), sent_row("Tre")};
  for (int minute = 0; minute < 2; ++minute) {
    SCOPED_TRACE(minute);
    run_outbox_steps(app());
    const int64_t next = f->clock->now() + COPY_LOGIN_WAIT_SECONDS;
    EXPECT_EQ(next_tries(ids), (std::vector<int64_t>{next, next, next}));
    for (int64_t id : ids) EXPECT_EQ(probe::outbox_row(app(), id).value().tries, 0);
    EXPECT_EQ(copies("Ett") + copies("Två") + copies("Tre"), 0);
    f->clock->advance(COPY_LOGIN_WAIT_SECONDS);
  }
  // The first login has left the window: room for a write, none for the sync.
  ASSERT_LT(recent_logins(app(), ALICE), MAX_WRITE_LOGINS);
  ASSERT_FALSE(may_log_in(app(), ALICE, LoginShare::Sync, LoginUse::Session));
  run_outbox_steps(app());
  for (const char* subject : {"Ett", "Två", "Tre"}) EXPECT_EQ(copies(subject), 1) << subject;
  EXPECT_TRUE(probe::outbox_rows(app()).empty());
  EXPECT_EQ(f->events->count("sent-copy-failed"), 0u);
}

// A "not now" refusal of one copy (here the quota, which a large message passes and a small one
// does not) puts off that row alone: the account's other copies go in meanwhile.
TEST_F(ServerSteps, CopyRefusedForNowHoldsBackNoOther) {
  with_quota("256K");
  dovecot->start();
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  const int64_t big = sent_row("Stor", 400 << 10);
  const int64_t small = sent_row("Liten");
  run_outbox_steps(app());
  EXPECT_EQ(copies("Stor"), 0);
  EXPECT_EQ(copies("Liten"), 1);
  EXPECT_FALSE(probe::outbox_row(app(), small));
  auto row = probe::outbox_row(app(), big);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->tries, 1);
  EXPECT_EQ(row->send_after, f->clock->now() + 20);
  // Later ones go in too while it waits.
  const int64_t later = sent_row("Senare");
  f->clock->advance(20);
  run_outbox_steps(app());
  EXPECT_EQ(copies("Senare"), 1);
  EXPECT_EQ(probe::outbox_row(app(), big).value().send_after, f->clock->now() + 40);
  EXPECT_FALSE(probe::outbox_row(app(), later));
  EXPECT_EQ(f->events->count("sent-copy-failed"), 0u);
}

// The cached session has died and the new connection fails for another reason than the
// network (here a certificate that does not fit): the server never refused the copy, so it is
// still made once the server can be reached.
TEST_F(ServerSteps, ReconnectThatFailsKeepsTheCopyToDo) {
  queue(message("Forst"));
  f->clock->advance(5);
  run_outbox(app());
  ASSERT_EQ(copies("Forst"), 1);  // the outbox's session is open
  ASSERT_TRUE(dovecot->kick("alice"));
  test::ScriptedServerOptions options;
  options.cert = test::wrong_name_server_cert();
  test::ScriptedServer wrong("TLS_REFUSED\n", options);
  imap_at("127.0.0.1", wrong.port());

  const int64_t id = sent_row("Kopian");
  run_outbox_steps(app());
  EXPECT_TRUE(wrong.completed());
  auto row = probe::outbox_row(app(), id);
  ASSERT_TRUE(row) << "the row went without its copy";
  EXPECT_EQ(row->send_after, f->clock->now() + 20);

  imap_at("localhost", test::Dovecot::kImapsPort);
  f->clock->advance(20);
  run_outbox_steps(app());
  EXPECT_EQ(copies("Kopian"), 1);
  EXPECT_FALSE(probe::outbox_row(app(), id));
  EXPECT_EQ(f->events->count("sent-copy-failed"), 0u);
}

// A full mailbox refuses the copy for now: the row waits, and the copy goes in once there is
// room. A Sent folder gone from the server is made again and gets the copy.
TEST_F(ServerSteps, CopyRefusedForNowWaitsAndAMissingSentFolderIsMadeAgain) {
  with_quota("64K");
  dovecot->seed_maildir("alice", "INBOX", 1, [](size_t) {
    return test::TestMessage{.subject = "Stor", .body = std::string(100000, 'x')}.text();
  });
  dovecot->start();
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());

  const int64_t id = sent_row("Full");
  run_outbox_steps(app());
  EXPECT_EQ(copies("Full"), 0);
  auto row = probe::outbox_row(app(), id);
  ASSERT_TRUE(row) << "the row went without its copy";
  EXPECT_EQ(row->send_after, f->clock->now() + 20);
  EXPECT_EQ(f->events->count("sent-copy-failed"), 0u);

  dovecot->expunge("alice", "INBOX", 1);
  f->clock->advance(20);
  run_outbox_steps(app());
  EXPECT_EQ(copies("Full"), 1);
  EXPECT_FALSE(probe::outbox_row(app(), id));

  // The Sent folder the program knows of is gone on the server (removed or renamed
  // elsewhere; Dovecot would make its own Sent again by itself).
  {
    std::lock_guard lock(app().folder_names_mutex);
    app().folder_names[ALICE]["sent"] = "Skickat";
  }
  const int64_t again = sent_row("Ny mapp");
  run_outbox_steps(app());
  EXPECT_EQ(dovecot->uids("alice", "Skickat").size(), 1u);
  EXPECT_FALSE(probe::outbox_row(app(), again));
  EXPECT_EQ(f->events->count("sent-copy-failed"), 0u);
}

// A copy the server refuses for good ends at once, and the user hears it once: the page's
// notice, and the row that says it until the user has read it. A name the server never takes,
// and one it asks to create but then will not.
TEST_F(ServerSteps, CopyRefusedForGoodEndsAndIsToldOnce) {
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  for (const std::string& name : {std::string("~Skickat"), std::string(300, 'S')}) {
    SCOPED_TRACE(name.substr(0, 10));
    {
      std::lock_guard lock(app().folder_names_mutex);
      app().folder_names[ALICE]["sent"] = name;
    }
    f->events->clear();
    const int64_t id = sent_row("Aldrig");
    run_outbox_steps(app());
    const std::string told = fill_text(SENT_COPY_FAILED_MESSAGE, {"Aldrig"});
    EXPECT_EQ(f->events->payloads("sent-copy-failed"),
              std::vector<std::string>{R"({"id":)" + std::to_string(id) + R"(,"message":")" + told + R"("})"});
    auto listed = outbox_list(app()).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ((std::vector<std::string>{listed[0].status, listed[0].error}),
              (std::vector<std::string>{"unfiled", told}));
    EXPECT_FALSE(probe::outbox_row(app(), id).value().raw.size());  // the message is gone
    f->clock->advance(3600);
    run_outbox_steps(app());
    flush_queues_thread(f->state);
    EXPECT_EQ(f->events->count("sent-copy-failed"), 1u);
    // Neither sent again nor given back; off the list once read.
    ASSERT_TRUE(retry_send(app(), id).ok());
    EXPECT_FALSE(cancel_send(app(), id).value());
    EXPECT_EQ(probe::outbox_row(app(), id).value().status, "unfiled");
    ASSERT_TRUE(mark_sent(app(), id).ok());
    EXPECT_FALSE(probe::outbox_row(app(), id));
  }
}

// How each refusal of the copy is taken, for the response codes Dovecot does not give here:
// those that say "not now" keep the row for a later try however often, one without a code
// keeps it for three tries, the others end it with a word; what is no refusal by the server
// keeps it too. The row's refusals without a code
// before are given as they would have been counted.
TEST(SentCopyRefusals, NotNowWaitsANoWithoutCodeThreeTimesOthersEnd) {
  ORMEL_REQUIRE_TEST_NETNS();
  test::TrustTestCa trust;
  struct Case {
    const char* reply;
    int64_t refused_before;
    bool kept;
  };
  const Case cases[] = {
      {"NO [UNAVAILABLE] Try later", 0, true}, {"NO [INUSE] Locked", 0, true},
      {"NO [LIMIT] Too many", 0, true},        {"NO [SERVERBUG] Oops", 0, true},
      // No refusal at all: the server completed the APPEND without taking the message, or
      // gave a reply the client cannot read.
      {"OK Done", 0, true},                    {"WHAT is this", 0, true},
      {"NO [OVERQUOTA] Full", 50, true},
      {"NO Mailbox is full", 0, true},         {"NO Mailbox is full", 1, true},
      {"NO Mailbox is full", 2, false},        {"NO [CANNOT] Not here", 0, false},
      {"BAD No such thing", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " after " + std::to_string(c.refused_before));
    test::ScriptedServer server(std::string("TLS\n"
                                            "S: * OK ready\n"
                                            "C~ A1 LOGIN .*\n"
                                            "S: A1 OK [CAPABILITY IMAP4rev1] in\n"
                                            "C~ A2 SELECT .*\n"
                                            "S: * 0 EXISTS\n"
                                            "S: A2 OK [READ-WRITE] done\n"
                                            "C~ A3 UID SEARCH .*\n"
                                            "S: * SEARCH\n"
                                            "S: A3 OK done\n"
                                            "C~ A4 APPEND .*\n"
                                            "S: A4 ") +
                                c.reply + "\n");
    test::AppStateFixture f;
    f.add_account(test::imap_account(ALICE, "127.0.0.1", server.port(), "alice"), "alicepw");
    {
      std::lock_guard lock(f.app().folder_names_mutex);
      f.app().folder_names[ALICE] = {{"inbox", "INBOX"}, {"sent", "Sent"}, {"drafts", "Drafts"}};
    }
    const int64_t id = probe::insert_outbox_row(
        f.app(), {.account = ALICE, .raw = test::TestMessage{.message_id = "<x@example.test>"}.text(),
                  .env_from = ALICE, .env_to = "bob@example.test", .compose_json = "",
                  .subject = "Kopia", .send_after = 0, .status = "sent",
                  .tries = c.refused_before, .deferrals = c.refused_before});
    run_outbox_steps(f.app());
    EXPECT_TRUE(server.completed());
    EXPECT_EQ(probe::outbox_row(f.app(), id).value().status, c.kept ? "sent" : "unfiled");
    EXPECT_EQ(f.events->count("sent-copy-failed"), c.kept ? 0u : 1u);
  }
}

}  // namespace
}  // namespace ormel
