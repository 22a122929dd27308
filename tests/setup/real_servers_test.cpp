// Adding, changing and removing accounts against a real Dovecot and a real SMTP server
// (aiosmtpd), found by name under example.test (a private hosts file), with the passwords in
// the real Secret Service. Mostly driven through the harness, as the page drives them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts_file.h"
#include "accounts/passwords.h"
#include "accounts/providers.h"
#include "commands/command_table.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "outbox/smtp_transport.h"
#include "platform/secret_store.h"
#include "private_hosts.h"
#include "setup/account_changes.h"
#include "setup/add_account.h"
#include "store/folder_state.h"
#include "store/outbox.h"
#include "store/probe/probe.h"
#include "support/dovecot.h"
#include "support/harness_client.h"
#include "support/seeded_store.h"
#include "support/smtp_server.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel {
namespace {

// Test processes may run side by side on one keyring, whose entries are keyed by account id:
// each process has addresses of its own.
std::string address(const std::string& name) {
  return name + "-" + std::to_string(::getpid()) + "@example.test";
}
// Computed once when the program starts, so every test in this process uses the same three
// addresses and keyring entries.
const std::string ANNA = address("anna");
const std::string BO = address("bo");
const std::string CECILIA = address("cecilia");
// Holds inner spaces and a non-ASCII character. The first test sends it with added outer spaces
// and expects this exact value in the keyring, so only the outer spaces may be trimmed.
const std::string ANNA_PW = "anna pw ✓";

// Every user logs in with the whole address, as a guessed account does.
const std::vector<test::SmtpUser> SMTP_USERS = {
    {ANNA, ANNA_PW}, {BO, "bopw"}, {CECILIA, "cecilia-smtp"}};

// Both server names point to the loopback. SetUp installs this list before each test. A test that
// calls set_private_hosts replaces the whole file for the rest of that test, because the hosts
// file is shared by the thread's namespace.
const std::vector<test::HostEntry> BOTH_SERVERS = {{"imap.example.test", "127.0.0.1"},
                                                   {"smtp.example.test", "127.0.0.1"}};

// Expected text for a port where nothing answers. With "imap.example.test", the incoming direction
// word and port 994, it names that host and 994. The same closing quote character is used on both
// sides of the host.
std::string port_text(const std::string& host, const char* direction, int port) {
  return "Servern \u201d" + host + "\u201d för " + direction + " e-post svarar inte på port " +
         std::to_string(port) + ". Kontrollera portnumret.";
}

// Ports are int rather than a 16-bit type so a test can pass 70000 and see the command surface
// reject it.
Json servers(const std::string& imap_host, int imap_port, const std::string& smtp_host,
             int smtp_port) {
  return Json{{"imap_host", imap_host},
              {"imap_port", imap_port},
              {"smtp_host", smtp_host},
              {"smtp_port", smtp_port}};
}

// The harness returns errors as JSON, so expected CommandErrors are serialized the same way before
// comparing.
Json error(const CommandError& e) { return serialize_command_error(e); }

// An outbox row of the account waiting for a new password.
probe::StoredOutboxRow password_wait(const std::string& account) {
  // send_after NEVER keeps the row from being sent on its own. The retry tests expect a successful
  // retry to turn it into a queued row with send_after 0.
  return {.account = account,
          .raw = "r",
          .env_from = "f",
          .env_to = "[]",
          .compose_json = "{}",
          .send_after = NEVER,
          .status = "password",
          .error = "x"};
}

// The outbox rows queued and due at once (and without an error, when asked).
int64_t queued_now(probe::Db db, bool without_error) {
  int64_t n = 0;
  // Each bool adds 0 or 1. When without_error is true, a row that still carries the "x" error from
  // password_wait is not counted, so a result of 1 also shows that the error was cleared.
  for (const auto& row : probe::outbox_rows(*db))
    n += row.status == "queued" && row.send_after == 0 && (!without_error || row.error.empty());
  return n;
}

// Every test gets a fresh temporary data dir, mail server and SMTP server. The harness process
// starts only on its first use.
class RealServers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before set_private_hosts, which can only bind its hosts file inside the test
    // environment as root.
    ORMEL_REQUIRE_TEST_NETNS();
    test::set_private_hosts(BOTH_SERVERS);
    test::DovecotOptions dovecot_options;
    // Cecilia's IMAP password differs from her SMTP password in SMTP_USERS. The "sending refuses
    // what receiving accepted" case relies on that difference.
    dovecot_options.users = {{ANNA, ANNA_PW}, {BO, "bopw"}, {CECILIA, "cecilia-imap"}};
    dovecot_ = std::make_unique<test::Dovecot>(dovecot_options);
    dovecot_->start();
    start_smtp(SMTP_USERS);
    trust_.emplace();
  }

  // Dovecot looks at its password file at most once a second; a reload makes it read the new
  // one at once. Open sessions stay.
  void set_imap_password(const std::string& user, const std::string& password) {
    dovecot_->add_user(user, password);
    // Without the reload, a login made within the same second could still be checked against the
    // old password.
    dovecot_->doveadm_ok({"reload"});
  }

  void start_smtp(std::vector<test::SmtpUser> users) {
    // The old server is destroyed before the new one is made, so two never run together. SMTP
    // users are fixed when the server starts, so changing an SMTP password means restarting it
    // with a new list.
    smtp_.reset();
    test::SmtpServerOptions options;
    options.users = std::move(users);
    smtp_ = std::make_unique<test::SmtpServer>(options);
    smtp_->start();
  }

  test::HarnessClient& harness() {
    // Resetting harness_ and calling this again starts a new program on the same data dir.
    // memory_credentials is false, so passwords go to the real keyring that keyring_password
    // reads.
    if (!harness_)
      harness_ = std::make_unique<test::HarnessClient>(
          test::HarnessOptions{.data_dir = dir_ / "data", .memory_credentials = false});
    return *harness_;
  }

  // Adds Anna on the test servers by typed servers.
  void add_anna() {
    auto a = harness().call("add_account", {{"name", "Anna"},
                                            {"email", ANNA},
                                            {"password", ANNA_PW},
                                            {"servers", servers("imap.example.test", 993,
                                                                "smtp.example.test", 465)}});
    // An ASSERT in a void helper ends only this helper. Callers keep running after a failed add
    // and then fail on later checks.
    ASSERT_TRUE(a.ok) << dump_compact(*a.err);
    ASSERT_EQ((*a.ok)["status"], "added");
  }

  std::optional<std::string> keyring_password(const std::string& id) {
    auto r = SecretServiceStore().read(APP_IDENTIFIER, id);
    // Any outcome other than Ok reads as "no password", so a missing entry and a keyring error
    // cannot be told apart here.
    if (r.outcome != CredentialStore::Outcome::Ok) return std::nullopt;
    return r.secret;
  }

  std::vector<Account> accounts_file() { return load_accounts(dir_ / "data"); }

  void TearDown() override {
    // The program is stopped before the keyring is cleaned. Outside the test namespace SetUp
    // skipped before storing anything, so there is nothing to remove.
    harness_.reset();
    if (!test::in_test_netns()) return;
    // The keyring outlives the test: leave no password behind for the next one.
    for (const auto& u : SMTP_USERS) (void)SecretServiceStore().remove(APP_IDENTIFIER, u.name);
  }

  test::TempDir dir_;
  std::unique_ptr<test::Dovecot> dovecot_;
  std::unique_ptr<test::SmtpServer> smtp_;
  std::optional<test::TrustTestCa> trust_;
  std::unique_ptr<test::HarnessClient> harness_;
};

