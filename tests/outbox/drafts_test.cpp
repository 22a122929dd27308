// Drafts saved on a real Dovecot, and the APPEND itself against scripted servers for replies a
// real server does not give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "accounts/passwords.h"
#include "compose/texts.h"
#include "outbox/drafts.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "sending_fixture.h"
#include "state/app_state.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_message.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

using test::ALICE;
using test::SendingTest;

// A minimal Compose for ALICE with only a subject and a body; draft_uid and attachments keep their
// defaults.
Compose draft(const std::string& subject) {
  Compose c;
  c.account = ALICE;
  c.subject = subject;
  c.body = "Halvfärdigt.\n";
  return c;
}

// A fresh draft is filed as UID 1 with the Seen and Draft flags, appears locally in the drafts
// folder and raises one mail-changed event. Saved again with draft_uid 1, only the new UID 2 is
// left, both on the server and locally.
TEST_F(SendingTest, DraftIsAppendedAndReplacesTheOneItWasOpenedFrom) {
  ASSERT_TRUE(save_draft(app(), draft("Första")).ok());
  ASSERT_EQ(dovecot->uids("alice", "Drafts"), std::vector<uint32_t>{1});
  std::string flags = dovecot->fetch("alice", "flags", "Drafts");
  EXPECT_NE(flags.find("\\Seen"), std::string::npos) << flags;
  EXPECT_NE(flags.find("\\Draft"), std::string::npos) << flags;
  EXPECT_EQ(probe::count_messages_where(
                app(), [](const auto& m) { return m.folder == "drafts" && m.uid == 1; }),
            1);
  EXPECT_EQ(f->events->payloads("mail-changed"),
            std::vector<std::string>{R"({"account":"alice@example.test","folder":"drafts"})"});

  Compose again = draft("Andra");
  // Names the message this draft was opened from, so afterwards the old copy must be gone.
  again.draft_uid = 1;
  ASSERT_TRUE(save_draft(app(), again).ok());
  EXPECT_EQ(dovecot->uids("alice", "Drafts"), std::vector<uint32_t>{2});
  std::vector<std::vector<std::string>> drafts;
  for (const auto& m : probe::messages(app()))
    if (m.folder == "drafts") drafts.push_back({std::to_string(m.uid), m.subject});
  EXPECT_EQ(drafts, (std::vector<std::vector<std::string>>{{"2", "Andra"}}));
}

// The name holds a space and double quotes, which the IMAP command must quote.
TEST_F(SendingTest, DraftGoesToAMailboxWhoseNameNeedsQuoting) {
  const std::string name = "Utkast \"gamla\"";
  dovecot->create_mailbox("alice", name);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());  // discovers the folders
  {
    std::lock_guard lock(app().folder_names_mutex);
    // The drafts role is pointed at the new name by hand, under the mutex the app holds for folder
    // names.
    app().folder_names[ALICE]["drafts"] = name;
  }
  ASSERT_TRUE(save_draft(app(), draft("Citat")).ok());
  EXPECT_EQ(dovecot->uids("alice", name).size(), 1u);
  // Nothing went to the default Drafts mailbox.
  EXPECT_TRUE(dovecot->uids("alice", "Drafts").empty());
}

// kick ends the server side of the session. The second save must reconnect by itself and raise no
// event of kind net.
TEST_F(SendingTest, DraftReconnectsOnceWhenTheSessionDied) {
  ASSERT_TRUE(save_draft(app(), draft("Ett")).ok());
  ASSERT_TRUE(dovecot->kick("alice"));
  f->events->clear();
  ASSERT_TRUE(save_draft(app(), draft("Två")).ok());
  EXPECT_EQ(dovecot->uids("alice", "Drafts").size(), 2u);
  EXPECT_EQ(f->events->count("net"), 0u);
}

TEST_F(SendingTest, DraftWithoutDraftsFolderIsRefused) {
  {
    std::lock_guard lock(app().folder_names_mutex);
    // Only the inbox is known, so no folder holds the drafts role.
    app().folder_names[ALICE] = {{"inbox", "INBOX"}};
  }
  auto no_folder = save_draft(app(), draft("Ingenstans"));
  ASSERT_FALSE(no_folder.ok());
  // The refusal is an other-kind error with the fixed message, and nothing reaches the server.
  EXPECT_EQ(no_folder.error(), CommandError::other(NO_DRAFTS_FOLDER_MESSAGE));
  EXPECT_TRUE(dovecot->uids("alice", "Drafts").empty());
}

