// Adding an account with a stand-in network: validation order, the roads, what is stored and
// what is not, and two additions of one address at once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts_file.h"
#include "accounts/passwords.h"
#include "accounts/providers.h"
#include "fake_network.h"
#include "setup/add_account.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"

namespace ormel {
namespace add_account_test {

using test::AppStateFixture;
using test::FakeNetwork;
using test::IMAP_REFUSED;
using test::SMTP_REFUSED;

// Any outcome other than Ok becomes nullopt, so no credential and a failed read look alike.
std::optional<std::string> stored_password(AppStateFixture& f, const std::string& id) {
  auto r = f.credentials->read(APP_IDENTIFIER, id);
  if (r.outcome != CredentialStore::Outcome::Ok) return std::nullopt;
  return r.secret;
}

std::vector<std::string> listed_ids(AppStateFixture& f) { return account_ids(f.app()); }

// Nothing of an account was kept: list, file, credential, cache, wake.
void expect_nothing_stored(AppStateFixture& f, const std::string& id, const std::string& what) {
  EXPECT_TRUE(listed_ids(f).empty()) << what;
  EXPECT_FALSE(std::filesystem::exists(f.dir / ACCOUNTS_FILE_NAME)) << what;
  EXPECT_FALSE(stored_password(f, id)) << what;
  EXPECT_TRUE(f.app().passwords.empty()) << what;
  EXPECT_FALSE(f.app().wake.load()) << what;
}

// IMAP host, IMAP port, SMTP host, SMTP port and an empty username, in the order Servers takes
// them.
Servers typed_servers() { return {"imap.example.test", 993, "smtp.example.test", 465, ""}; }

// Registers the typed servers as accepting logins.
void servers_accept(FakeNetwork& fake) {
  fake.imap("imap.example.test:993", Status());
  fake.smtp("smtp.example.test:465", Status());
}

TEST(AddAccountValidation, FirstProblemOnlyAndNoNetwork) {
  struct Case {
    std::string name, email, password;
    std::string message;
  };
  const std::string taken = "anna@example.test";
  // Each case is checked with and without typed servers, and only the first problem is reported:
  // name, then address, then password, then duplicate. The all-empty case gets only the name
  // error. "anna.example.test" with no password gets the address error. The duplicate is found
  // after trimming the no-break space.
  const std::vector<Case> cases = {
      {"", "", "", ADD_NAME_MISSING_MESSAGE},
      {" \u00a0\u2003", "anna@example.test", "pw", ADD_NAME_MISSING_MESSAGE},
      {"Anna", "anna.example.test", "", BAD_ADDRESS_MESSAGE},
      {"Anna", "anna@", "pw", BAD_ADDRESS_MESSAGE},
      {"Anna", "@example.test", "pw", BAD_ADDRESS_MESSAGE},
      {"Anna", "an na@example.test", "pw", BAD_ADDRESS_MESSAGE},
      {"Anna", "anna@exa mple.test", "pw", BAD_ADDRESS_MESSAGE},
      {"Anna", "anna@example.test", " \t ", ADD_PASSWORD_MISSING_MESSAGE},
      {"Anna", "  anna@example.test\u00a0", "pw", ACCOUNT_EXISTS_MESSAGE},
  };
  for (const auto& c : cases) {
    AppStateFixture f;
    f.add_account(test::imap_account(taken, "imap.example.test", 993));
    FakeNetwork fake;
    servers_accept(fake);
    for (bool with_servers : {false, true}) {
      auto r = add_account(f.app(), c.name, c.email, c.password,
                           with_servers ? std::optional(typed_servers()) : std::nullopt,
                           fake.net());
      ASSERT_FALSE(r.ok()) << c.email;
      EXPECT_EQ(r.error(), CommandError::input(c.message)) << c.name << "|" << c.email;
    }
    // Validation never reaches the network.
    EXPECT_TRUE(fake.calls().empty()) << c.email;
    EXPECT_EQ(listed_ids(f), std::vector<std::string>{taken});
    EXPECT_FALSE(f.app().wake.load());
  }
}

TEST(AddAccountValidation, AddressesTheSmtpClientCanSendFrom) {
  const std::string local64(64, 'a');
  struct Case {
    std::string address;
    bool ok;
  };
  // A local part of 64 characters passes and 65 fails. A quoted local part and an address literal
  // pass. A doubled @, a missing @, a double dot, a trailing dot in the local part and an address
  // with CRLF and a command after it fail.
  const std::vector<Case> cases = {
      {"anna@example.test", true},
      {"Anna.Berg+post@Example.TEST", true},
      {"\"anna berg\"@example.test", true},
      {"anna@[192.0.2.1]", true},
      {local64 + "@example.test", true},
      {local64 + "a@example.test", false},
      {"anna@@example.test", false},
      {"anna", false},
      {"anna@example..test", false},
      {"anna.@example.test", false},
      {"anna@example.test\r\nRCPT TO:<x@y>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_acceptable_address(c.address), c.ok) << c.address;
}

TEST(AddAccount, PresetAddressIsTestedOnTheProvidersServersAndStored) {
  AppStateFixture f;
  FakeNetwork fake;
  fake.imap("imap.gmail.com:993", Status());
  fake.smtp("smtp.gmail.com:465", Status());
  // The name and address are trimmed, with the no-break space included, and the address keeps its
  // letter case as the id. The password's group spaces are removed.
  auto r = add_account(f.app(), "  Anna Berg ", " \u00a0Anna.Berg@gmail.com ", " abcd efgh ijkl mnop ",
                       std::nullopt, fake.net());
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->kind, AddAccountResult::Kind::Added);

  Account expected;
  expected.id = expected.email = "Anna.Berg@gmail.com";
  expected.name = "Anna Berg";
  expected.provider = "gmail";
  expected.imap_host = "imap.gmail.com";
  expected.imap_port = 993;
  expected.smtp_host = "smtp.gmail.com";
  expected.smtp_port = 465;
  // The first account gets colour 0.
  expected.color = ACCOUNT_COLORS[0];
  expected = with_provider_info(expected);
  EXPECT_EQ(r->account, expected);
  EXPECT_EQ(r->account.label, "Gmail");
  EXPECT_TRUE(r->account.app_password);

  // An app password is typed in groups; the spaces go. No DNS question for a known domain.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                              "imap imap.gmail.com:993 Anna.Berg@gmail.com abcdefghijklmnop",
                              "smtp smtp.gmail.com:465 Anna.Berg@gmail.com abcdefghijklmnop"}));
  EXPECT_EQ(stored_password(f, expected.id), "abcdefghijklmnop");
  EXPECT_EQ(f.app().passwords.at(expected.id), "abcdefghijklmnop");
  EXPECT_EQ(listed_ids(f), std::vector<std::string>{expected.id});
  EXPECT_EQ(test::read_file(f.dir / ACCOUNTS_FILE_NAME), accounts_file_text({expected}));
  EXPECT_TRUE(f.app().wake.load());
  EXPECT_EQ(dump_compact(add_account_result_json(*r)),
            R"({"status":"added","account":)" + account_to_json(expected) + "}");
}

