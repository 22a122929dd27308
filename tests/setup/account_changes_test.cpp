// Changing and removing accounts with a stand-in network: what each command checks first,
// what it changes once the test passed, and what it leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "accounts/accounts_file.h"
#include "accounts/passwords.h"
#include "accounts/providers.h"
#include "fake_network.h"
#include "sync/session_cache.h"
#include "setup/account_changes.h"
#include "store/account_rows.h"
#include "store/contacts.h"
#include "store/folder_state.h"
#include "store/outbox.h"
#include "store/pending_ops.h"
#include "store/schema.h"
#include "store/probe/probe.h"
#include "store/user_folders.h"
#include "support/harness_client.h"
#include "support/seeded_store.h"
#include "support/small_disk.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

using test::AppStateFixture;
using test::FakeNetwork;
using test::IMAP_REFUSED;
using test::SMTP_REFUSED;

const std::string ID = "anna@example.test";

// Gives a non-ASCII, two-line signature and the third colour, so a command that rewrites or drops
// any field fails the equality checks. Each call builds a new copy, so tests can compare results
// against it.
Account custom_account() {
  Account a = test::imap_account(ID, "imap.example.test", 993);
  a.name = "Anna";
  a.smtp_host = "smtp.example.test";
  a.signature = "Hälsningar\nAnna";
  a.color = ACCOUNT_COLORS[2];
  return with_provider_info(a);
}

// Any outcome other than Ok becomes nullopt, so a missing credential and a failed read look the
// same to the EXPECT_FALSE checks.
std::optional<std::string> stored_password(AppStateFixture& f, const std::string& id) {
  auto r = f.credentials->read(APP_IDENTIFIER, id);
  if (r.outcome != CredentialStore::Outcome::Ok) return std::nullopt;
  return r.secret;
}

// The account as the app lists it now. When it is missing, the EXPECT fails and a default Account
// is returned, so the caller's comparison fails instead of reading an error value.
Account listed(AppStateFixture& f) {
  auto a = find_account(f.app(), ID);
  EXPECT_TRUE(a.ok());
  return a.ok() ? *a : Account{};
}

// A session slot for each lane, as if the account had been in use.
void occupy_slots(AppStateFixture& f) {
  // The session map is shared, so it is locked. One slot per lane gives the three slots that the
  // failure cases expect to find untouched.
  std::lock_guard lock(f.app().sessions.map_mutex);
  for (uint8_t lane : {LANE_INTERACTIVE, LANE_SYNC, LANE_WRITE})
    f.app().sessions.slots[SessionKey{ID, lane}] = std::make_shared<SessionSlot>();
}

size_t slots_of(AppStateFixture& f, const std::string& id) {
  std::lock_guard lock(f.app().sessions.map_mutex);
  size_t n = 0;
  // Adding the bool counts one for each key whose account matches exactly. Slots of the other
  // letter case are not counted.
  for (const auto& [key, slot] : f.app().sessions.slots) n += key.account == id;
  return n;
}

