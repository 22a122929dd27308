// Folder roles from LIST replies, user-folder labels, and keeping the mapping in the state.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/folders.h"
#include "state/app_state.h"
#include "store/folder_state.h"
#include "store/pending_ops.h"
#include "store/probe/probe.h"
#include "store/user_folders.h"
#include "support/seeded_store.h"
#include "support/state_fixture.h"

namespace ormel {
namespace {

using Roles = std::map<std::string, std::string>;

// Builds a list entry from just a name, with no attributes and "/" as delimiter by default. A case
// then states only what differs. A missing delimiter must be passed as std::nullopt explicitly.
MailboxListEntry mbox(std::string name, std::vector<std::string> attributes = {},
                      std::optional<std::string> delimiter = "/") {
  // The aggregate's field order is attributes, delimiter, name, the reverse of this helper's
  // parameters.
  return MailboxListEntry{std::move(attributes), std::move(delimiter), std::move(name)};
}

// Each name either maps to one of the four roles sent, drafts, trash or spam, or to none. Letter
// case is ignored, but the whole string must match: a trailing space, a longer word or an added
// prefix gives no role.
TEST(RoleForName, WholeLastComponentInAnyCase) {
  struct Case {
    const char* name;
    std::optional<std::string> role;
  };
  // "Inbox" gets no role, because the inbox role never comes from a name. The byte string that is
  // not UTF-8 must give no role rather than an error. "SKRÄPPOST" only matches if the Ä is lowered
  // too.
  const Case cases[] = {
      {"Sent", "sent"},
      {"SENT ITEMS", "sent"},
      {"Skickade meddelanden", "sent"},
      {"Draft", "drafts"},
      {"Utkast", "drafts"},
      {"PAPPERSKORGEN", "trash"},
      {"Borttagna meddelanden", "trash"},
      {"Deleted Messages", "trash"},
      {"Skräp", "spam"},
      {"SKRÄPPOST", "spam"},  // Ä lowered by Unicode rules, not ASCII
      {"Junk E-mail", "spam"},
      {"Sent ", std::nullopt},  // no trimming
      {"Sentbox", std::nullopt},
      {"My Sent", std::nullopt},
      {"Inbox", std::nullopt},  // no name gives the inbox
      {"", std::nullopt},
      {"Skr\xff", std::nullopt},  // not UTF-8: no failure, no match
  };
  for (const Case& c : cases) EXPECT_EQ(role_for_name(c.name), c.role) << c.name;
  // Counts every name in ROLE_NAMES and pins the total at 26. Adding or dropping a name then fails
  // here, even though the cases above test only some of the names.
  size_t names = 0;
  for (const RoleNames& row : ROLE_NAMES) names += row.names.size();
  EXPECT_EQ(names, 26u);
}

// Every expected map holds inbox→INBOX, even when no INBOX is listed, so the inbox role is always
// present. A special-use attribute outranks any name, wherever either sits in the list. Within
// attributes, or within names, the first mailbox listed takes a role.
TEST(EvaluateMailboxList, RolesFromAttributesThenNames) {
  struct Case {
    const char* what;
    std::vector<MailboxListEntry> list;
    Roles roles;
  };
  // In the Gmail case, "[Gmail]/All Mail" carries \All, which gives no role here. "[Gmail]" is
  // \Noselect and is passed over.
  const std::vector<Case> cases = {
      {"names in list order: the first listed wins",
       {mbox("INBOX"), mbox("Sent Items"), mbox("Sent")},
       {{"inbox", "INBOX"}, {"sent", "Sent Items"}}},
      {"an attribute beats an earlier name",
       {mbox("Trash"), mbox("Deleted Items", {"\\Trash"})},
       {{"inbox", "INBOX"}, {"trash", "Deleted Items"}}},
      {"two with \\Sent: the first",
       {mbox("A", {"\\Sent"}), mbox("B", {"\\Sent"})},
       {{"inbox", "INBOX"}, {"sent", "A"}}},
      {"attributes in any case; \\Junk is spam",
       {mbox("X", {"\\SENT"}), mbox("Y", {"\\junk"}), mbox("Z", {"\\HasNoChildren", "\\Drafts"})},
       {{"inbox", "INBOX"}, {"sent", "X"}, {"spam", "Y"}, {"drafts", "Z"}}},
      {"a \\Noselect mailbox is passed over, in any spelling",
       {mbox("Trash", {"\\Noselect"}), mbox("Sent", {"\\NoSelect", "\\Sent"})},
       {{"inbox", "INBOX"}}},
      {"\\NonExistent does not pass a mailbox over",
       {mbox("Trash", {"\\NonExistent"})},
       {{"inbox", "INBOX"}, {"trash", "Trash"}}},
      {"one mailbox, several attribute roles",
       {mbox("Both", {"\\Sent", "\\Drafts"})},
       {{"inbox", "INBOX"}, {"sent", "Both"}, {"drafts", "Both"}}},
      {"Gmail",
       {mbox("[Gmail]", {"\\Noselect"}), mbox("[Gmail]/Sent Mail", {"\\Sent"}),
        mbox("[Gmail]/All Mail", {"\\All"}), mbox("[Gmail]/Trash", {"\\Trash"}),
        mbox("[Gmail]/Spam", {"\\Junk"})},
       {{"inbox", "INBOX"}, {"sent", "[Gmail]/Sent Mail"}, {"trash", "[Gmail]/Trash"},
        {"spam", "[Gmail]/Spam"}}},
      {"last component; a name ending in the delimiter has an empty one",
       {mbox("Work/Sent"), mbox("Drafts/")},
       {{"inbox", "INBOX"}, {"sent", "Work/Sent"}}},
      {"without a delimiter the whole decoded name counts",
       {mbox("Work/Sent", {}, std::nullopt), mbox("Skr&AOQ-p", {}, std::nullopt)},
       {{"inbox", "INBOX"}, {"spam", "Skr&AOQ-p"}}},
      {"Courier layout",
       {mbox("INBOX", {}, "."), mbox("INBOX.Sent", {}, "."), mbox("INBOX.Trash", {}, ".")},
       {{"inbox", "INBOX"}, {"sent", "INBOX.Sent"}, {"trash", "INBOX.Trash"}}},
      {"no spam folder: no spam role", {mbox("INBOX"), mbox("Arkiv")}, {{"inbox", "INBOX"}}},
  };
  // The roles are compared as a whole map, so an extra role a case does not expect also fails.
  for (const Case& c : cases) {
    EXPECT_EQ(evaluate_mailbox_list(c.list).roles, c.roles) << c.what;
  }
}

// under_inbox is set when some selectable mailbox lies below INBOX, in any letter case, followed
// by the delimiter. new_folder_name then prefixes "INBOX" plus the last non-empty delimiter
// remembered. For example, INBOX.Sent with "." gives "INBOX.Drafts". INBOXES does not count,
// because the delimiter must follow the five letters directly.
TEST(EvaluateMailboxList, DelimiterUnderInboxFlagAndNamesOfNewFolders) {
  struct Case {
    const char* what;
    std::vector<MailboxListEntry> list;
    bool under_inbox;
    std::string new_drafts;
  };
  const std::vector<Case> cases = {
      {"nothing listed", {}, false, "Drafts"},
      {"INBOX alone does not count", {mbox("INBOX", {}, ".")}, false, "Drafts"},
      {"INBOX.Sent", {mbox("INBOX", {}, "."), mbox("INBOX.Sent", {}, ".")}, true, "INBOX.Drafts"},
      {"inbox/Work in lower case", {mbox("inbox/Work", {}, "/")}, true, "INBOX/Drafts"},
      {"the last delimiter listed wins",
       {mbox("INBOX.Sent", {}, "."), mbox("Other", {}, "/")},
       true,
       "INBOX/Drafts"},
      {"a \\Noselect mailbox neither sets the flag nor the delimiter",
       {mbox("INBOX.Sent", {"\\Noselect"}, ".")},
       false,
       "Drafts"},
      {"an empty delimiter is not remembered",
       {mbox("INBOX.Sent", {}, "."), mbox("INBOX", {}, "")},
       true,
       "INBOX.Drafts"},
      {"INBOXES is not below INBOX", {mbox("INBOXES", {}, "/")}, false, "Drafts"},
  };
  // Both results come from the same evaluated list, so the flag and the remembered delimiter must
  // agree for each case.
  for (const Case& c : cases) {
    ListedFolders listed = evaluate_mailbox_list(c.list);
    EXPECT_EQ(listed.under_inbox, c.under_inbox) << c.what;
    EXPECT_EQ(new_folder_name(listed, "Drafts"), c.new_drafts) << c.what;
  }
}

// Left out of the entries are: INBOX in any case; mailboxes already holding a role (INBOX.Sent);
// the bracketed Gmail namespaces in either spelling and case; mailboxes carrying \Flagged or
// \Important in any case; and a second listing of the same name. The survivors keep list order,
// and each key is "u:" plus the raw name.
TEST(UserFolderEntries, KeysLabelsAndWhatIsLeftOut) {
  std::vector<MailboxListEntry> list = {
      mbox("INBOX", {}, "."),
      mbox("Inbox", {}, "."),
      mbox("INBOX.Sent", {}, "."),
      mbox("INBOX.Projekt.2024", {}, "."),
      mbox("INBOX/", {}, "/"),
      mbox("Arkiv", {}, std::nullopt),
      mbox("Skr&AOQ-p 2", {}, "/"),
      mbox("Starred", {"\\Flagged"}),
      mbox("Important", {"\\IMPORTANT"}),
      mbox("[Google Mail]/Anything"),
      mbox("[gmail]"),
      mbox("Kvitton", {"\\HasNoChildren"}),
      mbox("Kvitton", {"\\HasNoChildren"}),
      mbox("a..b", {}, "."),
  };
  // Evaluating the list first gives both the roles and the selectable mailboxes, which is what
  // user_folder_entries takes.
  ListedFolders listed = evaluate_mailbox_list(list);
  // The taken set is every mailbox name that already serves a role. This is how INBOX.Sent drops
  // out of the user folders.
  std::set<std::string> taken;
  for (const auto& [role, name] : listed.roles) taken.insert(name);
  std::vector<FolderEntry> expected = {
      {"u:INBOX.Projekt.2024", "Projekt \u203a 2024"},
      {"u:INBOX/", "INBOX"},
      {"u:Arkiv", "Arkiv"},
      {"u:Skr&AOQ-p 2", "Skräp 2"},
      {"u:Kvitton", "Kvitton"},
      {"u:a..b", "a \u203a b"},
  };
  EXPECT_EQ(user_folder_entries(listed.mailboxes, taken), expected);
}

// The label splits the raw name at the delimiter, drops a leading INBOX component in any case,
// skips empty parts and joins the rest with " › ". "Work/INBOX/x" keeps INBOX because it is not
// first. Here "INBOX/" gives "INBOX".
TEST(UserFolderLabel, Table) {
  struct Case {
    const char* raw;
    std::optional<std::string> delimiter;
    const char* label;
  };
  // With no delimiter, or an empty one, the name stays whole. The parts are decoded from modified
  // UTF-7, so "&-" becomes "&". A name that is only the delimiter gives an empty label.
  const Case cases[] = {
      {"INBOX.Projekt.2024", ".", "Projekt \u203a 2024"},
      {"inbox/Work", "/", "Work"},
      {"INBOX", "/", "INBOX"},         // one part: INBOX stays
      {"INBOX/", "/", "INBOX"},
      {"Work/INBOX/x", "/", "Work \u203a INBOX \u203a x"},
      {"/", "/", ""},
      {"A/B", std::nullopt, "A/B"},
      {"A/B", "", "A/B"},
      {"Priv&AOk-", "/", "Privé"},
      {"&-/x", "/", "& \u203a x"},
  };
  for (const Case& c : cases) EXPECT_EQ(user_folder_label(c.raw, c.delimiter), c.label) << c.raw;
}

// Keeping the mapping: the role map always, the user folder rows and the event only on change.
class StoreFolderMapping : public ::testing::Test {
 protected:
  // The account the fixture's rows and events belong to. The other account used below shows that
  // changes stay within one account.
  const std::string account = "anna@example.test";
  test::AppStateFixture f;

