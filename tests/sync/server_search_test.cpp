// The server search: the query as it goes out, and the transient rows it brings in.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dovecot_account.h"
#include "sync/search.h"
#include "sync/sync.h"
#include "state/app_state.h"
#include "store/queries.h"
#include "support/test_message.h"

namespace ormel {
namespace {

using test::ALICE;

TEST(CleanSearchQuery, RemovesQuotesBackslashesAndControlsThenTrims) {
  struct Case {
    std::string q;
    std::string t;
  };
  const std::vector<Case> cases = {
      {"faktura", "faktura"},
      {"  \"Anna\" \\ Berg  ", "Anna  Berg"},  // inner spaces stay
      {"\"\" \"  ", ""},
      {std::string("a\tb\x01" "c\x7f" "d"), "abcd"},
      {"x\u0085y\u009fz\u00a0", "xyz"},      // C1 controls go; trailing NBSP trimmed
      {"\u2003Åsa\u3000", "Åsa"},            // Unicode white space trimmed
      {"ä\\ö", "äö"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_search_query(c.q), c.t) << c.q;
}

TEST(SearchCriteria, FieldByFolderAndCharsetForNonAscii) {
  struct Case {
    std::string folder;
    std::string t;
    std::string field;
    bool utf8;
  };
  const std::vector<Case> cases = {
      {"inbox", "Anna", "FROM", false},  {"sent", "Åsa", "TO", true},
      {"drafts", "bo", "TO", false},     {"u:Sent", "bo", "FROM", false},
      {"trash", "smörgås", "FROM", true}, {"Sent", "x", "FROM", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.t);
    SearchCriteria s = search_criteria(c.folder, c.t);
    ASSERT_EQ(s.keys.size(), 5u);
    EXPECT_EQ(s.keys[0].text, "OR");
    EXPECT_EQ(s.keys[1].text, c.field);
    EXPECT_TRUE(s.keys[2].quoted);
    EXPECT_EQ(s.keys[2].text, c.t);
    EXPECT_EQ(s.keys[3].text, "SUBJECT");
    EXPECT_FALSE(s.keys[3].quoted);
    EXPECT_EQ(s.keys[4].text, c.t);
    EXPECT_EQ(s.charset_utf8, c.utf8);
  }
}

class ServerSearch : public test::DovecotAccountTest {
 protected:
  // Rows of the sent folder with this transient flag.
  int64_t sent_rows(int64_t transient) {
    return probe::count_messages_where(app(), [&](const probe::StoredMessage& m) {
      return m.folder == "sent" && m.transient == transient;
    });
  }
  probe::StoredContact contact(const std::string& addr) {
    for (auto& c : probe::contacts(app()))
      if (c.addr == addr) return c;
    throw std::runtime_error("no contact " + addr);
  }
};

std::string sent_message(size_t i) {
  test::TestMessage m;
  m.from = "Alice <alice@example.test>";
  m.to = i % 2 == 0 ? "=?utf-8?q?=C3=85sa_Berg?= <asa@example.test>" : "Bo <bo@example.test>";
  m.subject = "Skickat " + std::to_string(i);
  return m.text();
}

TEST_F(ServerSearch, NonAsciiRecipientInSentGoesOutAsUtf8AndComesBackAsTransientRows) {
  dovecot->seed_maildir("alice", "Sent", 6, sent_message);

  auto found = search_server(app(), ALICE, "sent", "Åsa");
  ASSERT_TRUE(found.ok()) << found.error().message;
  // 8-bit text goes out as literals (Dovecot offers LITERAL+), never inside quotes.
  EXPECT_EQ(commands_with("SEARCH"),
            std::vector<std::string>{"UID SEARCH CHARSET UTF-8 OR TO {4+}"});
  std::vector<uint32_t> uids;
  for (const MessageSummary& m : *found) uids.push_back(m.uid);
  EXPECT_EQ(uids, (std::vector<uint32_t>{5, 3, 1})) << "newest first";
  EXPECT_EQ((*found)[0].to_name, "Åsa Berg");

  // Transient rows: in the search answer, not in the folder's list, no contacts recorded.
  EXPECT_EQ(sent_rows(1), 3);
  EXPECT_EQ(sent_rows(0), 0);
  {
    std::lock_guard lock(app().db_mutex);
    auto list = query_message_list(app().db, ALICE, "sent");
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
  }
  EXPECT_TRUE(probe::contacts(app()).empty());

  // The folder's sync takes them into the ordinary list and records the recipients.
  ASSERT_TRUE(sync_folder(app(), ALICE, "sent").ok());
  EXPECT_EQ(sent_rows(0), 6);
  EXPECT_EQ(contact("bo@example.test").uses, 3);
  EXPECT_EQ(contact("asa@example.test").name, "Åsa Berg");
}

TEST_F(ServerSearch, CleanedQueryOnTheWireAndHitsAlreadyStoredAreNotFetchedAgain) {
  dovecot->seed_maildir("alice", "INBOX", 4, [](size_t i) {
    test::TestMessage m;
    m.subject = i == 1 ? "Om Anna Berg" : "Annat";
    return m.text();
  });
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  clear_commands();

  auto found = search_server(app(), ALICE, "inbox", " \"Anna\\ Berg\" ");
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(commands_with("SEARCH"),
            std::vector<std::string>{"UID SEARCH OR FROM \"Anna Berg\" SUBJECT \"Anna Berg\""});
  ASSERT_EQ(found->size(), 1u) << "listed as a hit though the typed text does not match locally";
  EXPECT_EQ((*found)[0].uid, 2u);
  EXPECT_TRUE(commands_with("BODY.PEEK[HEADER]").empty()) << "the hit was stored already";

  // Nothing left after cleaning: no search goes out; the answer is the local search.
  clear_commands();
  auto empty = search_server(app(), ALICE, "inbox", " \"\" ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(commands_with("SEARCH").empty());
  EXPECT_EQ(empty->size(), 0u) << "the local search for the raw text finds nothing";
}

}  // namespace
}  // namespace ormel