// Each case pairs typed text with the stored text. Trailing white space (Unicode spaces too)
// leaves each line, CRLF becomes LF, and outer empty lines go. Leading spaces and a CR inside a
// line stay. In the first case, the two leading CRLF go, "Anna Berg  " loses its spaces and the
// trailing breaks go, giving "Anna Berg\nTel 070".
TEST(NormalizeSignature, LinesTrimmedAndOuterBreaksGone) {
  struct Case {
    std::string typed, stored;
  };
  const std::vector<Case> cases = {
      {"\r\n\r\nAnna Berg  \r\nTel 070\r\n\r\n", "Anna Berg\nTel 070"},
      {"a\r\n\r\nb", "a\n\nb"},               // an empty line inside stays
      {"a \t\u00a0\u3000\nb\u2003", "a\nb"},  // Unicode white space at line ends
      {"a\r", "a"},                           // a lone CR at the end goes
      {"a\rb", "a\rb"},                       // inside a line it stays
      {"  indented\n", "  indented"},         // leading spaces of a line stay
      {"\n \n\t\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_signature(c.typed), c.stored) << c.typed;
}

TEST(UpdateAccount, NameAndSignatureOnly) {
  AppStateFixture f({custom_account()});
  // The name is trimmed of its no-break space, and the signature is normalised as in
  // NormalizeSignature. Every other field must still equal custom_account.
  auto r = update_account(f.app(), ID, "  Anna Berg\u00a0", "\r\n\r\nMvh  \r\nAnna\r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  Account expected = custom_account();
  expected.name = "Anna Berg";
  expected.signature = "Mvh\nAnna";
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(listed(f), expected);
  // The file must hold exactly the text accounts_file_text makes for the one changed account. The
  // last check shows such an edit sends no event.
  EXPECT_EQ(test::read_file(f.dir / ACCOUNTS_FILE_NAME), accounts_file_text({expected}));
  EXPECT_TRUE(f.events->events().empty());
}

TEST(UpdateAccount, FailuresChangeNothing) {
  // a1000 is 1000 ASCII characters and aa1000 is 1000 'å', which take 2000 bytes in UTF-8. The
  // limit is counted in characters: aa1000 passes, while aa1000 plus one 'å' (1001 characters)
  // fails.
  const std::string a1000(1000, 'a');
  std::string aa1000;
  for (int i = 0; i < 1000; ++i) aa1000 += "å";
  struct Case {
    std::string id, name, signature;
    std::optional<CommandError> error;
  };
  // Only one problem per case. The unknown id with a blank name still gets the name error, so the
  // name is checked before the account is looked up. The padded a1000 passes because length is
  // measured after normalisation.
  const std::vector<Case> cases = {
      {ID, " \u00a0 ", "x", CommandError::input(NAME_MISSING_MESSAGE)},
      {"nobody@example.test", " ", "x", CommandError::input(NAME_MISSING_MESSAGE)},
      {ID, "A", a1000 + "b", CommandError::input(SIGNATURE_TOO_LONG_MESSAGE)},
      {ID, "A", aa1000 + "å", CommandError::input(SIGNATURE_TOO_LONG_MESSAGE)},
      {"Anna@example.test", "A", "x", CommandError::other(ACCOUNT_GONE_MESSAGE)},
      // Exactly 1000 characters after normalisation, however long before it.
      {ID, "A", "\r\n\r\n" + a1000 + "   \r\n\r\n", std::nullopt},
      {ID, "A", aa1000, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new fixture per case, so a case that succeeds cannot change what the next case starts
    // from.
    AppStateFixture f({custom_account()});
    auto r = update_account(f.app(), c.id, c.name, c.signature);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(listed(f), custom_account());
      // The fixture starts without an accounts file, so its absence shows that a failed update
      // wrote nothing.
      EXPECT_FALSE(std::filesystem::exists(f.dir / ACCOUNTS_FILE_NAME));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(count_characters(r->signature), 1000u);
    }
  }
}

// Servers are given as IMAP host, IMAP port, SMTP host, SMTP port, username. A provider account is
// refused before any network call, an unknown id gives ACCOUNT_GONE, and an empty SMTP host is
// refused as input, also without contact.
TEST(ChangeServers, ProviderAccountsAreRefusedBeforeAnyContact) {
  Account gmail = custom_account();
  gmail.provider = "gmail";
  AppStateFixture f({gmail});
  FakeNetwork fake;
  auto r = change_servers(f.app(), ID, {"imap.x.test", 993, "smtp.x.test", 465, ""}, "pw",
                          fake.net());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::input(MANAGED_SERVERS_MESSAGE));
  EXPECT_TRUE(fake.calls().empty());

  auto gone = change_servers(f.app(), "x@example.test", {"i", 1, "s", 1, ""}, "pw", fake.net());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), CommandError::other(ACCOUNT_GONE_MESSAGE));
  auto empty = change_servers(AppStateFixture({custom_account()}).app(), ID,
                              {"imap.x.test", 993, "", 465, ""}, "pw", fake.net());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), CommandError::input(SMTP_HOST_MISSING_MESSAGE));
  EXPECT_TRUE(fake.calls().empty());
}

