// Recording and suggesting recipients, on a real database file.
#include "store/contacts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/seeded_store.h"
#include "sync/store_commands.h"
#include "util/unicode_case.h"

namespace ormel {
namespace {

using test::exec_sql;
using test::insert_contact;

// The account id is in mixed case, so checks against the account's own address must ignore case.
const std::string A = "Anna.Svensson@Exempel.se";  // ids keep the case they were typed in
const std::string B = "bo@exempel.se";

// Mirrors the columns of the contacts table. The defaulted == lets whole vectors of rows be
// compared.
struct ContactRow {
  std::string addr;
  std::string name;
  int64_t uses;
  int64_t last;
  bool operator==(const ContactRow&) const = default;
};

std::vector<ContactRow> contacts_of(Database& db, const std::string& account) {
  // Rows are read in address order so the expected vectors have a fixed order.
  auto st = db.prepare("SELECT addr, name, uses, last FROM contacts WHERE account=?1 ORDER BY addr");
  EXPECT_TRUE(st.ok());
  st->bind(1, account);
  std::vector<ContactRow> out;
  while (st->step().value())
    out.push_back({st->column_text(0), st->column_text(1), st->column_int(2), st->column_int(3)});
  return out;
}

std::vector<std::string> suggested_addrs(const Json& list) {
  std::vector<std::string> out;
  // Keeps the order of the suggestions, which the tests check.
  for (const auto& c : list) out.push_back(c["addr"].get<std::string>());
  return out;
}

TEST(UnicodeLower, FullCaseMappingAndBytesThatDoNotDecodeKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ÅSA Öberg", "åsa öberg"},
      {"ÆØÜ É", "æøü é"},
      {"ABC-123@X.SE", "abc-123@x.se"},
      {"\xC3\x28 ABC", "\xC3\x28 abc"},  // not UTF-8: A to Z only
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.in;
}

// unicode_lower is registered on each connection the store opens. A NULL argument gives NULL, and
// an integer argument comes back as its text, so 12 gives "12".
TEST(UnicodeLower, IsAnSqlFunctionOfEveryConnection) {
  test::StoreFixture s;
  auto st = s.db().prepare("SELECT unicode_lower('ÅSA Ärlig'), unicode_lower(NULL), unicode_lower(12)");
  ASSERT_TRUE(st.ok()) << st.error().message;
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->column_text(0), "åsa ärlig");
  EXPECT_TRUE(st->column_is_null(1));
  EXPECT_EQ(st->column_text(2), "12");
}

TEST(UpsertContact, CleansTheAddressAndCountsUses) {
  test::StoreFixture s({A});
  auto& db = s.db();
  // The address is trimmed, including tabs, and lower-cased before it is stored. Each upsert adds
  // one use, and last keeps the greater time: 2000 then 1000 leaves 2000.
  ASSERT_TRUE(upsert_contact(db, A, "  Karin Lund ", "  Karin@Lund.SE\t", 2000).ok());
  // A blank name does not replace the stored "Karin Lund".
  ASSERT_TRUE(upsert_contact(db, A, "", "karin@lund.se", 1000).ok());  // older, no name
  ASSERT_TRUE(upsert_contact(db, A, "Åsa", "ÅSA@EXEMPEL.SE", 500).ok());
  // A later non-empty name replaces the stored one: "Åsa" becomes "Åsa Ek", with uses 2 and last
  // 900.
  ASSERT_TRUE(upsert_contact(db, A, "Åsa Ek", "åsa@exempel.se", 900).ok());
  // Trimming also removes the no-break space (U+00A0). An address left empty is skipped, and the
  // call still succeeds.
  ASSERT_TRUE(upsert_contact(db, A, "Ingen", " \t\u00a0", 10).ok());  // nothing left: not stored
  EXPECT_EQ(contacts_of(db, A), (std::vector<ContactRow>{
                                    {"karin@lund.se", "Karin Lund", 2, 2000},
                                    {"åsa@exempel.se", "Åsa Ek", 2, 900},
                                }));
}

TEST(UpsertContact, OwnAddressIsNeverRecordedWhateverItsCase) {
  // The account's own address is matched after trimming and without regard to case, and only for
  // that same account.
  const std::string own_forms[] = {A, "anna.svensson@exempel.se", " ANNA.SVENSSON@EXEMPEL.SE "};
  for (const auto& own : own_forms) {
    test::StoreFixture s({A});
    ASSERT_TRUE(upsert_contact(s.db(), A, "Anna", own, 1).ok());
    EXPECT_TRUE(contacts_of(s.db(), A).empty()) << own;
    // Another account may well write to that address.
    ASSERT_TRUE(upsert_contact(s.db(), B, "Anna", own, 1).ok());
    EXPECT_EQ(contacts_of(s.db(), B).size(), 1u) << own;
  }
}

TEST(UpsertContact, StoreFailureIsReturned) {
  test::StoreFixture s({A});
  exec_sql(s.db(), "DROP TABLE contacts");
  auto r = upsert_contact(s.db(), A, "x", "x@y.se", 1);
  ASSERT_FALSE(r.ok());
  // The SQLite message is carried inside the store's fixed error text, in parentheses.
  EXPECT_EQ(r.error().message, "Internt fel i den lokala lagringen (no such table: contacts).");
}

// Seven contacts for A with varied uses and times, plus one for B, so suggestions must keep to the
// asking account.
struct Book : test::StoreFixture {
  Book() : test::StoreFixture({A, B}) {
    auto& d = db();
    insert_contact(d, A, "asa.ek@exempel.se", "Åsa Ek", 5, 100);
    insert_contact(d, A, "orjan@exempel.se", "Örjan Älv", 4, 100);
    insert_contact(d, A, "karin@lund.se", "Karin Lund", 9, 100);
    insert_contact(d, A, "lars@x.se", "Lars Karlsson", 3, 300);
    insert_contact(d, A, "nisse@x.se", "Nils Ek", 3, 200);
    insert_contact(d, A, "info@butik.se", "", 1, 50);
    insert_contact(d, A, "gustav@x.se", "Gustav Vasa", 2, 10);
    insert_contact(d, B, "karin@lund.se", "Karin Lund", 1, 1);
  }
};

TEST(SuggestContacts, BeginningOfAddressNameOrLaterWordInAnyCase) {
  struct Case {
    std::string q;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"karin", {"karin@lund.se"}},                     // address and name; once
      {"KAR", {"karin@lund.se", "lars@x.se"}},          // later word "Karlsson"; uses order
      {"lund", {"karin@lund.se"}},                      // later word of the name
      {"arin", {}},                                     // inside a word only
      {"ek", {"asa.ek@exempel.se", "nisse@x.se"}},      // later word; uses order
      {"nils ek", {"nisse@x.se"}},
      {"å", {"asa.ek@exempel.se"}},                     // a name beginning outside ASCII
      {"Å", {"asa.ek@exempel.se"}},
      {"ÅSA", {"asa.ek@exempel.se"}},
      {"ä", {"orjan@exempel.se"}},                      // a later word beginning outside ASCII
      {"Örjan", {"orjan@exempel.se"}},
      {"  info ", {"info@butik.se"}},                   // trimmed
      {"%", {"karin@lund.se", "asa.ek@exempel.se", "orjan@exempel.se", "lars@x.se",
             "nisse@x.se", "gustav@x.se"}},             // six most used; ties newest first
      {"_", {"karin@lund.se", "asa.ek@exempel.se", "orjan@exempel.se", "lars@x.se",
             "nisse@x.se", "gustav@x.se"}},
      {"x%_.se", {}},                                   // wildcards removed: "x.se"
  };
  // One fixture serves every case, since suggesting only reads.
  Book book;
  for (const auto& c : cases) {
    auto r = suggest_contacts(*book.state, A, c.q);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(suggested_addrs(*r), c.expected) << "q=" << c.q;
  }
  auto one = suggest_contacts(*book.state, A, "å");
  // Each suggestion is an object holding the name and then the address.
  EXPECT_EQ(dump_compact(*one), R"([{"name":"Åsa Ek","addr":"asa.ek@exempel.se"}])");
}

TEST(SuggestContacts, BlankQueryAnswersEmptyWithoutTheStore) {
  Book book;
  exec_sql(book.db(), "DROP TABLE contacts");
  // The queries are blank after trimming, including U+00A0 and U+3000. The dropped table shows
  // that [] is answered without reading the store.
  for (const char* q : {"", "   ", "\t\n", "\u00a0\u3000"}) {
    auto r = suggest_contacts(*book.state, A, q);
    ASSERT_TRUE(r.ok()) << q;
    EXPECT_EQ(dump_compact(*r), "[]");
  }
  // A real query then reaches the store and fails as CommandError::other with the storage text.
  auto r = suggest_contacts(*book.state, A, "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            CommandError::other("Internt fel i den lokala lagringen (no such table: contacts)."));
}

}  // namespace
}  // namespace ormel