TEST_F(RealServers, TypedServersAreTestedAndTheAccountStored) {
  // Name, email and password are padded with spaces, and the IMAP host has capitals and a port
  // suffix. The expected account below has them trimmed, lowercased and without the suffix.
  auto a = harness().call("add_account", {{"name", " Anna Berg "},
                                          {"email", " " + ANNA + " "},
                                          {"password", " " + ANNA_PW + " "},
                                          {"servers", servers("IMAP.example.test:993", 993,
                                                              "smtp.example.test", 465)}});
  ASSERT_TRUE(a.ok) << dump_compact(*a.err);
  Account expected;
  expected.id = expected.email = ANNA;
  expected.name = "Anna Berg";
  expected.provider = "custom";
  expected.imap_host = "imap.example.test";
  expected.imap_port = 993;
  expected.smtp_host = "smtp.example.test";
  expected.smtp_port = 465;
  // The first account gets the first color.
  expected.color = ACCOUNT_COLORS[0];
  expected = with_provider_info(expected);
  EXPECT_EQ(dump_compact(*a.ok), R"({"status":"added","account":)" + account_to_json(expected) + "}");

  EXPECT_EQ(keyring_password(ANNA), ANNA_PW);
  EXPECT_EQ(test::read_file(dir_ / "data" / "konton.json"), accounts_file_text({expected}));
  // The SMTP login is tried exactly once while adding.
  EXPECT_EQ(smtp_->auth_attempts().size(), 1u);

  // A new start finds it in the file and the password in the keyring.
  harness_.reset();
  // This call goes to the new program, which must find the account in konton.json and its password
  // in the keyring.
  auto listed = harness().call("get_accounts");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(dump_compact(*listed.ok), "[" + account_to_json(expected) + "]");
  // The same address is refused as already existing even when no servers are given.
  auto again = harness().call("add_account", {{"name", "Anna"},
                                              {"email", ANNA},
                                              {"password", ANNA_PW},
                                              {"servers", nullptr}});
  ASSERT_TRUE(again.err);
  EXPECT_EQ(*again.err, error(CommandError::input(ACCOUNT_EXISTS_MESSAGE)));
}

