#pragma once
// Which server mailbox plays which role (inbox, sent, drafts, trash, spam), which mailboxes
// are the user's own folders, and where the program keeps that knowledge.
//
// Everything outside this file speaks of folders by folder key only: "inbox", "sent",
// "drafts", "trash", "spam", or "u:" + the raw server mailbox name of a user folder. Server
// names live in the per-account role map (AppState::folder_names) and inside "u:" keys.
#include <array>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "imap/imap_response.h"
#include "store/queries.h"

namespace ormel {

struct AppState;
class ImapSession;

// Names that give a role when no special-use attribute does: the last hierarchy component of
// the decoded name, fully lower-cased, equal to one entry.
struct RoleNames {
  std::string_view role;
  std::span<const std::string_view> names;
};
extern const std::array<RoleNames, 4> ROLE_NAMES;

// " › ": joins the hierarchy levels of a user folder's label.
inline constexpr std::string_view LABEL_SEPARATOR = " \u203a ";

// One selectable mailbox of a LIST reply, in reply order.
struct ListedMailbox {
  std::string name;                      // raw (modified UTF-7), as listed
  std::optional<std::string> delimiter;  // none for NIL
  bool hidden = false;                   // never a user folder (Gmail's virtual views, ...)
  bool operator==(const ListedMailbox&) const = default;
};

// The result of one discovery for one account.
struct FolderMapping {
  // role key -> raw server mailbox name; "inbox" -> "INBOX" always, the others when found or
  // created. Two roles may name the same mailbox.
  std::map<std::string, std::string> roles;
  std::vector<FolderEntry> user_folders;  // in LIST order
};

// What the walk over a LIST reply found, before anything is created.
struct ListedFolders {
  std::map<std::string, std::string> roles;  // attribute choice, else name choice
  std::vector<ListedMailbox> mailboxes;      // selectable ones, in reply order
  std::string delimiter = "/";               // the last non-empty delimiter listed
  bool under_inbox = false;                  // some mailbox lives below "INBOX" + delimiter
};

// The role a decoded last name component gives (full Unicode lower-casing), or none.
std::optional<std::string> role_for_name(std::string_view decoded_component);

// Attribute choices, name choices, delimiter and the under-INBOX flag from a LIST reply.
ListedFolders evaluate_mailbox_list(const std::vector<MailboxListEntry>& entries);

// The name a missing role's folder is created under: `default_name`, or
// "INBOX" + delimiter + `default_name` when the account's folders live below INBOX.
std::string new_folder_name(const ListedFolders& listed, std::string_view default_name);

// Creates Sent, Drafts and Trash where `listed.roles` has none (CREATE, then SUBSCRIBE) and
// adds each created one to `roles`. A failed CREATE, a refused name or a failed SUBSCRIBE is
// dropped. A CREATE refused with [ALREADYEXISTS] (another connection created it a moment
// ago) counts as created once a LIST of that name shows it selectable.
void create_missing_folders(ImapSession& session, const ListedFolders& listed,
                            std::map<std::string, std::string>& roles);

// The label of a user folder: the decoded name split at the delimiter, empty parts dropped,
// a leading "INBOX" level dropped, joined by " › ". Without a delimiter the decoded name.
std::string user_folder_label(std::string_view raw_name,
                              const std::optional<std::string>& delimiter);

// The user folders among `mailboxes`: not hidden, not INBOX in any case, not a name the roles
// took (`taken`), each name once.
std::vector<FolderEntry> user_folder_entries(const std::vector<ListedMailbox>& mailboxes,
                                             const std::set<std::string>& taken);

// LIST "" *, the role walk, creation of missing Sent/Drafts/Trash, and the user folders.
// Fails (map_imap_error) only when LIST fails. Neither uses nor changes the selected mailbox.
Result<FolderMapping> discover_folders(ImapSession& session);
// The same with a SELECT of `mailbox` sent together with the LIST (one round trip less):
// when it succeeds the mailbox is the session's selected one, its status kept as fresh for
// the first select_folder of it.
Result<FolderMapping> discover_folders_selecting(ImapSession& session, const std::string& mailbox);

// Keeps the role map in AppState::folder_names (replacing the account's whole map, always,
// first) and rewrites the account's rows in user_folders when the set of (key, label) pairs
// changed: messages and folder_state of vanished keys are deleted, then the rows replaced,
// then "folders-changed" is emitted with the account id. Database failures are dropped (no
// event); the next discovery tries again. Never holds two locks at once.
void store_folder_mapping(AppState& state, const std::string& account, FolderMapping mapping);

// The raw server mailbox name of a folder key: for "u:..." the rest of the key (no lock, no
// check that it exists); otherwise the account's role map entry, or none when the account
// has not been discovered since start or has no such role.
std::optional<std::string> server_folder_name(AppState& state, const std::string& account,
                                              const std::string& key);

}  // namespace ormel