TEST(ChangeServers, WithoutANewPasswordTheStoredOneIsTestedAndStoredAgain) {
  // No password, and one of only tabs and spaces, both count as not given. The stored credential
  // is then used for both logins.
  for (std::optional<std::string> given : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    AppStateFixture f({custom_account()});
    f.credentials->store(APP_IDENTIFIER, ID, "stored-pw");
    FakeNetwork fake;
    // A default Status registers the host:port as a server that accepts the login.
    fake.imap("imap.new.test:143", Status());
    fake.smtp("smtp.new.test:587", Status());
    auto r = change_servers(f.app(), ID, {"IMAP.new.test", 143, "smtp.new.test", 587, ID}, given,
                            fake.net());
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Calls are recorded as kind, host:port, user and password, IMAP first. "IMAP.new.test"
    // reaches the server lowercased, and the given username is used.
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"imap imap.new.test:143 " + ID + " stored-pw",
                                                      "smtp smtp.new.test:587 " + ID + " stored-pw"}));
    EXPECT_EQ(stored_password(f, ID), "stored-pw");
  }
}

TEST(ChangeServers, AFailedTestLeavesEverythingAsItWas) {
  AppStateFixture f({custom_account()});
  f.credentials->store(APP_IDENTIFIER, ID, "old");
  // The account begins in use: an old credential, three slots and a refusal mark. The events are
  // cleared so set_auth_problem's own event does not count.
  occupy_slots(f);
  set_auth_problem(f.app(), ID);
  f.events->clear();
  FakeNetwork fake;
  fake.imap("imap.new.test:993", Status());
  fake.smtp("smtp.new.test:465", SMTP_REFUSED);
  auto r = change_servers(f.app(), ID, {"imap.new.test", 993, "smtp.new.test", 465, ""}, "new",
                          fake.net());
  ASSERT_FALSE(r.ok());
  // IMAP accepted and SMTP refused, so the SMTP error comes back unchanged. List, file,
  // credential, slots, refusal mark and events must all be as before the call.
  EXPECT_EQ(r.error(), SMTP_REFUSED);
  EXPECT_EQ(listed(f), custom_account());
  EXPECT_FALSE(std::filesystem::exists(f.dir / ACCOUNTS_FILE_NAME));
  EXPECT_EQ(stored_password(f, ID), "old");
  EXPECT_EQ(slots_of(f, ID), 3u);
  EXPECT_EQ(auth_problem_accounts(f.app()), std::vector<std::string>{ID});
  EXPECT_TRUE(f.events->events().empty());
}

TEST(ChangeServers, SuccessStoresSavesDropsSessionsAndClearsTheRefusal) {
  AppStateFixture f({custom_account()});
  f.credentials->store(APP_IDENTIFIER, ID, "old");
  occupy_slots(f);
  set_auth_problem(f.app(), ID);
  f.events->clear();
  FakeNetwork fake;
  fake.imap("imap.new.test:993", Status());
  fake.smtp("smtp.new.test:465", Status());
  // The password " new " is trimmed to "new", and the username "anna2" is kept as given.
  auto r = change_servers(f.app(), ID, {"imap.new.test", 993, "smtp.new.test", 465, "anna2"},
                          " new ", fake.net());
  ASSERT_TRUE(r.ok()) << r.error().message;
  Account expected = custom_account();
  expected.imap_host = "imap.new.test";
  expected.smtp_host = "smtp.new.test";
  expected.username = "anna2";
  // For this account the label follows the new IMAP host.
  expected.label = "imap.new.test";
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(listed(f), expected);
  EXPECT_EQ(test::read_file(f.dir / ACCOUNTS_FILE_NAME), accounts_file_text({expected}));
  EXPECT_EQ(stored_password(f, ID), "new");
  EXPECT_EQ(f.app().passwords.at(ID), "new");
  // All three slots go, so the next use logs in with the new data. The auth-changed payload lists
  // the accounts still refused, here none, and wake is set.
  EXPECT_EQ(slots_of(f, ID), 0u);
  EXPECT_TRUE(auth_problem_accounts(f.app()).empty());
  EXPECT_EQ(f.events->payloads("auth-changed"), std::vector<std::string>{"[]"});
  EXPECT_TRUE(f.app().wake.load());
}