TEST_F(RealServers, TypedServerProblemsInWordsTheUserCanActOn) {
  struct Case {
    const char* what;
    std::vector<test::HostEntry> hosts;
    std::string email, password;
    Json servers;
    CommandError expected;
  };
  // The misspelt-host case and the empty-hosts case differ in whether any name resolves at all.
  // This extra name resolving to the loopback is what leads to "misspelt" rather than "no
  // connection".
  const std::vector<test::HostEntry> with_reference = {{"imap.example.test", "127.0.0.1"},
                                                       {"smtp.example.test", "127.0.0.1"},
                                                       {"mailin.telia.com", "127.0.0.1"}};
  const std::vector<Case> cases = {
      {"wrong password", BOTH_SERVERS, ANNA, "wrong",
       servers("imap.example.test", 993, "smtp.example.test", 465),
       CommandError::auth(LOGIN_REFUSED_MESSAGE)},
      {"IMAP port with nothing behind it", BOTH_SERVERS, ANNA, ANNA_PW,
       servers("imap.example.test", 994, "smtp.example.test", 465),
       CommandError::input(port_text("imap.example.test", "inkommande", 994))},
      {"SMTP port with nothing behind it", BOTH_SERVERS, ANNA, ANNA_PW,
       servers("imap.example.test", 143, "smtp.example.test", 2525),
       CommandError::input(port_text("smtp.example.test", "utgående", 2525))},
      {"misspelt host", with_reference, ANNA, ANNA_PW,
       servers("imap.exampel.test", 993, "smtp.example.test", 465),
       CommandError::input("Servern \u201dimap.exampel.test\u201d för inkommande e-post finns "
                           "inte. Kontrollera stavningen.")},
      {"no name resolves at all", {}, ANNA, ANNA_PW,
       servers("imap.example.test", 993, "smtp.example.test", 465),
       CommandError::offline(NO_CONNECTION_MESSAGE)},
      {"sending refuses what receiving accepted", BOTH_SERVERS, CECILIA,
       "cecilia-imap", servers("imap.example.test", 993, "smtp.example.test", 587),
       CommandError::auth(SMTP_LOGIN_MESSAGE)},
  };
  // One harness serves all cases, so a case that stored anything would show up in the final checks
  // after the loop.
  for (const auto& c : cases) {
    test::set_private_hosts(c.hosts);
    auto a = harness().call("add_account", {{"name", "Anna"},
                                            {"email", c.email},
                                            {"password", c.password},
                                            {"servers", c.servers}});
    ASSERT_TRUE(a.err) << c.what;
    EXPECT_EQ(*a.err, error(c.expected)) << c.what;
    // A failed add must leave no password behind, whichever step failed.
    EXPECT_EQ(keyring_password(c.email), std::nullopt) << c.what;
  }
  auto listed = harness().call("get_accounts");
  EXPECT_EQ(*listed.ok, Json::array());
  // The accounts file is not even created while no account has been added.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "konton.json"));
}

