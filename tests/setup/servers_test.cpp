// Cleaning typed servers, the decisions of guessing and the login tests, without servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "fake_network.h"
#include "setup/servers.h"

namespace ormel {
namespace {

using test::FakeNetwork;
using test::IMAP_REFUSED;
using test::SMTP_REFUSED;
using test::UNREACHABLE;

TEST(NormalizeHost, CleansWhatUsersTypeAndPaste) {
  struct Case {
    std::string typed, expected;
  };
  const std::vector<Case> cases = {
      {"  IMAP.Example.TEST:993 ", "imap.example.test"},
      {"https://Mail.Example.test:8443/webmail/index.html", "mail.example.test"},
      {"imaps://imap.example.test", "imap.example.test"},
      {"imap.example.test:", "imap.example.test"},
      {"imap.example.test:99a", "imap.example.test:99a"},
      {"imap.example.test.", "imap.example.test"},
      {"imap.example.test..", "imap.example.test"},
      {"imap.example.test/path", "imap.example.test"},
      {"imap.example.test extra words", "imap.example.test"},
      {"\u00a0\tIMAP.example.test\u2003", "imap.example.test"},  // Unicode spaces at the ends
      {"ÅÄÖ.Example.test", "ÅÄÖ.example.test"},                  // only A to Z lower-cased
      {"a://b://Host.test", "host.test"},                          // the last scheme counts
      {"", ""},
      {"   ", ""},
      {"...", ""},
  };
  // Streaming the typed string names the failing case in the output, since the loop would
  // otherwise report every failure the same way.
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.typed), c.expected) << c.typed;
}

TEST(NormalizeServers, ReportsTheFirstProblemInOrder) {
  struct Case {
    Servers typed;
    std::string message;  // empty: accepted
  };
  // Each case fixes the problem of the one before it, so the expected order is: IMAP host, then
  // SMTP host, then ports. " / " normalises to an empty host and so counts as missing. A zero on
  // either port gives the same port message.
  const std::vector<Case> cases = {
      {{"", 0, "", 0, ""}, IMAP_HOST_MISSING_MESSAGE},
      {{" / ", 993, "smtp.example.test", 465, ""}, IMAP_HOST_MISSING_MESSAGE},
      {{"imap.example.test", 0, "", 465, ""}, SMTP_HOST_MISSING_MESSAGE},
      {{"imap.example.test", 0, "smtp.example.test", 465, ""}, PORT_MISSING_MESSAGE},
      {{"imap.example.test", 993, "smtp.example.test", 0, ""}, PORT_MISSING_MESSAGE},
      {{"imap.example.test", 993, "smtp.example.test", 465, ""}, ""},
  };
  for (const auto& c : cases) {
    auto r = normalize_servers(c.typed);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.typed.imap_host;
    } else {
      // ASSERT ends the test at the first case that wrongly succeeds, so error() is never read
      // from an ok result.
      ASSERT_FALSE(r.ok()) << c.message;
      EXPECT_EQ(r.error(), CommandError::input(c.message));
    }
  }
  // Cleaning runs normalize_host on both hosts and trims the username, including its non-breaking
  // space. Here " IMAP.example.test:993" becomes "imap.example.test" and "smtp.example.test."
  // loses its dot, while both ports are kept as given.
  auto cleaned = normalize_servers({" IMAP.example.test:993", 993, "smtp.example.test.", 587,
                                    " \u00a0anna ", });
  ASSERT_TRUE(cleaned.ok());
  EXPECT_EQ(*cleaned, (Servers{"imap.example.test", 993, "smtp.example.test", 587, "anna"}));
}

TEST(ApplyServers, CopiesServersAndKeepsOnlyADifferentUsername) {
  Account a;
  a.email = "Anna@Example.test";
  a.provider = "custom";
  a.name = "Anna";
  struct Case {
    std::string username, stored;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"anna@example.TEST", ""},
                                         {"anna", "anna"},
                                         {"anna@example.test.x", "anna@example.test.x"}}) {
    // Each case starts from a copy holding the stale username "old", which shows that an empty or
    // redundant username clears it rather than leaving it.
    Account copy = a;
    copy.username = "old";
    apply_servers({"imap.x.test", 143, "smtp.x.test", 587, c.username}, copy);
    EXPECT_EQ(copy.username, c.stored) << c.username;
    EXPECT_EQ(copy.imap_host, "imap.x.test");
    EXPECT_EQ(copy.imap_port, 143);
    EXPECT_EQ(copy.smtp_host, "smtp.x.test");
    EXPECT_EQ(copy.smtp_port, 587);
    EXPECT_EQ(copy.provider, "custom");
    EXPECT_EQ(copy.name, "Anna");
  }
}

