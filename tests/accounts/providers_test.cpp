/*
 * Tests the provider presets and the account helpers built on them. The first test is a table of
 * cases: each lambda returns a string that is compared with the expected string. Helper functions
 * turn accounts, domain classes, preset pointers and errors into strings, so one EXPECT_EQ covers
 * every kind of result. The second test checks each row of PROVIDER_PRESETS against an expected
 * table, in order, and checks that apply_preset keeps user fields. The third checks that
 * complete_from_preset restores a preset account's servers but leaves a custom account's own
 * servers.
 */
#include "accounts/providers.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace ormel {
namespace {

// Builds an account whose id and email are both the given address. When the provider key names a
// preset, apply_preset fills in its servers. So "custom", or an unknown key such as "hotmail",
// leaves the server fields default-constructed.
Account account(const std::string& provider, const std::string& email,
                const std::string& username = "") {
  Account a;
  a.id = email;
  a.email = email;
  a.provider = provider;
  a.username = username;
  if (const ProviderPreset* p = preset_by_key(provider)) apply_preset(a, *p);
  return a;
}

// Turns the classification into one comparable string; a preset hit carries its key, so
// "telia.com" gives "Preset:telia". The return after the switch covers a kind value outside the
// three cases.
std::string class_name(std::string_view domain) {
  DomainClass c = classify_domain(domain);
  switch (c.kind) {
    case DomainClass::Preset: return "Preset:" + std::string(c.preset->key);
    case DomainClass::Microsoft: return "Microsoft";
    case DomainClass::Other: return "Other";
  }
  return "?";
}

// A failed lookup gives null, which becomes "none", so a missing preset is compared like any key.
std::string key_of(const ProviderPreset* p) { return p ? std::string(p->key) : "none"; }

// Joins the error kind text and the message with "|"; an auth error "Fel lösenord." gives
// "auth|Fel lösenord.".
std::string error_text(const CommandError& e) { return std::string(error_kind_text(e.kind)) + "|" + e.message; }

// Expected hint template; hint() fills the two "{}" placeholders in order.
const char* const HINT = "Inloggningen misslyckades. {} kräver {} – inte det vanliga lösenordet. "
                         "Se instruktionen nedan.";

// Replaces the first "{}" with the label and the next "{}" with what the account needs. The first
// placeholder is already gone, so the second find reaches the second one. The "auth|" prefix
// matches what error_text gives for an auth error.
std::string hint(const std::string& label, const std::string& what) {
  std::string s = HINT;
  s.replace(s.find("{}"), 2, label);
  s.replace(s.find("{}"), 2, what);
  return "auth|" + s;
}

// The lambdas are stored uncalled and run only in the loop at the end. The ones that capture by
// reference read refused and offline, which live until that loop has finished.
TEST(Providers, LookupAndLoginRules) {
  const CommandError refused = CommandError::auth("Fel lösenord.");
  const CommandError offline = CommandError::offline("Ingen kontakt.");
  struct Case {
    const char* what;
    std::function<std::string()> got;
    std::string want;
  };
  // The cases are grouped by the function under test. The classify_domain group expects
  // whole-label matching: "hotmailer.com", "msnbc.com" and "outlook.corp.example.com" are Other,
  // while a bare "outlook" counts as Microsoft.
  const Case cases[] = {
      // email_domain
      {"domain trimmed and lower-cased", [] { return email_domain("  Bo@Gmail.COM \t"); },
       "gmail.com"},
      {"domain after the last @", [] { return email_domain("a@b@Example.SE"); }, "example.se"},
      {"no @: whole text", [] { return email_domain(" Telia.COM "); }, "telia.com"},
      {"non-breaking space trimmed", [] { return email_domain("a@gmx.de\u00a0"); }, "gmx.de"},
      {"only ASCII lower-cased", [] { return email_domain("a@ÅÄÖ.SE"); }, "ÅÄÖ.se"},
      // preset_by_key and preset_for_domain
      {"key gmail", [] { return key_of(preset_by_key("gmail")); }, "gmail"},
      {"key is case-sensitive", [] { return key_of(preset_by_key("Gmail")); }, "none"},
      {"custom is no preset", [] { return key_of(preset_by_key("custom")); }, "none"},
      {"domain googlemail.com", [] { return key_of(preset_for_domain("googlemail.com")); },
       "gmail"},
      {"domain me.com", [] { return key_of(preset_for_domain("me.com")); }, "icloud"},
      {"domain compared exactly", [] { return key_of(preset_for_domain("Gmail.com")); }, "none"},
      // classify_domain
      {"hotmail, one dot", [] { return class_name("hotmail.com"); }, "Microsoft"},
      {"hotmail, two-part ending", [] { return class_name("hotmail.co.uk"); }, "Microsoft"},
      {"live.se", [] { return class_name("live.se"); }, "Microsoft"},
      {"outlook with three more labels", [] { return class_name("outlook.corp.example.com"); },
       "Other"},
      {"label only beginning with a word", [] { return class_name("hotmailer.com"); }, "Other"},
      {"msnbc", [] { return class_name("msnbc.com"); }, "Other"},
      {"bare first label", [] { return class_name("outlook"); }, "Microsoft"},
      {"preset domain first", [] { return class_name("telia.com"); }, "Preset:telia"},
      {"other domain", [] { return class_name("example.se"); }, "Other"},
      // normalize_password
      {"gmail groups of four",
       [] { return normalize_password("gmail", " abcd efgh ijkl mnop "); }, "abcdefghijklmnop"},
      {"tab stays for app passwords", [] { return normalize_password("yahoo", "ab\tc d"); },
       "ab\tcd"},
      {"telia keeps the inner space", [] { return normalize_password("telia", "  se cret \n"); },
       "se cret"},
      {"custom trims white space", [] { return normalize_password("custom", "\u3000pw\u2003"); },
       "pw"},
      // login names
      {"icloud logs in with the local part",
       [] { return imap_login_name(account("icloud", "anna@icloud.com", "x")); }, "anna"},
      {"icloud without @", [] { return imap_login_name(account("icloud", "anna")); }, "anna"},
      {"gmail ignores username",
       [] { return imap_login_name(account("gmail", "bo@gmail.com", "other")); },
       "bo@gmail.com"},
      {"custom with blank username",
       [] { return imap_login_name(account("custom", "c@ex.se", "  \t")); }, "c@ex.se"},
      {"custom with username trimmed",
       [] { return imap_login_name(account("custom", "c@ex.se", " login7 ")); }, "login7"},
      {"login_name of a preset still uses username",
       [] { return login_name(account("gmail", "bo@gmail.com", " bo ")); }, "bo"},
      // with_provider_info
      {"custom label is the IMAP host",
       [] {
         // A custom account has no preset, so its label can only come from the IMAP host set here
         // after construction.
         Account a = account("custom", "c@ex.se");
         a.imap_host = "imap.ex.se";
         Account b = with_provider_info(a);
         return b.label + "|" + b.password_help + "|" + (b.app_password ? "1" : "0");
       },
       "imap.ex.se|Samma lösenord som när du loggar in på e-postleverantörens webbmejl.|0"},
      {"custom with empty IMAP host", [] { return with_provider_info(account("custom", "c")).label; },
       ""},
      {"unknown provider key treated as custom",
       [] {
         // "hotmail" is no preset key, so account() applies nothing and with_provider_info treats
         // the account as custom, labelling it with its IMAP host.
         Account a = account("hotmail", "c@ex.se");
         a.imap_host = "imap.ex.se";
         return with_provider_info(a).label;
       },
       "imap.ex.se"},
      {"preset info",
       [] {
         // The provider key alone decides the preset here; the me.com address gives the icloud
         // label and the app-password flag.
         Account b = with_provider_info(account("icloud", "a@me.com"));
         return b.label + "|" + (b.app_password ? "1" : "0");
       },
       "iCloud|1"},
      // auth_error_with_hint
      {"offline untouched",
       [&] { return error_text(auth_error_with_hint(offline, account("yahoo", "a@yahoo.com"))); },
       "offline|Ingen kontakt."},
      {"telia untouched",
       [&] { return error_text(auth_error_with_hint(refused, account("telia", "a@telia.com"))); },
       "auth|Fel lösenord."},
      {"custom untouched",
       [&] { return error_text(auth_error_with_hint(refused, account("custom", "a@ex.se"))); },
       "auth|Fel lösenord."},
      {"yahoo hint",
       [&] { return error_text(auth_error_with_hint(refused, account("yahoo", "a@yahoo.com"))); },
       hint("Yahoo", "ett app-lösenord")},
      {"gmail hint",
       [&] { return error_text(auth_error_with_hint(refused, account("gmail", "a@gmail.com"))); },
       hint("Gmail", "ett app-lösenord (16 bokstäver)")},
      // provider_info
      {"preset address in capitals and blanks",
       [] { return dump_compact(provider_info("  Kalle@TELIA.com ")); },
       R"({"label":"Telia","help":"Telia: samma lösenord som när du loggar in på Telias )"
       R"(webbmejl.","app_password":false,"unsupported":false})"},
      {"Microsoft consumer address", [] { return dump_compact(provider_info("a@Outlook.se")); },
       R"({"label":"Microsoft","help":"Den här e-postadressen sköts av Microsoft )"
       R"((Outlook/Hotmail). Sådana konton fungerar tyvärr inte i Ormel ännu.",)"
       R"("app_password":false,"unsupported":true})"},
      {"address without @ looked up whole", [] { return dump_compact(provider_info("gmx.de")); },
       std::string(R"({"label":"GMX","help":")") +
           "GMX: slå först på ”POP3 & IMAP” i GMX webbmejl under Inställningar. Använd sedan det "
           "vanliga lösenordet." +
           R"(","app_password":false,"unsupported":false})"},
      {"other domain gives null", [] { return dump_compact(provider_info("a@example.se")); },
       "null"},
      {"hosting provider has no domains", [] { return dump_compact(provider_info("a@one.com")); },
       "null"},
  };
  // Each case's description goes into the failure message, so a failing case names itself; EXPECT
  // lets every remaining case run after a failure.
  for (const auto& c : cases) EXPECT_EQ(c.got(), c.want) << c.what;
}