TEST_F(RealServers, GuessingWithoutAnOutgoingServerAsksForTheServers) {
  // No SMTP server anywhere; only the incoming server has a name, mail.example.test answers
  // nothing.
  smtp_.reset();
  test::set_private_hosts({{"imap.example.test", "127.0.0.1"}, {"mail.example.test", "127.0.0.2"}});
  auto a = harness().call("add_account",
                          {{"name", "Anna"}, {"email", ANNA}, {"password", ANNA_PW}});
  ASSERT_TRUE(a.ok) << dump_compact(*a.err);
  EXPECT_EQ(dump_compact(*a.ok),
            R"({"status":"need_servers","guess":{"imap_host":"imap.example.test","imap_port":993,)"
            R"("smtp_host":"smtp.example.test","smtp_port":465,"username":""}})");
  EXPECT_EQ(keyring_password(ANNA), std::nullopt);
  EXPECT_EQ(*harness().call("get_accounts").ok, Json::array());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "konton.json"));
}

// Both names reach one server; "imap." is tried before "mail." and is chosen.
TEST_F(RealServers, GuessingFindsBothServersAndPrefersTheUsualNames) {
  // Both IMAP names reach the same server: "imap." comes first and wins.
  test::set_private_hosts({{"imap.example.test", "127.0.0.1"},
                           {"mail.example.test", "127.0.0.1"},
                           {"smtp.example.test", "127.0.0.1"}});
  auto a = harness().call("add_account",
                          {{"name", "Anna"}, {"email", ANNA}, {"password", ANNA_PW}});
  ASSERT_TRUE(a.ok) << dump_compact(*a.err);
  ASSERT_EQ((*a.ok)["status"], "added");
  const Json& account = (*a.ok)["account"];
  EXPECT_EQ(account["provider"], "custom");
  EXPECT_EQ(account["imap_host"], "imap.example.test");
  EXPECT_EQ(account["imap_port"], 993);
  EXPECT_EQ(account["smtp_host"], "smtp.example.test");
  EXPECT_EQ(account["smtp_port"], 465);
  // An empty username means the whole address is used to log in.
  EXPECT_EQ(account["username"], "");
  EXPECT_EQ(keyring_password(ANNA), ANNA_PW);
  ASSERT_EQ(accounts_file().size(), 1u);

  // A wrong password ends the guessing with the server's refusal; nothing is kept.
  auto refused = harness().call("add_account", {{"name", "Bo"},
                                                {"email", BO},
                                                {"password", "wrong"}});
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(*refused.err, error(CommandError::auth(LOGIN_REFUSED_MESSAGE)));
  EXPECT_EQ(accounts_file().size(), 1u);
  EXPECT_EQ(keyring_password(BO), std::nullopt);
}