// default_servers takes each side from the guess when it was found. Otherwise it falls back to
// imap. or smtp. on the domain, with ports 993 and 465. The username is always empty here, and a
// found SMTP candidate keeps its own port, such as 587.
TEST(DefaultServers, FoundServersElseTheUsualNames) {
  ServerGuess none;
  EXPECT_EQ(default_servers(none, "example.test"),
            (Servers{"imap.example.test", 993, "smtp.example.test", 465, ""}));
  ServerGuess imap_only{Candidate{"mail.example.test", 993}, std::nullopt};
  EXPECT_EQ(default_servers(imap_only, "example.test"),
            (Servers{"mail.example.test", 993, "smtp.example.test", 465, ""}));
  ServerGuess both{Candidate{"imap.example.test", 993}, Candidate{"send.example.test", 587}};
  EXPECT_EQ(default_servers(both, "example.test"),
            (Servers{"imap.example.test", 993, "send.example.test", 587, ""}));
  // servers_json writes all five fields under snake_case keys, with the ports as numbers and the
  // empty username as "".
  EXPECT_EQ(dump_compact(servers_json(default_servers(both, "example.test"))),
            R"({"imap_host":"imap.example.test","imap_port":993,"smtp_host":"send.example.test",)"
            R"("smtp_port":587,"username":""})");
}

TEST(Candidates, OrderAndDuplicates) {
  // dedup_candidates keeps the first occurrence of each host and port pair in the original order.
  // Host comparison is case-sensitive, so {"a",2} and {"A",1} survive, while the repeated {"a",1}
  // and {"b",1} are dropped.
  EXPECT_EQ(dedup_candidates({{"a", 1}, {"b", 1}, {"a", 1}, {"a", 2}, {"A", 1}, {"b", 1}}),
            (std::vector<Candidate>{{"a", 1}, {"b", 1}, {"a", 2}, {"A", 1}}));
  // imap.d.test is tried before mail.d.test, both on 993.
  EXPECT_EQ(imap_candidates("d.test"),
            (std::vector<Candidate>{{"imap.d.test", 993}, {"mail.d.test", 993}}));
  // SMTP candidates are smtp., mail. and send. on the domain, each on 465 then 587. The found IMAP
  // host is appended on both ports only when it is not already among them. With mail.d.test
  // nothing is added and the list stays at 6, and with no IMAP host it is also 6.
  EXPECT_EQ(smtp_candidates("d.test", Candidate{"imap.d.test", 993}),
            (std::vector<Candidate>{{"smtp.d.test", 465},
                                    {"smtp.d.test", 587},
                                    {"mail.d.test", 465},
                                    {"mail.d.test", 587},
                                    {"send.d.test", 465},
                                    {"send.d.test", 587},
                                    {"imap.d.test", 465},
                                    {"imap.d.test", 587}}));
  EXPECT_EQ(smtp_candidates("d.test", Candidate{"mail.d.test", 993}).size(), 6u);
  EXPECT_EQ(smtp_candidates("d.test", std::nullopt).size(), 6u);
}