TEST(AddAccount, CaseMakesAnotherAccountAndColoursGoRound) {
  AppStateFixture f;
  FakeNetwork fake;
  servers_accept(fake);
  const std::vector<std::string> ids = {"anna@example.test", "Anna@example.test",
                                        "ANNA@example.test", "b@example.test", "c@example.test",
                                        "d@example.test"};
  // The three case variants of one address become three accounts. Colours repeat after five: the
  // sixth account (i = 5) gets colour 0 again, and the list keeps the order of addition.
  for (size_t i = 0; i < ids.size(); ++i) {
    auto r = add_account(f.app(), "N", ids[i], "pw", typed_servers(), fake.net());
    ASSERT_TRUE(r.ok()) << ids[i] << ": " << r.error().message;
    EXPECT_EQ(r->account.color, ACCOUNT_COLORS[i % 5]) << ids[i];
  }
  EXPECT_EQ(listed_ids(f), ids);
}

TEST(AddAccount, RoadsByDomainAndMailExchangers) {
  struct Case {
    const char* what;
    std::string email;
    std::vector<std::string> mx;
    bool typed;
    // Expected: the error kind, or the provider of the added account, or need_servers.
    std::string outcome;
    size_t mx_questions;
  };
  // The outcome is an error kind, a provider key or need_servers, together with the number of MX
  // questions. Refused domains are refused without any question unless servers are typed; typed
  // servers are then tested and make a custom account. The gmail exchanger wins even when listed
  // after another preset's. A name that only ends like it does not match, and no match leads to
  // guessing.
  const std::vector<Case> cases = {
      {"Microsoft by domain", "anna@hotmail.se", {}, false, "unsupported", 0},
      {"Microsoft by domain, typed servers are tested", "anna@outlook.com", {}, true, "custom", 0},
      {"Google mail exchanger", "anna@firma.test", {"aspmx.l.google.com"}, false, "gmail", 1},
      {"Google wins over a better Loopia exchanger", "anna@firma.test",
       {"mx1.loopia.se", "alt1.aspmx.l.google.com"}, false, "gmail", 1},
      {"googlemail exchanger", "anna@firma.test", {"aspmx.googlemail.com"}, false, "gmail", 1},
      {"Microsoft exchanger", "anna@firma.test", {"firma-test.olc.protection.outlook.com"}, false,
       "unsupported", 1},
      {"One.com exchanger", "anna@firma.test", {"mx1.pub.mailpod3-cph3.one.com"}, false, "onecom",
       1},
      {"Loopia exchanger", "anna@firma.test", {"mailcluster.loopia.se"}, false, "loopia", 1},
      {"a name that only ends like Google's", "anna@firma.test", {"mx.notgoogle.com"}, false,
       "need_servers", 1},
      {"no exchangers: guessing", "anna@firma.test", {}, false, "need_servers", 1},
  };
  for (const auto& c : cases) {
    AppStateFixture f;
    FakeNetwork fake;
    fake.mx(c.mx);
    servers_accept(fake);
    // Every preset's servers accept, so a preset outcome depends only on which road was taken.
    for (const auto& p : PROVIDER_PRESETS) {
      fake.imap(std::string(p.imap_host) + ":" + std::to_string(p.imap_port), Status());
      fake.smtp(std::string(p.smtp_host) + ":" + std::to_string(p.smtp_port), Status());
    }
    auto r = add_account(f.app(), "Anna", c.email, "pw",
                         c.typed ? std::optional(typed_servers()) : std::nullopt, fake.net());
    std::string outcome;
    if (!r.ok()) {
      outcome = error_kind_text(r.error().kind);
      if (outcome == "unsupported") {
        // Refusals must be exactly microsoft_refusal.
        EXPECT_EQ(r.error(), microsoft_refusal()) << c.what;
      }
    } else if (r->kind == AddAccountResult::Kind::NeedServers) {
      outcome = "need_servers";
    } else {
      outcome = r->account.provider;
      if (const ProviderPreset* p = preset_by_key(outcome)) {
        // A preset account must use the preset's IMAP host and name as its label.
        EXPECT_EQ(r->account.imap_host, p->imap_host) << c.what;
        EXPECT_EQ(r->account.label, p->name) << c.what;
      }
    }
    EXPECT_EQ(outcome, c.outcome) << c.what;
    EXPECT_EQ(fake.count("mx "), c.mx_questions) << c.what;
    if (c.outcome == "unsupported") {
      // A refused address makes no call other than its MX questions, so no login is tried.
      EXPECT_EQ(fake.calls().size(), c.mx_questions) << c.what;
    }
  }
}