// A name or signature saved while the login test runs survives the change of servers.
TEST(ChangeServers, KeepsWhatWasSavedDuringItsLoginTest) {
  AppStateFixture f({custom_account()});
  FakeNetwork fake;
  fake.imap("imap.new.test:993", Status());
  fake.smtp("smtp.new.test:465", Status());
  // The hook runs inside the IMAP login of change_servers, so this update_account lands between
  // the command reading the account and saving its result.
  fake.on_imap_login = [&](const Account&, const std::string&) {
    ASSERT_TRUE(update_account(f.app(), ID, "Anna Berg", "Ny signatur").ok());
  };
  auto r = change_servers(f.app(), ID, {"imap.new.test", 993, "smtp.new.test", 465, ""}, "pw",
                          fake.net());
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The returned account, the listed one and the one reloaded from the file must each carry both
  // the concurrent edit and the new servers. Saving the copy read before the test would lose the
  // name and signature.
  for (const Account& a : {*r, listed(f), complete_from_preset(load_accounts(f.dir.path()).at(0))}) {
    EXPECT_EQ(a.name, "Anna Berg");
    EXPECT_EQ(a.signature, "Ny signatur");
    EXPECT_EQ(a.imap_host, "imap.new.test");
    EXPECT_EQ(a.smtp_host, "smtp.new.test");
    EXPECT_EQ(a.label, "imap.new.test");
  }
}

// Removed while its new login data was being tested: the account does not come back, and
// the password written after the removal deleted the credential does not stay behind.
TEST(AccountRemovedDuringTheTest, NeitherTheAccountNorItsPasswordComesBack) {
  // true runs change_servers and false runs change_password. The old servers are registered too
  // because change_password logs in to the account's current servers.
  for (bool servers : {true, false}) {
    AppStateFixture f({custom_account()});
    f.credentials->store(APP_IDENTIFIER, ID, "old");
    FakeNetwork fake;
    fake.imap("imap.new.test:993", Status());
    fake.smtp("smtp.new.test:465", Status());
    fake.imap("imap.example.test:993", Status());
    fake.smtp("smtp.example.test:465", Status());
    // The account is removed while the login test is still running.
    fake.on_imap_login = [&](const Account&, const std::string&) {
      ASSERT_TRUE(remove_account(f.app(), ID).ok());
    };
    Status r;
    if (servers) {
      auto changed = change_servers(f.app(), ID, {"imap.new.test", 993, "smtp.new.test", 465, ""},
                                    "new", fake.net());
      // The Status stays ok if the change succeeded, and the next assertion then fails. Otherwise
      // the error is moved into it.
      if (!changed.ok()) r = changed.take_error();
    } else {
      r = change_password(f.app(), ID, "new", fake.net());
    }
    ASSERT_FALSE(r.ok()) << servers;
    EXPECT_EQ(r.error(), CommandError::other(ACCOUNT_GONE_MESSAGE));
    // The account must be gone from the list, the file, the credential store and the password
    // cache, even though the login test had succeeded.
    EXPECT_TRUE(account_ids(f.app()).empty());
    EXPECT_TRUE(load_accounts(f.dir.path()).empty());
    EXPECT_FALSE(stored_password(f, ID)) << servers;
    EXPECT_FALSE(f.app().passwords.contains(ID)) << servers;
  }
}

