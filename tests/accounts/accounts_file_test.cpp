/*
 * Tests the accounts file konton.json end to end: the exact text save_accounts writes, reading it
 * back, the forms parse_accounts refuses or accepts, and how a missing or unreadable file is
 * treated on load and on the next save. sample_account carries awkward text (quotes, non-ASCII
 * letters, control bytes), and gmail_account uses a preset provider. record() builds one record in
 * the file's own key order, which each case alters in a single place. The AccountList tests cover
 * lookups by id and the compact JSON forms.
 */
#include "accounts/accounts_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <shared_mutex>

#include "accounts/providers.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The signature mixes newline, tab, backslash, other control bytes and DEL with non-ASCII letters,
// so that SAMPLE_TEXT pins down the writer's escaping byte for byte.
Account sample_account() {
  Account a;
  a.id = "Åsa.Berg@Example.se";
  a.name = "Åsa \"Berg\"";
  a.email = a.id;
  a.provider = "custom";
  a.imap_host = "mail.example.se";
  a.imap_port = 993;
  a.smtp_host = "smtp.example.se";
  a.smtp_port = 465;
  a.color = "#2f6f5e";
  a.signature = std::string("Hälsningar\nÅsa / ö\t\\ \x01\x1f\b\f\r\x7f", 30);
  a.username = "";
  // Fills the derived fields. SAMPLE_TEXT shows that for this custom provider the label is the
  // IMAP host and app_password is false.
  a = with_provider_info(a);
  return a;
}

Account gmail_account(const std::string& id) {
  Account a;
  a.id = id;
  a.name = "Bo";
  a.email = id;
  a.color = "#b5523b";
  a.username = "bo";
  apply_preset(a, *preset_by_key("gmail"));
  return with_provider_info(a);
}

// The fields the file gives back (the last three are recomputed at start).
void expect_same_stored_fields(const Account& got, const Account& want) {
  // Works on copies so the three derived fields can be blanked on both sides and everything else
  // compared in one equality.
  Account g = got, w = want;
  g.label = w.label = "";
  g.password_help = w.password_help = "";
  g.app_password = w.app_password = false;
  EXPECT_EQ(g, w);
}

const char* const SAMPLE_TEXT =
    "[\n"
    "  {\n"
    "    \"id\": \"Åsa.Berg@Example.se\",\n"
    "    \"name\": \"Åsa \\\"Berg\\\"\",\n"
    "    \"email\": \"Åsa.Berg@Example.se\",\n"
    "    \"provider\": \"custom\",\n"
    "    \"imap_host\": \"mail.example.se\",\n"
    "    \"imap_port\": 993,\n"
    "    \"smtp_host\": \"smtp.example.se\",\n"
    "    \"smtp_port\": 465,\n"
    "    \"color\": \"#2f6f5e\",\n"
    "    \"signature\": \"Hälsningar\\nÅsa / ö\\t\\\\ \\u0001\\u001f\\b\\f\\r\x7f\",\n"
    "    \"username\": \"\",\n"
    "    \"label\": \"mail.example.se\",\n"
    "    \"password_help\": \"Samma lösenord som när du loggar in på e-postleverantörens "
    "webbmejl.\",\n"
    "    \"app_password\": false\n"
    "  }\n"
    "]";

TEST(AccountsFile, WrittenFormIsExact) {
  test::TempDir dir;
  ASSERT_TRUE(save_accounts(dir.path(), {sample_account()}).ok());
  std::string text = read_file(dir / "konton.json");
  EXPECT_EQ(text, SAMPLE_TEXT);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);  // eighteen lines, none after "]"
  // The save goes through konton.json.tmp, which must be gone once it succeeds.
  EXPECT_FALSE(fs::exists(dir / "konton.json.tmp"));

  ASSERT_TRUE(save_accounts(dir.path(), {}).ok());
  // An empty list is written as bare "[]", without the multi-line layout.
  EXPECT_EQ(read_file(dir / "konton.json"), "[]");
}

TEST(AccountsFile, TwoAccountsRoundTripInOrder) {
  test::TempDir dir;
  std::vector<Account> list = {sample_account(), gmail_account("bo@gmail.com")};
  ASSERT_TRUE(save_accounts(dir.path(), list).ok());
  std::string text = read_file(dir / "konton.json");
  // Records are joined by a comma after the closing brace, and the next record opens on its own
  // line.
  EXPECT_NE(text.find("\n  },\n  {\n"), std::string::npos);

  auto loaded = read_accounts_file(dir.path());
  EXPECT_FALSE(loaded.unreadable);
  ASSERT_EQ(loaded.accounts.size(), 2u);
  expect_same_stored_fields(loaded.accounts[0], list[0]);
  expect_same_stored_fields(loaded.accounts[1], list[1]);
  // The derived fields are not taken from the file.
  EXPECT_EQ(loaded.accounts[1].label, "");
  EXPECT_FALSE(loaded.accounts[1].app_password);
}