TEST(AddAccount, GuessingThatFindsOnlyIncomingStoresNothing) {
  AppStateFixture f;
  FakeNetwork fake;
  // Guessing finds only mail.firma.test:993 for incoming mail; no SMTP server accepts. The guess
  // still offers smtp.firma.test:465, and nothing is stored.
  fake.imap("mail.firma.test:993", Status());
  auto r = add_account(f.app(), "Anna", "anna@firma.test", " pw ", std::nullopt, fake.net());
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->kind, AddAccountResult::Kind::NeedServers);
  EXPECT_EQ(dump_compact(add_account_result_json(*r)),
            R"({"status":"need_servers","guess":{"imap_host":"mail.firma.test","imap_port":993,)"
            R"("smtp_host":"smtp.firma.test","smtp_port":465,"username":""}})");
  expect_nothing_stored(f, "anna@firma.test", "need_servers");
  // The custom road trims the password.
  EXPECT_EQ(fake.count("imap mail.firma.test:993 anna@firma.test pw"), 1u);
}

TEST(AddAccount, GuessingThatFindsBothStoresWithoutAnotherTest) {
  AppStateFixture f;
  FakeNetwork fake;
  fake.imap("imap.firma.test:993", Status());
  // resolvable makes send.firma.test known to DNS, and the guessed SMTP server accepts on 587.
  fake.resolvable("send.firma.test");
  fake.smtp("send.firma.test:587", Status());
  auto r = add_account(f.app(), "Anna", "anna@firma.test", "pw", std::nullopt, fake.net());
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->kind, AddAccountResult::Kind::Added);
  // Both guesses accepted, so the account is stored as custom without another test. The label is
  // the IMAP host, the username stays empty and the custom password help is used.
  EXPECT_EQ(r->account.provider, "custom");
  EXPECT_EQ(r->account.imap_host, "imap.firma.test");
  EXPECT_EQ(r->account.smtp_host, "send.firma.test");
  EXPECT_EQ(r->account.smtp_port, 587);
  EXPECT_EQ(r->account.username, "");
  EXPECT_EQ(r->account.label, "imap.firma.test");
  EXPECT_EQ(r->account.password_help, CUSTOM_PASSWORD_HELP);
  EXPECT_EQ(fake.count("imap "), 2u);  // the two probes, nothing after them
  EXPECT_EQ(fake.count("smtp "), 2u);
  EXPECT_EQ(stored_password(f, "anna@firma.test"), "pw");
}