// A login_password of "" means no server was asked. Blank passwords are refused before any
// contact. For the icloud preset the inner spaces go ("abcd efgh" becomes "abcdefgh"), and an IMAP
// refusal becomes an auth error with the hint. Other refusals come back unchanged, and a custom
// password is only trimmed (" new\t" becomes "new").
TEST(ChangePassword, TestedOnBothServersBeforeAnythingIsStored) {
  struct Case {
    const char* what;
    std::string provider, typed;
    Status imap, smtp;
    std::optional<CommandError> error;
    std::string login_password;  // what the servers were asked with; empty: not asked
  };
  const std::string icloud_hint =
      "Inloggningen misslyckades. iCloud kräver ett app-lösenord – inte det vanliga lösenordet. "
      "Se instruktionen nedan.";
  const std::vector<Case> cases = {
      {"spaces only", "custom", "   ", Status(), Status(),
       CommandError::input(NEW_PASSWORD_MISSING_MESSAGE), ""},
      {"app password of spaces only", "icloud", "    ", Status(), Status(),
       CommandError::input(NEW_PASSWORD_MISSING_MESSAGE), ""},
      {"IMAP refuses", "custom", "new", IMAP_REFUSED, Status(), IMAP_REFUSED, "new"},
      {"IMAP refuses an app-password provider", "icloud", "abcd efgh", IMAP_REFUSED, Status(),
       CommandError::auth(icloud_hint), "abcdefgh"},
      {"IMAP accepts, SMTP refuses", "custom", "new", Status(), SMTP_REFUSED, SMTP_REFUSED,
       "new"},
      {"both accept, trimmed", "custom", " new\t", Status(), Status(), std::nullopt, "new"},
  };
  for (const auto& c : cases) {
    Account a = custom_account();
    // Non-custom cases take their hosts and ports from the preset. The fake servers are then
    // registered at whatever host:port the account ends up with.
    if (c.provider != "custom") apply_preset(a, *preset_by_key(c.provider));
    AppStateFixture f({with_provider_info(a)});
    f.credentials->store(APP_IDENTIFIER, ID, "old");
    occupy_slots(f);
    set_auth_problem(f.app(), ID);
    f.events->clear();
    FakeNetwork fake;
    fake.imap(a.imap_host + ":" + std::to_string(a.imap_port), c.imap);
    fake.smtp(a.smtp_host + ":" + std::to_string(a.smtp_port), c.smtp);
    Status r = change_password(f.app(), ID, c.typed, fake.net());
    if (c.login_password.empty()) {
      EXPECT_TRUE(fake.calls().empty()) << c.what;
    } else {
      // The first recorded call is the IMAP login; it must carry the password as the command sends
      // it.
      EXPECT_NE(fake.calls().at(0).find(" " + c.login_password), std::string::npos) << c.what;
    }
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
      EXPECT_EQ(stored_password(f, ID), "old") << c.what;
      EXPECT_EQ(slots_of(f, ID), 3u) << c.what;
      EXPECT_EQ(auth_problem_accounts(f.app()), std::vector<std::string>{ID}) << c.what;
      // On failure the credential, slots, refusal mark and wake are left exactly as set up above.
      EXPECT_FALSE(f.app().wake.load()) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message;
      EXPECT_EQ(stored_password(f, ID), c.login_password);
      EXPECT_EQ(f.app().passwords.at(ID), c.login_password);
      EXPECT_EQ(slots_of(f, ID), 0u);
      EXPECT_TRUE(auth_problem_accounts(f.app()).empty());
      EXPECT_TRUE(f.app().wake.load());
      // Only the credential changes with a new password, so the accounts file is not written.
      EXPECT_FALSE(std::filesystem::exists(f.dir / ACCOUNTS_FILE_NAME)) << "file untouched";
    }
  }
}

TEST(ChangePassword, UnknownAccount) {
  AppStateFixture f;
  FakeNetwork fake;
  Status r = change_password(f.app(), ID, "pw", fake.net());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::other(ACCOUNT_GONE_MESSAGE));
}

// The tables holding per-account rows. seed_rows puts one row in each, so counts of 1 or 0 show
// what a removal did.
const std::vector<std::string> ACCOUNT_TABLES = {"messages", "folder_state", "contacts",
                                                 "outbox",   "pending_ops",  "user_folders"};

// One row of the account in each of its tables, each written as the program writes it.
void seed_rows(AppStateFixture& f, const std::string& account) {
  // Uses the program's own insert and store functions, so the rows carry the account the same way
  // the program's rows do.
  f.with_db([&](Database& db) {
    test::insert_message(db, {.account = account, .uid = 1, .subject = "s"});
    // The uid validity stored for "inbox" is the account's folder_state row.
    ASSERT_TRUE(store_uid_validity(db, account, "inbox", 7).ok());
    ASSERT_TRUE(upsert_contact(db, account, "", "x@example.test", 0).ok());
    ASSERT_TRUE(insert_outbox_row(db, {.account = account,
                                       .raw = "raw",
                                       .env_from = "a",
                                       .env_to = "[]",
                                       .compose_json = "{}",
                                       .subject = "s",
                                       .send_after = 0})
                    .ok());
    ASSERT_TRUE(insert_pending_op(db, account, "inbox", 1, "trash", 0).ok());
    ASSERT_TRUE(insert_user_folder(db, account, {"u:Arkiv", "Arkiv"}).ok());
  });
}

int64_t rows_of(AppStateFixture& f, const std::string& table, const std::string& account) {
  return probe::count_rows(f.app(), table, account);
}

// value() expects the notes to be readable; the tests only read them from a working database.
std::vector<AccountRemoval> removal_notes(AppStateFixture& f) {
  return f.with_db([](Database& db) { return account_removals(db).value(); });
}