  // Wraps the role map and the user folder list into the value store_folder_mapping takes.
  FolderMapping mapping(Roles roles, std::vector<FolderEntry> folders) {
    return FolderMapping{std::move(roles), std::move(folders)};
  }
  // The stored key and label pairs of this account. The tests compare them with sorted lists, so
  // they come back ordered by key.
  std::vector<std::vector<std::string>> rows() { return probe::user_folder_pairs(f.app(), account); }
  void add_message(const std::string& folder, int uid) {
    f.with_db([&](Database& db) {
      test::insert_message(db, {.account = account, .folder = folder, .uid = uid});
    });
  }
  // Counts the rows of a table for this account and folder key. It is used to see what a mapping
  // change deletes from messages, folder_state and pending_ops.
  int64_t count(const std::string& table, const std::string& folder) {
    return probe::count_rows(f.app(), table, account, folder);
  }
};

// Each step stores a new list over the previous step's rows. "folders-changed" fires only when the
// set of key and label pairs differs: reordering the same pairs fires nothing, while a new label,
// a removal or emptying the list fires once.
TEST_F(StoreFolderMapping, EventOnlyWhenTheUserFoldersChange) {
  const Roles roles = {{"inbox", "INBOX"}};
  struct Step {
    const char* what;
    std::vector<FolderEntry> folders;
    size_t events;
  };
  // The first step starts from no rows and stores none, which shows that an empty list over an
  // empty table raises no event.
  const std::vector<Step> steps = {
      {"none before, none now", {}, 0},
      {"two appear", {{"u:a", "A"}, {"u:b", "B"}}, 1},
      {"same pairs in another order", {{"u:b", "B"}, {"u:a", "A"}}, 0},
      {"a label changes", {{"u:b", "B"}, {"u:a", "A2"}}, 1},
      {"one goes", {{"u:a", "A2"}}, 1},
      {"all go", {}, 1},
  };
  // The events are cleared before every step, so each count covers only that step's store.
  for (const Step& s : steps) {
    f.events->clear();
    store_folder_mapping(f.app(), account, mapping(roles, s.folders));
    EXPECT_EQ(f.events->count("folders-changed"), s.events) << s.what;
    std::vector<std::vector<std::string>> want;
    for (const auto& e : s.folders) want.push_back({e.key, e.label});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rows(), want) << s.what;
  }
}

// u:Projekt is replaced by u:Projekt 2, so the old key's messages and folder_state row are
// deleted. u:Arkiv, the inbox, the other account's row with the same key and the queued operation
// on u:Projekt are all left in place.
TEST_F(StoreFolderMapping, RenamedFolderLosesItsMessagesAndStateOthersKeepTheirs) {
  store_folder_mapping(f.app(), account,
                       mapping({{"inbox", "INBOX"}}, {{"u:Projekt", "Projekt"}, {"u:Arkiv", "Arkiv"}}));
  add_message("u:Projekt", 1);
  add_message("u:Projekt", 2);
  add_message("u:Arkiv", 3);
  add_message("inbox", 4);
  f.with_db([&](Database& db) {
    ASSERT_TRUE(store_uid_validity(db, account, "u:Projekt", 7).ok());
    ASSERT_TRUE(store_uid_validity(db, account, "u:Arkiv", 8).ok());
    ASSERT_TRUE(insert_user_folder(db, "other@example.test", {"u:Projekt", "P"}).ok());
    ASSERT_TRUE(insert_pending_op(db, account, "u:Projekt", 1, "trash", 0).ok());
  });
  f.events->clear();

  store_folder_mapping(
      f.app(), account,
      mapping({{"inbox", "INBOX"}}, {{"u:Projekt 2", "Projekt 2"}, {"u:Arkiv", "Arkiv"}}));

  // The event's payload is the account as a JSON string.
  EXPECT_EQ(f.events->payloads("folders-changed"),
            std::vector<std::string>{"\"anna@example.test\""});
  EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{"u:Arkiv", "Arkiv"},
                                                            {"u:Projekt 2", "Projekt 2"}}));
  EXPECT_EQ(count("messages", "u:Projekt"), 0);
  EXPECT_EQ(count("folder_state", "u:Projekt"), 0);
  EXPECT_EQ(count("messages", "u:Arkiv"), 1);
  EXPECT_EQ(count("folder_state", "u:Arkiv"), 1);
  EXPECT_EQ(count("messages", "inbox"), 1);
  EXPECT_EQ(probe::count_rows(f.app(), "user_folders", "other@example.test"), 1);
  EXPECT_EQ(count("pending_ops", "u:Projekt"), 1);  // a queued operation stays
}