TEST(AddAccount, GuessingRefusedEndsWithTheServersError) {
  AppStateFixture f;
  FakeNetwork fake;
  // A refused guessed IMAP login ends the addition with the server's error, not with need_servers.
  fake.imap("imap.firma.test:993", IMAP_REFUSED);
  auto r = add_account(f.app(), "Anna", "anna@firma.test", "pw", std::nullopt, fake.net());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IMAP_REFUSED);
  expect_nothing_stored(f, "anna@firma.test", "refused");
}

TEST(AddAccount, TypedServersOfAProviderMakeAProviderAccount) {
  AppStateFixture f;
  FakeNetwork fake;
  fake.imap("imap.gmail.com:993", Status());
  fake.smtp("smtp.gmail.com:465", Status());
  // " IMAP.Gmail.COM:143 " is trimmed and lowercased and loses its port, and then matches the
  // gmail preset. The preset's SMTP server and ports replace the typed ones and the username is
  // dropped. The group space leaves the password: "ab cd" becomes "abcd".
  auto r = add_account(f.app(), "Anna", "anna@firma.test", "ab cd",
                       Servers{" IMAP.Gmail.COM:143 ", 143, "smtp.other.test", 25, "someone"},
                       fake.net());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->account.provider, "gmail");
  EXPECT_EQ(r->account.smtp_host, "smtp.gmail.com");
  EXPECT_EQ(r->account.smtp_port, 465);
  EXPECT_EQ(r->account.imap_port, 993);
  EXPECT_EQ(r->account.username, "");
  EXPECT_EQ(stored_password(f, "anna@firma.test"), "abcd");
}

TEST(AddAccount, TypedServersKeepADifferentUsername) {
  AppStateFixture f;
  FakeNetwork fake;
  servers_accept(fake);
  // The username " anna1 " is trimmed and used for both logins, and the host is lowercased.
  auto r = add_account(f.app(), "Anna", "anna@firma.test", "pw",
                       Servers{"Imap.Example.test", 993, "smtp.example.test", 465, " anna1 "},
                       fake.net());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->account.username, "anna1");
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"imap imap.example.test:993 anna1 pw",
                                                    "smtp smtp.example.test:465 anna1 pw"}));
}

TEST(AddAccount, AppPasswordHintOnlyForTheIncomingRefusal) {
  const std::string hint =
      "Inloggningen misslyckades. iCloud kräver ett app-lösenord – inte det vanliga lösenordet. "
      "Se instruktionen nedan.";
  // Only an IMAP refusal at the icloud preset becomes the app-password hint. When IMAP accepts,
  // the SMTP refusal comes back unchanged. Either way nothing is stored.
  for (bool imap_refuses : {true, false}) {
    AppStateFixture f;
    FakeNetwork fake;
    fake.imap("imap.mail.me.com:993", imap_refuses ? Status(IMAP_REFUSED) : Status());
    fake.smtp("smtp.mail.me.com:587", SMTP_REFUSED);
    auto r = add_account(f.app(), "Anna", "anna@icloud.com", "pw", std::nullopt, fake.net());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), imap_refuses ? CommandError::auth(hint) : SMTP_REFUSED);
    expect_nothing_stored(f, "anna@icloud.com", imap_refuses ? "imap" : "smtp");
  }
  // Typed servers get the hint too.
  AppStateFixture f;
  FakeNetwork fake;
  fake.imap("imap.mail.me.com:993", IMAP_REFUSED);
  // Typed servers at the icloud preset's IMAP host get the same hint.
  auto r = add_account(f.app(), "Anna", "anna@firma.test", "pw",
                       Servers{"imap.mail.me.com", 993, "x.test", 1, ""}, fake.net());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::auth(hint));
}