TEST(RemoveAccount, EverythingOfTheAccountGoesAndNothingOfOthers) {
  // Both accounts get the same rows, credential, cached password, folder names and refusal mark.
  // Only ID also gets the session slots.
  const std::string other = "Anna@example.test";  // another account: another letter case
  Account second = custom_account();
  second.id = second.email = other;
  AppStateFixture f({custom_account(), second});
  for (const auto& id : {ID, other}) {
    seed_rows(f, id);
    f.credentials->store(APP_IDENTIFIER, id, "pw");
    cache_password(f.app(), id, "pw");
    f.app().folder_names[id] = {{"inbox", "INBOX"}};
    set_auth_problem(f.app(), id);
  }
  occupy_slots(f);
  f.events->clear();

  ASSERT_TRUE(remove_account(f.app(), ID).ok());
  EXPECT_EQ(account_ids(f.app()), std::vector<std::string>{other});
  EXPECT_EQ(test::read_file(f.dir / ACCOUNTS_FILE_NAME), accounts_file_text({second}));
  EXPECT_FALSE(stored_password(f, ID));
  EXPECT_EQ(stored_password(f, other), "pw");
  for (const auto& table : ACCOUNT_TABLES) {
    EXPECT_EQ(rows_of(f, table, ID), 0) << table;
    EXPECT_EQ(rows_of(f, table, other), 1) << table;
  }
  EXPECT_FALSE(f.app().passwords.contains(ID));
  EXPECT_FALSE(f.app().folder_names.contains(ID));
  EXPECT_EQ(slots_of(f, ID), 0u);
  EXPECT_FALSE(f.app().refused_logins.contains(ID));
  EXPECT_TRUE(f.app().passwords.contains(other));
  EXPECT_TRUE(f.app().folder_names.contains(other));
  EXPECT_TRUE(f.app().refused_logins.contains(other));
  // The rows were deleted with the removal itself, so no note is left for a later start.
  EXPECT_TRUE(removal_notes(f).empty());
  // Its warning goes with it, and the page hears so: the same account added again with its
  // right password shows none.
  EXPECT_EQ(f.events->payloads("auth-changed"), std::vector<std::string>{"[\"" + other + "\"]"});
  EXPECT_EQ(f.events->events().size(), 1u) << "no other event";

  // Again, and for an id never known: no error, the file written unchanged, no event.
  f.events->clear();
  ASSERT_TRUE(remove_account(f.app(), ID).ok());
  ASSERT_TRUE(remove_account(f.app(), "nobody@example.test").ok());
  EXPECT_TRUE(f.events->events().empty());
  EXPECT_EQ(test::read_file(f.dir / ACCOUNTS_FILE_NAME), accounts_file_text({second}));
}

// data_dir sits under a regular file, so the accounts file cannot be written. Account, credential
// and rows must all survive, and no note may exist. That shows nothing is deleted before the file
// is saved.
TEST(RemoveAccount, AFailedSaveKeepsTheAccountListedWithItsCredentialAndRows) {
  AppStateFixture f({custom_account()});
  seed_rows(f, ID);
  f.credentials->store(APP_IDENTIFIER, ID, "pw");
  test::write_file(f.dir / "not-a-folder", "x");
  f.app().data_dir = f.dir / "not-a-folder" / "data";
  Status r = remove_account(f.app(), ID);
  ASSERT_FALSE(r.ok());
  // rfind at position 0 checks that the message begins with the file error text.
  EXPECT_EQ(r.error().message.rfind("Det gick inte att läsa eller skriva en fil (", 0), 0u);
  EXPECT_EQ(account_ids(f.app()), std::vector<std::string>{ID});
  EXPECT_EQ(stored_password(f, ID), "pw");
  for (const auto& table : ACCOUNT_TABLES) EXPECT_EQ(rows_of(f, table, ID), 1) << table;
  EXPECT_TRUE(removal_notes(f).empty());
}