// A record in the file's own layout; `extra` goes in before the closing brace.
std::string record(const std::string& extra = "", const std::string& port = "993") {
  return R"({"id":"a@b.se","name":"A","email":"a@b.se","provider":"custom",)"
         R"("imap_host":"imap.b.se","imap_port":)" +
         port + R"(,"smtp_host":"smtp.b.se","smtp_port":465,"color":"#2f6f5e")" + extra + "}";
}

TEST(AccountsFile, RefusedFilesGiveNoAccounts) {
  // The unaltered baseline must parse, so each refusal below comes from the single change its case
  // makes.
  const std::string good = "[" + record() + "]";
  ASSERT_TRUE(parse_accounts(good).has_value());
  struct Case {
    const char* what;
    std::string text;
  };
  // Any bad record refuses the whole file. "duplicate id" repeats the key inside one record. Ports
  // must be bare integers from 0 to 65535, and positional records need 9 or 11 values of the right
  // types. Text must be valid UTF-8 with no lone surrogate escape. A byte order mark, comments, or
  // anything after the array is refused.
  const Case cases[] = {
      {"byte order mark", "\xEF\xBB\xBF" + good},
      {"duplicate id", "[" + record(R"(,"id":"c@d.se")") + "]"},
      {"duplicate unknown key", "[" + record(R"(,"x":1,"x":2)") + "]"},
      {"trailing text", good + " x"},
      {"second top-level value", good + "[]"},
      {"null text", "[" + record(R"(,"signature":null)") + "]"},
      {"number as text", "[" + record(R"(,"username":5)") + "]"},
      {"port 70000", "[" + record("", "70000") + "]"},
      {"negative port", "[" + record("", "-1") + "]"},
      {"port with a fraction", "[" + record("", "993.0") + "]"},
      {"port with an exponent", "[" + record("", "1e2") + "]"},
      {"port as text", "[" + record("", "\"993\"") + "]"},
      {"port null", "[" + record("", "null") + "]"},
      {"missing color", R"([{"id":"a","name":"A","email":"a","provider":"custom",)"
                        R"("imap_host":"i","imap_port":1,"smtp_host":"s","smtp_port":2}])"},
      {"one bad record among good ones", "[" + record() + "," + record("", "70000") + "]"},
      {"top level object", record()},
      {"element that is a text", R"(["a"])"},
      {"positional with 8 values", R"([["a","A","a","custom","i",1,"s",2]])"},
      {"positional with 12 values",
       R"([["a","A","a","custom","i",1,"s",2,"#2f6f5e","","","x"]])"},
      {"positional with a text for a port", R"([["a","A","a","custom","i","1","s",2,"c"]])"},
      {"Latin-1 byte", "[" + record(",\"signature\":\"\xE5\"") + "]"},
      {"invalid UTF-8 outside strings", good + " \xFF"},
      {"lone surrogate escape", "[" + record(R"(,"signature":"\udc00")") + "]"},
      {"comment", "/* x */" + good},
      {"empty file", ""},
      {"unclosed array", "[" + record()},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_accounts(c.text).has_value()) << c.what;
}

TEST(AccountsFile, AcceptedForms) {
  struct Case {
    const char* what;
    std::string text;
    std::string signature;
    std::string username;
  };
  // Keys that are not stored fields take any value and are skipped. This includes label,
  // password_help and app_password, which come out empty and false. Repeated keys nested inside
  // such a value are accepted, unlike a repeated key of the record itself. Key names are matched
  // after unescaping.
  const Case cases[] = {
      {"minimal record", "[" + record() + "]", "", ""},
      {"white space everywhere", "\n\t [ " + record() + " ]\r\n\t ", "", ""},
      {"unknown keys with any value",
       "[" + record(R"(,"label":"X","password_help":"Y","app_password":true,)"
                    R"("nested":{"a":[1,{"b":null}],"a":2},"list":[[],{}],"n":null,"f":1.5)") +
           "]",
       "", ""},
      {"optional texts", "[" + record(R"(,"signature":"Hej\n/Å","username":"\u00e5sa")") + "]",
       "Hej\n/Å", "åsa"},
      {"escaped key names", "[" + record(R"(,"\u0073ignature":"s")") + "]", "s", ""},
      {"port 0 and 65535", "[" + record("", "0") + "]", "", ""},
      {"positional with 9 values", R"([["a@b.se","A","a@b.se","custom","i",1,"s",2,"c"]])", "",
       ""},
      {"positional with 11 values",
       R"([["a@b.se","A","a@b.se","custom","i",1,"s",2,"c","sig","user"]])", "sig", "user"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accounts(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.what;
    ASSERT_EQ(parsed->size(), 1u) << c.what;
    const Account& a = parsed->front();
    EXPECT_EQ(a.id, "a@b.se") << c.what;
    EXPECT_EQ(a.signature, c.signature) << c.what;
    EXPECT_EQ(a.username, c.username) << c.what;
    EXPECT_EQ(a.label, "") << c.what;
    EXPECT_FALSE(a.app_password) << c.what;
  }
  // Both ends of the port range are accepted in one file, in either order.
  auto edge = parse_accounts("[" + record("", "65535") + "," + record("", "0") + "]");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ((*edge)[0].imap_port, 65535);
  EXPECT_EQ((*edge)[1].imap_port, 0);
  // White space inside an empty array still gives a list with no accounts.
  auto empty = parse_accounts(" [ ] ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A missing file gives an empty list that is not marked unreadable, and reading it creates no
// file.
TEST(AccountsFile, MissingFileIsNotUnreadableAndBadFileIsLeftAlone) {
  test::TempDir dir;
  auto none = read_accounts_file(dir.path());
  EXPECT_TRUE(none.accounts.empty());
  EXPECT_FALSE(none.unreadable);
  EXPECT_FALSE(fs::exists(dir / "konton.json"));

  // The second record repeats the "id" key, so the whole file is refused. The result has no
  // accounts, is flagged unreadable, and the file is left byte for byte as it was.
  const std::string bad = "[" + record() + "," + record(R"(,"id":"x")") + "]";
  write_file(dir / "konton.json", bad);
  auto loaded = read_accounts_file(dir.path());
  EXPECT_TRUE(loaded.accounts.empty());
  EXPECT_TRUE(loaded.unreadable);
  EXPECT_EQ(read_file(dir / "konton.json"), bad);
  EXPECT_TRUE(load_accounts(dir.path()).empty());
}

// On the first save after an unreadable load, the old bytes are copied to konton.json.bad-
// followed by the clock's seconds. The new list is then written and the state's flag is cleared.
TEST(AccountsFile, FirstSaveAfterUnreadableFileKeepsACopy) {
  test::AppStateFixture f;
  const std::string bad = "\xEF\xBB\xBF[" + record() + "]";
  write_file(f.dir / "konton.json", bad);
  auto loaded = read_accounts_file(f.dir.path());
  ASSERT_TRUE(loaded.unreadable);
  f.state->unreadable_accounts_file = loaded.unreadable;
  f.clock->set(1'712'345'678);

  f.state->accounts.push_back(gmail_account("bo@gmail.com"));
  ASSERT_TRUE(save_accounts(*f.state).ok());
  EXPECT_EQ(read_file(f.dir / "konton.json.bad-1712345678"), bad);
  EXPECT_EQ(load_accounts(f.dir.path()).size(), 1u);
  EXPECT_FALSE(f.state->unreadable_accounts_file);

  // Later saves of the run write as usual and make no further copies.
  f.clock->advance(5);
  f.state->accounts.clear();
  ASSERT_TRUE(save_accounts(*f.state).ok());
  EXPECT_EQ(read_file(f.dir / "konton.json"), "[]");
  int copies = 0;
  for (const auto& e : fs::directory_iterator(f.dir.path()))
    copies += e.path().filename().string().starts_with("konton.json.bad-");
  EXPECT_EQ(copies, 1);
}

TEST(AccountsFile, SaveWithoutUnreadableFileMakesNoCopy) {
  test::AppStateFixture f;  // no accounts file at all
  f.state->accounts.push_back(sample_account());
  ASSERT_TRUE(save_accounts(*f.state).ok());
  EXPECT_EQ(read_file(f.dir / "konton.json"), SAMPLE_TEXT);
  for (const auto& e : fs::directory_iterator(f.dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("konton.json.bad-"));
}

TEST(AccountsFile, SaveIsRefusedWhenTheUnreadableFileCannotBeKept) {
  test::AppStateFixture f;
  // A directory under the file's name reads as unreadable and cannot be copied, so the save is
  // refused. The flag stays set and the directory is not replaced.
  fs::create_directory(f.dir / "konton.json");  // exists, but cannot be read as a file
  auto loaded = read_accounts_file(f.dir.path());
  ASSERT_TRUE(loaded.unreadable);
  f.state->unreadable_accounts_file = true;
  f.state->accounts.push_back(sample_account());
  Status st = save_accounts(*f.state);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Other);
  EXPECT_TRUE(st.error().message.starts_with("Det gick inte att läsa eller skriva en fil ("));
  EXPECT_TRUE(f.state->unreadable_accounts_file);
  EXPECT_TRUE(fs::is_directory(f.dir / "konton.json"));
}

TEST(AccountsFile, FailedSaveLeavesTheFileAsItWas) {
  test::TempDir dir;
  ASSERT_TRUE(save_accounts(dir.path(), {sample_account()}).ok());
  // A directory in the temporary file's place makes the write fail before konton.json is touched.
  // The message wraps the cause in parentheses.
  fs::create_directory(dir / "konton.json.tmp");  // the temporary file cannot be written
  Status st = save_accounts(dir.path(), {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Other);
  EXPECT_TRUE(st.error().message.starts_with("Det gick inte att läsa eller skriva en fil ("));
  EXPECT_TRUE(st.error().message.ends_with(")."));
  EXPECT_EQ(read_file(dir / "konton.json"), SAMPLE_TEXT);
}

TEST(AccountList, LookupsCopyAndCompareIdsExactly) {
  test::AppStateFixture f;
  f.state->accounts = {sample_account(), gmail_account("bo@gmail.com")};
  auto found = find_account(*f.state, "bo@gmail.com");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, f.state->accounts[1]);
  // Ids match exactly: a case change, a trailing space or an empty id each give the same error.
  for (const char* id : {"Bo@gmail.com", "bo@gmail.com ", ""}) {
    auto missing = find_account(*f.state, id);
    ASSERT_FALSE(missing.ok()) << id;
    EXPECT_EQ(missing.error(), CommandError::other("Kontot finns inte längre.")) << id;
  }
  // account_ids keeps the order of the list.
  EXPECT_EQ(account_ids(*f.state),
            (std::vector<std::string>{"Åsa.Berg@Example.se", "bo@gmail.com"}));
}

TEST(AccountList, JsonFormsAgree) {
  test::AppStateFixture f;
  EXPECT_EQ(dump_compact(get_accounts(*f.state)), "[]");

  Account a = sample_account();
  // The compact form uses the file's key order without white space and includes the derived
  // fields. account_json and account_result_json must dump to the very same text.
  const std::string compact = account_to_json(a);
  EXPECT_EQ(compact,
            "{\"id\":\"Åsa.Berg@Example.se\",\"name\":\"Åsa \\\"Berg\\\"\","
            "\"email\":\"Åsa.Berg@Example.se\",\"provider\":\"custom\","
            "\"imap_host\":\"mail.example.se\",\"imap_port\":993,"
            "\"smtp_host\":\"smtp.example.se\",\"smtp_port\":465,\"color\":\"#2f6f5e\","
            "\"signature\":\"Hälsningar\\nÅsa / ö\\t\\\\ \\u0001\\u001f\\b\\f\\r\x7f\","
            "\"username\":\"\",\"label\":\"mail.example.se\",\"password_help\":\"Samma lösenord "
            "som när du loggar in på e-postleverantörens webbmejl.\",\"app_password\":false}");
  EXPECT_EQ(dump_compact(account_json(a)), compact);
  EXPECT_EQ(dump_compact(account_result_json(a)), compact);

  f.state->accounts = {a, gmail_account("bo@gmail.com")};
  // get_accounts is the compact records joined by commas, in list order.
  EXPECT_EQ(dump_compact(get_accounts(*f.state)),
            "[" + compact + "," + account_to_json(f.state->accounts[1]) + "]");
}

TEST(AccountList, TextThatIsNotUtf8IsWrittenReadably) {
  test::TempDir dir;
  Account a = sample_account();
  // \xC3 followed by a space is a cut-off sequence, and \xFF never starts one. Each is written as
  // U+FFFD (EF BF BD), so the saved file still loads.
  a.signature = "ok \xC3 \xFF slut";
  ASSERT_TRUE(save_accounts(dir.path(), {a}).ok());
  auto loaded = load_accounts(dir.path());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].signature, "ok \xEF\xBF\xBD \xEF\xBF\xBD slut");
}

}  // namespace
}  // namespace ormel