// pick_probe_result reads outcomes in candidate order. The first success wins even when a refusal
// comes before it. Without any success, the first IMAP or SMTP refusal is reported. Other errors,
// including an input error, and an empty list give None.
TEST(PickProbeResult, CandidateOrderDecides) {
  const std::vector<Candidate> c = {{"first", 1}, {"second", 2}, {"third", 3}};
  const CommandError other = CommandError::other("E-postservern svarade med ett fel (x).");
  struct Case {
    std::vector<Status> outcomes;
    ProbePick::Kind kind;
    Candidate found;
    CommandError refusal;
  };
  const std::vector<Case> cases = {
      {{Status(), Status(), Status()}, ProbePick::Found, {"first", 1}, {}},
      {{IMAP_REFUSED, Status(), UNREACHABLE}, ProbePick::Found, {"second", 2}, {}},
      {{UNREACHABLE, IMAP_REFUSED, SMTP_REFUSED}, ProbePick::Refused, {}, IMAP_REFUSED},
      {{UNREACHABLE, other, SMTP_REFUSED}, ProbePick::Refused, {}, SMTP_REFUSED},
      {{UNREACHABLE, other, CommandError::input("x")}, ProbePick::None, {}, {}},
      {{}, ProbePick::None, {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    // The candidates are cut to the number of outcomes, so the empty case passes two empty
    // vectors.
    ProbePick p = pick_probe_result(std::vector<Candidate>(c.begin(), c.begin() + k.outcomes.size()),
                                    k.outcomes);
    EXPECT_EQ(p.kind, k.kind) << i;
    // found and refusal are compared only for the kind that fills them.
    if (k.kind == ProbePick::Found) {
      EXPECT_EQ(p.found, k.found) << i;
    }
    if (k.kind == ProbePick::Refused) {
      EXPECT_EQ(p.refusal, k.refusal) << i;
    }
  }
}

// The account as it is while being added: id and email hold the same address, and no hosts or
// ports are set.
Account account_being_added() {
  Account a;
  a.id = a.email = "anna@example.test";
  a.name = "Anna";
  a.provider = "custom";
  return a;
}

// The result must follow candidate order, not arrival order. imap. is held inside its login until
// mail. has logged in, and imap. is still chosen. On the SMTP side both ports of smtp. succeed,
// and 465 wins because it is listed first.
TEST(GuessServers, TheFirstCandidateWinsEvenWhenItAnswersLast) {
  FakeNetwork fake;
  fake.imap("imap.example.test:993", Status());
  fake.imap("mail.example.test:993", Status());
  // "imap." answers only after "mail." has answered.
  std::promise<void> mail_done;
  auto mail_done_future = mail_done.get_future().share();
  // The hook runs inside the fake's IMAP login and blocks only the imap. probe. The test can
  // therefore finish only if the two IMAP probes run at the same time.
  fake.on_imap_login = [&](const Account& a, const std::string&) {
    if (a.imap_host == "imap.example.test") {
      mail_done_future.wait();
    }
  };
  fake.resolvable("smtp.example.test");
  fake.smtp("smtp.example.test:587", Status());
  fake.smtp("smtp.example.test:465", Status());
  // The waiting is released by mail.'s login having been recorded.
  std::thread releaser([&] {
    while (fake.count("imap mail.example.test:993") == 0) std::this_thread::yield();
    mail_done.set_value();
  });
  auto guess = guess_servers(account_being_added(), "pw", fake.net());
  // The thread is joined before any ASSERT can return, so it never outlives the fake or the
  // promise it uses.
  releaser.join();
  ASSERT_TRUE(guess.ok()) << guess.error().message;
  EXPECT_EQ(guess->imap, (Candidate{"imap.example.test", 993}));
  EXPECT_EQ(guess->smtp, (Candidate{"smtp.example.test", 465}));
  // Every probe logs in with the whole address.
  for (const auto& call : fake.calls())
    if (call.rfind("imap", 0) == 0 || call.rfind("smtp", 0) == 0) {
      // Each recorded IMAP or SMTP call carries the username and password. The whole email address
      // is expected as the username, never a shortened form.
      EXPECT_NE(call.find(" anna@example.test pw"), std::string::npos) << call;
    }
}

TEST(GuessServers, RefusalsAndWhatIsTriedAfterThem) {
  struct Case {
    const char* what;
    Status imap_host, mail_host;
    std::vector<std::string> resolvable;
    std::vector<std::pair<std::string, Status>> smtp;
    // Expected:
    std::optional<CommandError> error;
    std::optional<Candidate> imap, smtp_found;
    size_t smtp_probes;
    size_t resolves;
  };
  // Resolves equal the SMTP candidate count: 6, or 8 when the found imap. host adds its own name,
  // and 0 when a refusal without any success ends the guess before SMTP. Each resolvable name is
  // probed on both 465 and 587. So two resolvable names give 4 probes, and there the SMTP refusal
  // is returned as the error, discarding the IMAP server already found.
  const std::vector<Case> cases = {
      {"one refuses, the other is unreachable: the refusal, no SMTP tried", IMAP_REFUSED,
       UNREACHABLE, {"smtp.example.test"}, {}, IMAP_REFUSED, {}, {}, 0, 0},
      {"one succeeds, the other refuses: the success", IMAP_REFUSED, Status(),
       {"smtp.example.test"}, {{"smtp.example.test:587", Status()}}, std::nullopt,
       Candidate{"mail.example.test", 993}, Candidate{"smtp.example.test", 587}, 2, 6},
      {"no SMTP name resolves: no SMTP probe", Status(), UNREACHABLE, {}, {}, std::nullopt,
       Candidate{"imap.example.test", 993}, std::nullopt, 0, 8},
      {"the IMAP server's own name is tried for sending", Status(), UNREACHABLE,
       {"imap.example.test"}, {{"imap.example.test:465", Status()}}, std::nullopt,
       Candidate{"imap.example.test", 993}, Candidate{"imap.example.test", 465}, 2, 8},
      {"an SMTP refusal drops the IMAP server found", Status(), UNREACHABLE,
       {"smtp.example.test", "send.example.test"},
       {{"smtp.example.test:465", UNREACHABLE}, {"send.example.test:587", SMTP_REFUSED}},
       SMTP_REFUSED, {}, {}, 4, 8},
      {"nothing answers anywhere: an empty guess", UNREACHABLE, UNREACHABLE,
       {"smtp.example.test"}, {}, std::nullopt, std::nullopt, std::nullopt, 2, 6},
  };
  for (const auto& c : cases) {
    FakeNetwork fake;
    fake.imap("imap.example.test:993", c.imap_host);
    fake.imap("mail.example.test:993", c.mail_host);
    for (const auto& n : c.resolvable) fake.resolvable(n);
    for (const auto& [hp, outcome] : c.smtp) fake.smtp(hp, outcome);
    auto guess = guess_servers(account_being_added(), "pw", fake.net());
    if (c.error) {
      ASSERT_FALSE(guess.ok()) << c.what;
      EXPECT_EQ(guess.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(guess.ok()) << c.what;
      EXPECT_EQ(guess->imap, c.imap) << c.what;
      EXPECT_EQ(guess->smtp, c.smtp_found) << c.what;
    }
    // Both IMAP candidates are probed in every case, even when the first one already succeeded or
    // refused.
    EXPECT_EQ(fake.count("imap "), 2u) << c.what;
    EXPECT_EQ(fake.count("smtp "), c.smtp_probes) << c.what;
    EXPECT_EQ(fake.count("resolve "), c.resolves) << c.what;
  }
}

// The same account with hosts and ports typed in, which test_login uses as they stand instead of
// guessing.
Account typed_account() {
  Account a = account_being_added();
  a.imap_host = "imap.example.test";
  a.imap_port = 993;
  a.smtp_host = "smtp.example.test";
  a.smtp_port = 465;
  return a;
}

// test_login logs in to IMAP first and tries SMTP only after IMAP passes. Only an unreachable
// server is turned into an input error. If the server's own name resolves, the port is blamed. If
// only the reference name resolves, the spelling of the host is blamed. If nothing resolves, the
// unreachable error is kept. Refusals and TLS errors pass through unchanged.
TEST(TestLogin, ExplainsUnreachableServersAndPassesEverythingElse) {
  const std::string port_imap =
      "Servern \u201dimap.example.test\u201d för inkommande e-post svarar inte på port 993. "
      "Kontrollera portnumret.";
  const std::string port_smtp =
      "Servern \u201dsmtp.example.test\u201d för utgående e-post svarar inte på port 465. "
      "Kontrollera portnumret.";
  const std::string missing_imap =
      "Servern \u201dimap.example.test\u201d för inkommande e-post finns inte. Kontrollera "
      "stavningen.";
  const CommandError tls_error = CommandError::other("TLS-fel: x");
  struct Case {
    const char* what;
    Status imap, smtp;
    std::vector<std::string> resolvable;
    Status expected;
    size_t smtp_logins;
  };
  const std::vector<Case> cases = {
      {"both log in", Status(), Status(), {}, Status(), 1},
      {"IMAP port closed", UNREACHABLE, Status(), {"imap.example.test"},
       CommandError::input(port_imap), 0},
      {"IMAP name misspelt", UNREACHABLE, Status(), {"mailin.telia.com"},
       CommandError::input(missing_imap), 0},
      {"no name resolves", UNREACHABLE, Status(), {}, UNREACHABLE, 0},
      {"IMAP refusal unchanged", IMAP_REFUSED, Status(), {}, IMAP_REFUSED, 0},
      {"IMAP TLS failure unchanged", tls_error, Status(), {}, tls_error, 0},
      {"SMTP port closed", Status(), UNREACHABLE, {"smtp.example.test"},
       CommandError::input(port_smtp), 1},
      {"SMTP refusal unchanged after IMAP passed", Status(), SMTP_REFUSED, {}, SMTP_REFUSED, 1},
  };
  for (const auto& c : cases) {
    FakeNetwork fake;
    fake.imap("imap.example.test:993", c.imap);
    fake.smtp("smtp.example.test:465", c.smtp);
    for (const auto& n : c.resolvable) fake.resolvable(n);
    Status r = test_login(typed_account(), "pw", fake.net());
    // Success is compared first, and errors are compared only when both results failed. A wrong
    // success therefore shows as one mismatch instead of reading error() on an ok status.
    EXPECT_EQ(r.ok(), c.expected.ok()) << c.what;
    if (!c.expected.ok() && !r.ok()) {
      EXPECT_EQ(r.error(), c.expected.error()) << c.what;
    }
    // One SMTP login happens exactly when IMAP passed, and none happen after any IMAP failure.
    EXPECT_EQ(fake.count("smtp "), c.smtp_logins) << c.what;
  }
}

// explain_unreachable_server first resolves the host with its own port, then a fixed reference
// name on 993. Here only the reference resolves, so the host is reported as not existing, with the
// given word placed in the message.
TEST(ExplainUnreachableServer, AsksTheResolverAboutTheHostThenTheReference) {
  FakeNetwork fake;
  fake.resolvable("mailin.telia.com");
  CommandError e = explain_unreachable_server("smtp.exampel.test", 587, "utgående", fake.net());
  EXPECT_EQ(e, CommandError::input("Servern \u201dsmtp.exampel.test\u201d för utgående e-post finns "
                                   "inte. Kontrollera stavningen."));
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"resolve smtp.exampel.test:587", "resolve mailin.telia.com:993"}));
}