// A draft too large for the program to read back from the server (a 100 MB file is about
// 137 MB encoded) is refused before anything goes out, with the reason; the server keeps
// nothing, and the draft it was opened from stays.
TEST_F(SendingTest, DraftTooLargeToOpenAgainIsRefused) {
  ASSERT_TRUE(save_draft(app(), draft("Liten")).ok());
  test::TempDir dir;
  const auto film = dir / "film.bin";
  std::ofstream(film, std::ios::binary) << "början";
  // resize_file makes the file 100 MiB without writing those bytes; only the short text at its
  // start is real.
  std::filesystem::resize_file(film, size_t{100} << 20);
  Compose big = draft("Stor");
  big.attachments = {film.string()};
  // It replaces draft 1, so the refusal must leave that draft in place.
  big.draft_uid = 1;
  auto r = save_draft(app(), big);
  ASSERT_FALSE(r.ok());
  // The refusal is an input error whose text is filled with "92". Only the earlier draft, UID 1,
  // remains on the server.
  EXPECT_EQ(r.error(), CommandError::input(fill_text(DRAFT_TOO_LARGE_TO_KEEP_MESSAGE, {"92"})));
  EXPECT_EQ(dovecot->uids("alice", "Drafts"), std::vector<uint32_t>{1});
}

// A login refused 5 minutes ago with no open session: "auth" without a connection.
TEST(Drafts, RecentRefusalAnswersWithoutTraffic) {
  test::ScriptedServerOptions options;
  options.io_timeout_ms = 300;
  test::ScriptedServer server("S: * OK ready\n", options);
  test::AppStateFixture f;
  f.add_account(test::imap_account(ALICE, "127.0.0.1", server.port(), "alice"), "alicepw");
  // Records a refused login for ALICE. With the clock then moved on by 300, save_draft must answer
  // with the auth error at once.
  set_auth_problem(f.app(), ALICE);
  f.clock->advance(300);
  auto r = save_draft(f.app(), draft("Nej"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::auth(RECENT_REFUSAL_MESSAGE));
  // Gives the server up to 2000 to see anything, then checks that no connection was ever made.
  server.wait(2000);
  EXPECT_EQ(server.connections(), 0);
}

// Connects a plain stream to the scripted server, throwing when it cannot, so the tests below can
// build a session inline.
TlsStream connect_to(const test::ScriptedServer& server) {
  auto stream = TlsStream::connect("127.0.0.1", server.port());
  if (!stream.ok()) throw std::runtime_error("cannot reach the scripted server");
  return std::move(stream).value();
}

// The script puts untagged replies before and after the continuation. imap_append must wait
// through them, send the literal only after "+", and quote the name with its quotes escaped. The
// second APPEND's NO must come back as an other error carrying the server's text.
TEST(ImapAppend, WaitsThroughUntaggedDataAndQuotesTheName) {
  test::ScriptedServer server(R"(
    C: A1 APPEND "Utkast \"gamla\"" (\Seen \Draft) {12}
    S: * 3 EXISTS
    S: * OK [ALERT] still here
    S: + go ahead
    C: Subject: x
    C:
    S: * 4 EXISTS
    S: A1 OK APPEND completed
    C: A2 APPEND "Sent" (\Seen) {1}
    S: A2 NO [OVERQUOTA] Quota exceeded
    EXPECT_CLOSED
  )");
  {
    ImapSession session{ImapClient(connect_to(server)), std::string("INBOX")};
    // The body is 12 bytes, which matches {12} in the script.
    auto ok = imap_append(session, "Utkast \"gamla\"", "Subject: x\r\n", /*draft=*/true);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    // After an APPEND the session counts as having no mailbox selected.
    EXPECT_FALSE(session.selected);
    auto refused = imap_append(session, "Sent", "x", /*draft=*/false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              CommandError::other("E-postservern svarade med ett fel (NO [OVERQUOTA] Quota exceeded)."));
  }
  // Checks that every scripted step ran, including the close the script expects once the session's
  // scope has ended.
  EXPECT_TRUE(server.completed());
}

TEST(ImapAppend, LostConnectionIsOffline) {
  test::ScriptedServer server(R"(
    C~ A1 APPEND "Drafts" .*
    DROP
  )");
  ImapSession session{ImapClient(connect_to(server))};
  auto r = imap_append(session, "Drafts", "Subject: y\r\n", true);
  ASSERT_FALSE(r.ok());
  // The server drops the connection during the APPEND; that must be reported as Offline.
  EXPECT_EQ(r.error().kind, ErrorKind::Offline);
  EXPECT_TRUE(server.completed());
}

}  // namespace
}  // namespace ormel