// The new password is tried on IMAP first, then SMTP. The keyring changes only when both accept
// it.
TEST_F(RealServers, ChangePasswordStoresOnlyWhatBothServersAccept) {
  add_anna();
  const std::string id = ANNA;
  // Neither server knows it yet.
  auto wrong = harness().call("change_password", {{"id", id}, {"password", "new pw"}});
  ASSERT_TRUE(wrong.err);
  EXPECT_EQ(*wrong.err, error(CommandError::auth(LOGIN_REFUSED_MESSAGE)));
  // Receiving knows it, sending not yet.
  set_imap_password(ANNA, "new pw");
  auto half = harness().call("change_password", {{"id", id}, {"password", " new pw "}});
  ASSERT_TRUE(half.err);
  EXPECT_EQ(*half.err, error(CommandError::auth(SMTP_LOGIN_MESSAGE)));
  // A refusal by SMTP leaves the old password in place, even though IMAP already accepts the new
  // one.
  EXPECT_EQ(keyring_password(id), ANNA_PW);

  // The new list holds only Anna, with her new password.
  start_smtp({{ANNA, "new pw"}});
  auto done = harness().call("change_password", {{"id", id}, {"password", " new pw "}});
  ASSERT_TRUE(done.ok) << dump_compact(*done.err);
  EXPECT_EQ(*done.ok, nullptr);
  EXPECT_EQ(keyring_password(id), "new pw");
  // The account record is not touched.
  ASSERT_EQ(accounts_file().size(), 1u);
  EXPECT_EQ(accounts_file()[0].imap_port, 993);

  // A password of spaces only is trimmed to empty and reported as missing.
  auto empty = harness().call("change_password", {{"id", id}, {"password", "  "}});
  EXPECT_EQ(*empty.err, error(CommandError::input(NEW_PASSWORD_MISSING_MESSAGE)));
}

TEST_F(RealServers, ChangeServersTestsWithTheStoredPasswordAndSavesTheServers) {
  // A null password, or none at all, makes the test use the password already in the keyring.
  add_anna();
  // A port where nothing answers: explained, nothing changed.
  auto bad = harness().call("change_servers", {{"id", ANNA},
                                               {"servers", servers("imap.example.test", 144,
                                                                   "smtp.example.test", 587)},
                                               {"password", nullptr}});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(*bad.err, error(CommandError::input(port_text("imap.example.test", "inkommande", 144))));
  EXPECT_EQ(accounts_file().at(0).imap_port, 993);

  // STARTTLS on both, a username that is only the address in capitals.
  Json typed = servers("imap.example.test", 143, "smtp.example.test", 587);
  std::string upper = ANNA;
  // Shifts the first four characters, "anna", to "ANNA", giving "ANNA-<pid>@example.test". This
  // works only because those four are lowercase letters.
  for (size_t i = 0; i < 4; ++i) upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
  typed["username"] = upper;
  auto changed = harness().call("change_servers", {{"id", ANNA}, {"servers", typed}});
  ASSERT_TRUE(changed.ok) << dump_compact(*changed.err);
  EXPECT_EQ((*changed.ok)["imap_port"], 143);
  EXPECT_EQ((*changed.ok)["smtp_port"], 587);
  // A username that differs from the address only in case is stored as empty, the same as using
  // the address.
  EXPECT_EQ((*changed.ok)["username"], "");
  EXPECT_EQ((*changed.ok)["name"], "Anna");
  const Account saved = accounts_file().at(0);
  EXPECT_EQ(saved.imap_port, 143);
  EXPECT_EQ(saved.smtp_port, 587);
  EXPECT_EQ(keyring_password(ANNA), ANNA_PW);

  // The surface rejects a port that does not fit before the body runs.
  auto too_big = harness().call(
      "change_servers",
      {{"id", ANNA}, {"servers", servers("imap.example.test", 70000, "smtp.example.test", 587)}});
  ASSERT_TRUE(too_big.err);
  // This message comes from decoding the arguments, so the command body never runs.
  EXPECT_EQ(*too_big.err,
            "invalid args `servers` for command `change_servers`: invalid value: integer `70000`, "
            "expected u16");
}