TEST(AddAccount, UnwritableAccountsFileFailsButTheAccountStaysForThisRun) {
  AppStateFixture f;
  // data_dir lies under a regular file, so the accounts file cannot be written.
  test::write_file(f.dir / "not-a-folder", "x");
  f.app().data_dir = f.dir / "not-a-folder" / "data";
  FakeNetwork fake;
  servers_accept(fake);
  auto r = add_account(f.app(), "Anna", "anna@example.test", "pw", typed_servers(), fake.net());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message.rfind("Det gick inte att läsa eller skriva en fil (", 0), 0u)
      << r.error().message;
  // The addition fails, but the account stays listed with its credential for this run. Wake is not
  // set.
  EXPECT_EQ(listed_ids(f), std::vector<std::string>{"anna@example.test"});
  EXPECT_EQ(get_accounts(f.app()).size(), 1u);
  EXPECT_EQ(stored_password(f, "anna@example.test"), "pw");
  EXPECT_FALSE(f.app().wake.load());
}

TEST(AddAccount, CredentialStoreFailureKeepsNothing) {
  AppStateFixture f;
  // The credential store refuses every call, and its reason appears inside the error message.
  f.credentials->unavailable = true;
  FakeNetwork fake;
  servers_accept(fake);
  auto r = add_account(f.app(), "Anna", "anna@example.test", "pw", typed_servers(), fake.net());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::other("Lösenordslagringen fungerar inte (store unavailable)."));
  // Turned on again so stored_password can read, and so show that nothing was stored.
  f.credentials->unavailable = false;
  expect_nothing_stored(f, "anna@example.test", "store down");
}

// Two additions of one address that both passed the duplicate check (a double click, two
// windows): one account, one id, and the credential holds the password of the one that won.
TEST(AddAccountRace, TwoAddsOfOneAddressMakeOneAccount) {
  AppStateFixture f;
  FakeNetwork fake;
  servers_accept(fake);
  // Each thread's IMAP login waits until both threads are inside it, so both have passed the
  // duplicate check before either stores.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  fake.on_imap_login = [&](const Account&, const std::string&) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return inside == 2; });  // both are past the first check now
  };
  std::vector<std::optional<Result<AddAccountResult>>> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      results[i].emplace(add_account(f.app(), "Anna " + std::to_string(i), "anna@example.test",
                                     "pw-" + std::to_string(i), typed_servers(), fake.net()));
    });
  for (auto& t : threads) t.join();

  // Exactly one result may be ok. The other must be the ACCOUNT_EXISTS input error.
  int added = -1;
  for (int i = 0; i < 2; ++i) {
    if (results[i]->ok()) {
      EXPECT_EQ(added, -1) << "both were added";
      added = i;
    } else {
      EXPECT_EQ(results[i]->error(), CommandError::input(ACCOUNT_EXISTS_MESSAGE));
    }
  }
  ASSERT_NE(added, -1);
  EXPECT_EQ(listed_ids(f), std::vector<std::string>{"anna@example.test"});
  // List, credential, cache and file must all carry the winner's name and password, never a mix of
  // the two.
  EXPECT_EQ(f.app().accounts[0].name, "Anna " + std::to_string(added));
  EXPECT_EQ(stored_password(f, "anna@example.test"), "pw-" + std::to_string(added));
  EXPECT_EQ(f.app().passwords.at("anna@example.test"), "pw-" + std::to_string(added));
  auto from_file = load_accounts(f.dir.path());
  ASSERT_EQ(from_file.size(), 1u);
  EXPECT_EQ(from_file[0].name, "Anna " + std::to_string(added));
}

TEST(AddAccountRace, TheStoreStepRefusesAnIdAlreadyListedAndWritesNothing) {
  AppStateFixture f;
  Account first = test::imap_account("anna@example.test", "imap.example.test", 993);
  // Calls the store step directly. The first store succeeds, and wake is reset afterwards so a
  // later set can be seen.
  ASSERT_TRUE(store_new_account(f.app(), first, "first").ok());
  f.app().wake = false;
  Account second = first;
  second.name = "Second";
  // A second store of the same id is refused. The name ("Test", from imap_account), the
  // credential, the cache and wake all stay as the first store left them.
  auto r = store_new_account(f.app(), second, "second");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::input(ACCOUNT_EXISTS_MESSAGE));
  EXPECT_EQ(listed_ids(f), std::vector<std::string>{"anna@example.test"});
  EXPECT_EQ(f.app().accounts[0].name, "Test");
  EXPECT_EQ(stored_password(f, "anna@example.test"), "first");
  EXPECT_EQ(f.app().passwords.at("anna@example.test"), "first");
  EXPECT_FALSE(f.app().wake.load());
}

}  // namespace add_account_test
}  // namespace ormel