TEST(ServersArgument, ReadLikeThePageSendsItAndRejectedBeforeTheBody) {
  // The handler is nullptr because only read_args is exercised: a rejected argument must be
  // reported without any command body running.
  CommandSpec spec{"change_servers", Route::Async, true,
                   {{"id", ArgType::Text}, {"servers", ArgType::Servers},
                    {"password", ArgType::OptText}},
                   nullptr};
  struct Case {
    const char* args;
    std::optional<Servers> read;  // none: rejected with `rejection`
    std::string rejection;
  };
  // Servers may come as an object, with keys in any order, unknown keys ignored and username
  // optional, or as an array of four or five items. Missing fields, ports beyond the u16 range, an
  // array of three, and a port given as a string are rejected with a message naming the argument
  // and the command. A missing id is reported under id even though servers is valid.
  const std::vector<Case> cases = {
      {R"({"id":"a","servers":{"imap_host":"i","imap_port":993,"smtp_host":"s","smtp_port":465}})",
       Servers{"i", 993, "s", 465, ""}, ""},
      {R"({"id":"a","servers":{"smtp_port":587,"username":"u","imap_host":"i","imap_port":143,"smtp_host":"s","extra":[1]}})",
       Servers{"i", 143, "s", 587, "u"}, ""},
      {R"({"id":"a","servers":["i",993,"s",465]})", Servers{"i", 993, "s", 465, ""}, ""},
      {R"({"id":"a","servers":["i",993,"s",465,"u"]})", Servers{"i", 993, "s", 465, "u"}, ""},
      {R"({"id":"a","servers":{"imap_host":"i","imap_port":993,"smtp_host":"s"}})", std::nullopt,
       "invalid args `servers` for command `change_servers`: missing field `smtp_port`"},
      {R"({"id":"a","servers":{"imap_host":"i","imap_port":70000,"smtp_host":"s","smtp_port":1}})",
       std::nullopt,
       "invalid args `servers` for command `change_servers`: invalid value: integer `70000`, "
       "expected u16"},
      {R"({"id":"a","servers":["i",993,"s"]})", std::nullopt,
       "invalid args `servers` for command `change_servers`: invalid length 3, expected struct "
       "Servers with 5 elements"},
      {R"({"id":"a","servers":["i","993","s",465]})", std::nullopt,
       "invalid args `servers` for command `change_servers`: invalid type: string \"993\", "
       "expected u16"},
      {R"({"servers":["i",993,"s",465]})", std::nullopt,
       "invalid args `id` for command `change_servers`: command change_servers missing required "
       "key id"},
  };
  for (const auto& c : cases) {
    ArgValues values;
    // read_args returns a rejection message or nothing. The arguments it read are looked up
    // afterwards by name in values.
    auto rejection = read_args(spec, Json::parse(c.args), values);
    if (c.read) {
      ASSERT_FALSE(rejection) << c.args << ": " << *rejection;
      // servers_from_args turns the stored JSON into Servers, and an absent username reads as "".
      EXPECT_EQ(servers_from_args(values.json("servers")), *c.read) << c.args;
    } else {
      ASSERT_TRUE(rejection) << c.args;
      EXPECT_EQ(*rejection, c.rejection);
    }
  }
}

}  // namespace
}  // namespace ormel