// Row i is compared with preset i, so the rows must follow the order of PROVIDER_PRESETS.
TEST(Providers, TableRows) {
  struct Row {
    const char* key;
    const char* name;
    size_t domains;
    uint16_t imap_port, smtp_port;
    bool local_part, saves_sent, app_password;
  };
  // domains is a count. onecom and loopia have zero, so preset_for_domain never returns them, and
  // provider_info gives null for an address at one.com.
  const Row rows[] = {
      {"gmail", "Gmail", 2, 993, 465, false, true, true},
      {"telia", "Telia", 1, 993, 465, false, false, false},
      {"icloud", "iCloud", 3, 993, 587, true, false, true},
      {"yahoo", "Yahoo", 6, 993, 465, false, false, true},
      {"aol", "AOL", 3, 993, 465, false, false, true},
      {"gmx", "GMX", 4, 993, 465, false, false, false},
      {"onecom", "One.com", 0, 993, 465, false, false, false},
      {"loopia", "Loopia", 0, 993, 465, false, false, false},
  };
  // ASSERT ends the test on a size mismatch before the loop indexes PROVIDER_PRESETS past its end.
  ASSERT_EQ(PROVIDER_PRESETS.size(), std::size(rows));
  // Collects the domains of all rows. insert reports false for a repeat, which flags a domain
  // listed under two presets.
  std::set<std::string_view> all_domains;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const ProviderPreset& p = PROVIDER_PRESETS[i];
    SCOPED_TRACE(rows[i].key);
    EXPECT_EQ(p.key, rows[i].key);
    EXPECT_EQ(p.name, rows[i].name);
    EXPECT_EQ(p.domains.size(), rows[i].domains);
    EXPECT_EQ(p.imap_port, rows[i].imap_port);
    EXPECT_EQ(p.smtp_port, rows[i].smtp_port);
    EXPECT_EQ(p.login_with_local_part, rows[i].local_part);
    EXPECT_EQ(p.server_saves_sent, rows[i].saves_sent);
    EXPECT_EQ(p.app_password, rows[i].app_password);
    EXPECT_FALSE(p.imap_host.empty());
    EXPECT_FALSE(p.smtp_host.empty());
    EXPECT_FALSE(p.help.empty());
    for (auto d : p.domains) {
      EXPECT_TRUE(all_domains.insert(d).second) << d << " in two rows";
      // email_domain trims and lower-cases ASCII, so a domain it changes was stored with capitals
      // or blanks and could never match an exact lookup.
      EXPECT_EQ(email_domain(d), d) << d << " is not lower case";
      // Pointer equality: the domain lookup must return this very table entry, not an equal copy.
      EXPECT_EQ(preset_for_domain(d), &p);
    }
  }
  // Telia and GMX use separate IMAP and SMTP hosts, while Loopia uses one host for both.
  EXPECT_NE(preset_by_key("telia")->imap_host, preset_by_key("telia")->smtp_host);
  EXPECT_NE(preset_by_key("gmx")->imap_host, preset_by_key("gmx")->smtp_host);
  EXPECT_EQ(preset_by_key("loopia")->imap_host, preset_by_key("loopia")->smtp_host);
  EXPECT_EQ(preset_by_key("loopia")->help,
            "Använd lösenordet för e-postadressen (samma som i Loopias webbmejl).");
  EXPECT_TRUE(preset_by_key("gmail")->help.starts_with("Gmail: "));

  // Starts from a custom account with a gmail address, so apply_preset has to switch the provider;
  // the username and signature set first must survive it.
  Account a = account("custom", "x@gmail.com");
  a.username = "keep";
  a.signature = "sig";
  apply_preset(a, *preset_by_key("gmail"));
  EXPECT_EQ(a.provider, "gmail");
  EXPECT_EQ(a.imap_host, "imap.gmail.com");
  EXPECT_EQ(a.smtp_port, 465);
  EXPECT_EQ(a.username, "keep");
  EXPECT_EQ(a.signature, "sig");
  EXPECT_EQ(microsoft_refusal().kind, ErrorKind::Unsupported);
}