// Each store replaces the role map whole: spam, present before, is gone after a map without it.
// Role changes alone never raise "folders-changed".
TEST_F(StoreFolderMapping, RoleMapReplacedWholeWithoutEventEvenWhenTheStoreFails) {
  store_folder_mapping(f.app(), account,
                       mapping({{"inbox", "INBOX"}, {"sent", "Sent"}, {"spam", "Junk"}}, {}));
  store_folder_mapping(f.app(), account, mapping({{"inbox", "INBOX"}, {"sent", "Skickat"}}, {}));
  EXPECT_EQ(server_folder_name(f.app(), account, "sent"), "Skickat");
  EXPECT_EQ(server_folder_name(f.app(), account, "spam"), std::nullopt);
  EXPECT_EQ(f.events->count("folders-changed"), 0u);

  // With the table gone the role map is still taken over; nothing is emitted.
  probe::drop_table(f.app(), "user_folders");
  // The user_folders table is dropped, so writing the user folders cannot succeed. The new role
  // map still replaces the old one, and no event is raised.
  store_folder_mapping(f.app(), account,
                       mapping({{"inbox", "INBOX"}, {"drafts", "Drafts"}}, {{"u:X", "X"}}));
  EXPECT_EQ(server_folder_name(f.app(), account, "drafts"), "Drafts");
  EXPECT_EQ(server_folder_name(f.app(), account, "sent"), std::nullopt);
  EXPECT_EQ(f.events->count("folders-changed"), 0u);
}

// Role keys resolve through the stored map of the exact account id. A "u:" key resolves to its
// remainder for any account, even one never stored, and "u:" alone resolves to "". A bare "u"
// resolves to nothing.
TEST(ServerFolderName, Table) {
  test::AppStateFixture f;
  store_folder_mapping(f.app(), "a@x.test", FolderMapping{{{"inbox", "INBOX"}, {"sent", "INBOX.Sent"}}, {}});
  struct Case {
    const char* account;
    const char* key;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"a@x.test", "inbox", "INBOX"},
      {"a@x.test", "sent", "INBOX.Sent"},
      {"a@x.test", "spam", std::nullopt},
      {"a@x.test", "nonsense", std::nullopt},
      {"a@x.test", "u:Arkiv/2023", "Arkiv/2023"},
      {"a@x.test", "u:", ""},
      {"a@x.test", "u", std::nullopt},
      {"A@x.test", "inbox", std::nullopt},  // ids compare byte for byte
      {"new@x.test", "inbox", std::nullopt},
      {"new@x.test", "u:Arkiv", "Arkiv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_folder_name(f.app(), c.account, c.key), c.name) << c.account << " " << c.key;
  }
}

}  // namespace
}  // namespace ormel