// The rows cannot be deleted once the file without the account is saved: the removal stands,
// every row stays (one transaction) with the note, and the next start finishes it.
TEST(RemoveAccount, RowsThatCannotGoStayWholeForTheNextStart) {
  AppStateFixture f({custom_account()});
  seed_rows(f, ID);
  // Without the outbox table the row deletion fails part way, while the file without the account
  // has already been saved.
  probe::drop_table(f.app(), "outbox");
  ASSERT_TRUE(remove_account(f.app(), ID).ok());
  EXPECT_TRUE(account_ids(f.app()).empty());
  EXPECT_EQ(test::read_file(f.dir / ACCOUNTS_FILE_NAME), "[]");
  for (const auto& table : ACCOUNT_TABLES) {
    if (table == "outbox") continue;
    EXPECT_EQ(rows_of(f, table, ID), 1) << table;
  }
  const auto notes = removal_notes(f);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].account, ID);
  // saved is set, recording that the file without the account was written.
  EXPECT_TRUE(notes[0].saved);

  // prepare_database runs first, as a start would, before the finishing step.
  f.with_db([](Database& db) { ASSERT_TRUE(prepare_database(db).ok()); });
  // The file counts as unreadable here, yet a saved note is enough for the rows to go (see
  // FinishAccountRemovals).
  finish_account_removals(f.app(), /*list_read=*/false);
  for (const auto& table : ACCOUNT_TABLES) EXPECT_EQ(rows_of(f, table, ID), 0) << table;
  EXPECT_TRUE(removal_notes(f).empty());
}

// Removing an account on a disk with little room, from none to enough: the account is either
// still listed, here, in its file and after a restart, with every row, or gone from all three;
// rows the disk had no room to delete go at the next start. Never gone for the session only,
// and never left behind for good.
TEST(RemoveAccount, OnAFullDiskIsWholeOrFinishedByTheNextStart) {
  // A small disk of its own can only be made as root, so without it the test is skipped.
  if (!test::SmallDisk::prepare()) GTEST_SKIP() << "a disk of its own needs root";
  constexpr uint64_t KB = 1 << 10;
  // 200 messages of 2000 bytes each for ID, so deleting them needs room on the disk. The room
  // steps run from none to 1024 KB; the last check requires that each of the three outcomes was
  // seen.
  constexpr int MESSAGES = 200;
  const std::string other = "bo@example.test";
  Account second = custom_account();
  second.id = second.email = other;
  std::set<std::string> outcomes;
  for (uint64_t room : {0 * KB, 4 * KB, 8 * KB, 12 * KB, 16 * KB, 24 * KB, 32 * KB, 64 * KB,
                        1024 * KB}) {
    SCOPED_TRACE(std::to_string(room / KB) + " KB free");
    test::SmallDisk disk(16 << 20);
    const auto data = disk / "data";
    std::filesystem::create_directories(data);
    AppStateFixture f({custom_account(), second});
    {
      std::lock_guard lock(f.app().db_mutex);
      // The app's database moves to the small disk under db_mutex, so the fixture's database is
      // not written to.
      f.app().db = test::open_prepared_database(data / "ormel.db");
    }
    f.app().data_dir = data;
    seed_rows(f, ID);
    seed_rows(f, other);
    f.with_db([&](Database& db) {
      for (int uid = 2; uid <= MESSAGES; ++uid)
        test::insert_message(db, {.account = ID, .uid = uid, .subject = "s",
                                  .raw = std::string(2000, 'x')});
    });
    {
      // The file is saved while there is room, so the removal starts from a file on the small disk
      // that lists both accounts.
      std::unique_lock lock(f.app().accounts_mutex);
      ASSERT_TRUE(save_accounts(f.app()).ok());
    }
    f.credentials->store(APP_IDENTIFIER, ID, "pw");
    disk.leave_free(room);

    Status removed = remove_account(f.app(), ID);
    const bool listed = find_account(f.app(), ID).ok();
    const LoadedAccounts file = read_accounts_file(data);
    ASSERT_FALSE(file.unreadable || file.missing);
    const bool in_file = std::any_of(file.accounts.begin(), file.accounts.end(),
                                     [&](const Account& a) { return a.id == ID; });
    // Memory and file must agree, and the command reports success exactly when the account is
    // gone.
    EXPECT_EQ(listed, in_file);
    EXPECT_EQ(removed.ok(), !listed) << (removed.ok() ? "" : removed.error().message);
    const int64_t left = rows_of(f, "messages", ID);
    if (listed) {
      EXPECT_EQ(left, MESSAGES);
      EXPECT_EQ(stored_password(f, ID), "pw");
      outcomes.insert("kept");
    } else {
      // The rows are all there or all gone, never partly deleted.
      EXPECT_TRUE(left == 0 || left == MESSAGES) << left;
      outcomes.insert(left == 0 ? "whole" : "rows left for the start");
    }
    {
      std::lock_guard lock(f.app().db_mutex);
      // The fixture is pointed at another database before the harness, acting as the next start,
      // opens the one on the small disk.
      f.app().db = test::open_prepared_database(f.dir / "elsewhere.db");
    }

    // 4 MB free so the start can finish whatever was left.
    disk.leave_free(4 << 20);
    {
      test::HarnessClient h({.data_dir = data});
      auto accounts = h.call("get_accounts");
      ASSERT_TRUE(accounts.ok);
      std::vector<std::string> ids;
      for (const Json& a : *accounts.ok) ids.push_back(a["id"].get<std::string>());
      const std::vector<std::string> expected =
          listed ? std::vector<std::string>{ID, other} : std::vector<std::string>{other};
      EXPECT_EQ(ids, expected);
      // After the start the account is listed only if it was kept. The harness must also end with
      // status 0.
      EXPECT_EQ(h.finish(), 0);
    }
    Database db = test::open_prepared_database(data / "ormel.db");
    for (const auto& table : ACCOUNT_TABLES) {
      // After the start a removed account has no rows and a kept one has all of them; the other
      // account's rows are never touched, and no note remains.
      EXPECT_EQ(probe::count_rows(db, table, ID), !listed ? 0 : table == "messages" ? MESSAGES : 1)
          << table;
      EXPECT_EQ(probe::count_rows(db, table, other), 1) << table;
    }
    EXPECT_TRUE(account_removals(db).value().empty());
  }
  EXPECT_EQ(outcomes, (std::set<std::string>{"kept", "rows left for the start", "whole"}));
}