// The host, port, label and app_password edited here stand for values read from the stored file.
// The preset overwrites all of them while the username is kept.
TEST(Providers, StartUpCompletionRestoresPresetServersOnly) {
  Account gmail = account("gmail", "bo@gmail.com", "bo");
  gmail.imap_host = "imap.edited.example";
  gmail.smtp_port = 25;
  gmail.label = "from the file";
  gmail.app_password = false;
  Account g = complete_from_preset(gmail);
  EXPECT_EQ(g.imap_host, "imap.gmail.com");
  EXPECT_EQ(g.smtp_port, 465);
  EXPECT_EQ(g.username, "bo");
  EXPECT_EQ(g.label, "Gmail");
  EXPECT_TRUE(g.app_password);

  // A custom account keeps every server setting, including the non-default ports 143 and 587, and
  // its label becomes its IMAP host.
  Account custom = account("custom", "c@ex.se");
  custom.imap_host = "imap.ex.se";
  custom.imap_port = 143;
  custom.smtp_host = "smtp.ex.se";
  custom.smtp_port = 587;
  Account c = complete_from_preset(custom);
  EXPECT_EQ(c.imap_host, "imap.ex.se");
  EXPECT_EQ(c.imap_port, 143);
  EXPECT_EQ(c.smtp_host, "smtp.ex.se");
  EXPECT_EQ(c.smtp_port, 587);
  EXPECT_EQ(c.label, "imap.ex.se");
}

}  // namespace
}  // namespace ormel