TEST_F(RealServers, UpdateAccountNormalisesTheSignature) {
  add_anna();
  // The name is trimmed. In the signature, CRLF becomes LF, leading and trailing blank lines are
  // dropped, and trailing spaces are cut from each line.
  auto r = harness().call("update_account", {{"id", ANNA},
                                             {"name", "  Anna B "},
                                             {"signature", "\r\n\r\nAnna B  \r\nTel 1\r\n\r\n"}});
  ASSERT_TRUE(r.ok) << dump_compact(*r.err);
  EXPECT_EQ((*r.ok)["name"], "Anna B");
  EXPECT_EQ((*r.ok)["signature"], "Anna B\nTel 1");
  EXPECT_EQ((*r.ok)["imap_port"], 993);
  EXPECT_EQ(accounts_file().at(0).signature, "Anna B\nTel 1");
  auto gone = harness().call("update_account",
                             {{"id", "nobody@example.test"}, {"name", "A"}, {"signature", ""}});
  // An id with no account gives the "other" kind of error, not an input error.
  EXPECT_EQ(*gone.err, error(CommandError::other(ACCOUNT_GONE_MESSAGE)));
}

TEST_F(RealServers, RemoveAccountTakesItsFileEntryCredentialAndRows) {
  add_anna();
  const std::string other = "someone@else.test";
  {
    // Rows of the account and of another one, written beside the running program.
    auto db = Database::open((dir_ / "data" / "ormel.db").string());
    ASSERT_TRUE(db.ok());
    for (const auto& id : {ANNA, other}) {
      test::insert_message(*db, {.account = id, .uid = 5, .subject = "s"});
      test::insert_pending_op(*db, id, "inbox", 5);
      test::insert_user_folder(*db, id, "u:Arkiv", "Arkiv");
      test::insert_contact(*db, id, "x@example.test", "X", 1, 1);
      ASSERT_TRUE(store_uid_validity(*db, id, "inbox", 1).ok());
      ASSERT_TRUE(insert_outbox_row(*db, {.account = id,
                                          .raw = "r",
                                          .env_from = "f",
                                          .env_to = "[]",
                                          .compose_json = "{}",
                                          .send_after = 0})
                      .ok());
    }
  }
  auto r = harness().call("remove_account", {{"id", ANNA}});
  ASSERT_TRUE(r.ok) << dump_compact(*r.err);
  EXPECT_EQ(*r.ok, nullptr);
  EXPECT_TRUE(accounts_file().empty());
  EXPECT_EQ(keyring_password(ANNA), std::nullopt);
  EXPECT_EQ(*harness().call("get_accounts").ok, Json::array());
  auto db = Database::open((dir_ / "data" / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  // Only Anna's rows go; the other account's row in each table must survive.
  for (const char* table :
       {"messages", "folder_state", "contacts", "outbox", "pending_ops", "user_folders"}) {
    EXPECT_EQ(probe::count_rows(*db, table, ANNA), 0) << table;
    EXPECT_EQ(probe::count_rows(*db, table, other), 1) << table;
  }
  // Removing an account emits no events.
  for (const auto& e : harness().events()) ADD_FAILURE() << "no event expected: " << dump_compact(e);
  // An id that is not there is no error.
  EXPECT_EQ(*harness().call("remove_account", {{"id", ANNA}}).ok, nullptr);
}

TEST_F(RealServers, RetryLoginAfterARefusal) {
  add_anna();
  {
    auto db = Database::open((dir_ / "data" / "ormel.db").string());
    ASSERT_TRUE(db.ok());
    // A row waiting for a password; a successful retry is expected to queue it again.
    probe::insert_outbox_row(*db, password_wait(ANNA));
  }
  set_imap_password(ANNA, "changed on the server");
  // The server now refuses the stored password, so the retry's login fails.
  auto refused = harness().call("retry_login", {{"id", ANNA}});
  ASSERT_TRUE(refused.err) << (refused.ok ? dump_compact(*refused.ok) : "no answer");
  EXPECT_EQ(*refused.err, error(CommandError::auth(LOGIN_REFUSED_MESSAGE)));
  auto changed = harness().wait_event("auth-changed");
  ASSERT_TRUE(changed);
  // The event carries the list of accounts with login problems.
  EXPECT_EQ((*changed)["payload"], Json::array({ANNA}));
  EXPECT_EQ(*harness().call("auth_problems").ok, Json::array({ANNA}));

  // Right after the refusal a retry still reaches the server (no 30-minute pause).
  set_imap_password(ANNA, ANNA_PW);
  // Clearing first means only the second retry's events are checked below.
  harness().clear_events();
  auto ok = harness().call("retry_login", {{"id", ANNA}});
  ASSERT_TRUE(ok.ok) << dump_compact(*ok.err);
  EXPECT_EQ(*ok.ok, nullptr);
  EXPECT_EQ(*harness().call("auth_problems").ok, Json::array());
  std::vector<std::string> order;
  for (const auto& e : harness().events()) {
    const std::string name = e["event"];
    if (name == "auth-changed") {
      EXPECT_EQ(e["payload"], Json::array());
    }
    // Only these two event names are kept, so other events in between do not affect the order
    // check.
    if (name == "auth-changed" || name == "outbox") order.push_back(name);
  }
  // The refusal is cleared before the outbox is announced.
  EXPECT_EQ(order, (std::vector<std::string>{"auth-changed", "outbox"}));
  auto db = Database::open((dir_ / "data" / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(queued_now(*db, /*without_error=*/true), 1);
}

// The interactive lane of a live account already holds a session when a refusal comes from
// elsewhere (sending, another lane). Retrying then makes no login, yet the refusal is over:
// the mail waiting for a password goes back into the queue.
TEST_F(RealServers, RetryLoginWithALiveSessionClearsTheRefusal) {
  Account anna = test::imap_account(ANNA, "imap.example.test", 993);
  test::AppStateFixture f;
  f.add_account(anna, ANNA_PW);
  // The first retry logs in and keeps the lane-0 session open.
  ASSERT_TRUE(retry_login(f.app(), ANNA).ok());  // opens the lane-0 session
  set_auth_problem(f.app(), ANNA);
  // The problem mark and the waiting row are set directly, without a refused login.
  probe::insert_outbox_row(f.app(), password_wait(ANNA));
  // A new login would be refused now: the retry must not make one.
  set_imap_password(ANNA, "changed on the server");
  f.events->clear();

  // Succeeds using the open session, even though a new login would now be refused.
  Status r = retry_login(f.app(), ANNA);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(auth_problem_accounts(f.app()).empty());
  // Counted with without_error false, so the row's old "x" error does not stop it from counting.
  EXPECT_EQ(queued_now(f.app(), /*without_error=*/false), 1);
  EXPECT_EQ(f.events->payloads("auth-changed"), std::vector<std::string>{"[]"});
  EXPECT_EQ(f.events->count("outbox"), 1u);
  EXPECT_TRUE(f.app().online.load());
}

TEST_F(RealServers, RetryLoginOfAnUnreachableServerTurnsOffline) {
  test::AppStateFixture f;
  // Nothing listens on port 999 at the loopback.
  f.add_account(test::imap_account(ANNA, "imap.example.test", 999), ANNA_PW);
  Status r = retry_login(f.app(), ANNA);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::offline(NO_CONNECTION_MESSAGE));
  EXPECT_FALSE(f.app().online.load());
  // Going offline emits one "net" event with payload false.
  EXPECT_EQ(f.events->payloads("net"), std::vector<std::string>{"false"});
}

}  // namespace
}  // namespace ormel