// What a start does with the notes a last process left, by what the accounts file says.
TEST(FinishAccountRemovals, OnlyWhatTheNoteAndTheFileSay) {
  // saved means the note was confirmed after the file without the account was saved. list_read
  // means the start could read the accounts file, and listed means the account is in it. A
  // confirmed note always deletes the rows. A note only begun deletes them when the read file
  // lacks the account, drops them when the file lists it, and stays, with the rows, when the file
  // could not be read.
  struct Case {
    const char* what;
    bool saved, list_read, listed;
    bool rows_go, note_stays;
  };
  const Case cases[] = {
      {"on record, file read", true, true, false, true, false},
      {"on record, file unreadable or missing", true, false, false, true, false},
      {"begun, file read without it", false, true, false, true, false},
      {"begun, file read with it", false, true, true, false, false},
      {"begun, file unreadable or missing", false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppStateFixture f;
    if (c.listed) f.add_account(custom_account());
    seed_rows(f, ID);
    f.with_db([&](Database& db) {
      ASSERT_TRUE(note_account_removal(db, ID).ok());
      if (c.saved) {
        ASSERT_TRUE(confirm_account_removal(db, ID).ok());
      }
    });
    // Run as at a start over the notes just written.
    finish_account_removals(f.app(), c.list_read);
    for (const auto& table : ACCOUNT_TABLES)
      EXPECT_EQ(rows_of(f, table, ID), c.rows_go ? 0 : 1) << table;
    EXPECT_EQ(removal_notes(f).size(), c.note_stays ? 1u : 0u);
  }
}

// An empty fixture has no account, and the check must not need a session.
TEST(RetryLogin, UnknownAccountWithoutASession) {
  AppStateFixture f;
  Status r = retry_login(f.app(), ID);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::other(ACCOUNT_GONE_MESSAGE));
}

TEST(RetryLogin, MissingPasswordIsARefusalAgain) {
  AppStateFixture f({custom_account()});
  set_auth_problem(f.app(), ID);
  // No credential was stored, so the retry fails for lack of a password. The clock moves on so
  // that the new mark's time can be told apart.
  f.clock->advance(10);
  Status r = retry_login(f.app(), ID);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::auth(PASSWORD_MISSING_MESSAGE));
  // Marked again with the time of this attempt, not left at 0.
  EXPECT_EQ(f.app().refused_logins.at(ID), static_cast<uint64_t>(f.clock->now()));
}

}  // namespace
}  // namespace ormel
