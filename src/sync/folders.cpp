/*
 * Turns a LIST reply into a folder mapping. evaluate_mailbox_list walks the selectable entries,
 * picking each role's mailbox by special-use attribute first and by last name component second,
 * and notes the delimiter and whether folders live below INBOX. create_missing_folders then
 * creates Sent, Drafts and Trash when they are absent, and user_folder_entries keeps the remaining
 * visible mailboxes as "u:" keys with readable labels. The two discover functions produce that
 * mapping from a session; store_folder_mapping publishes the role map, then rewrites the stored
 * user folders only when their set changed, and server_folder_name reads a key back.
 */
#include "sync/folders.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/events.h"
#include "sync/session.h"
#include "state/app_state.h"
#include "store/folder_state.h"
#include "store/messages.h"
#include "store/user_folders.h"
#include "util/modified_utf7.h"
#include "util/unicode_case.h"
#include "util/utf8_text.h"

namespace ormel {

namespace {

// Every entry is lower case because role_for_name compares them with a fully lower-cased
// component; an entry with a capital letter could never match.
constexpr std::string_view SENT_NAMES[] = {
    "sent",       "skickat",       "skickade",        "sent mail",
    "sent items", "sent messages", "skickade objekt", "skickade meddelanden"};
constexpr std::string_view DRAFTS_NAMES[] = {"draft", "drafts", "utkast"};
constexpr std::string_view TRASH_NAMES[] = {
    "trash",         "deleted",          "borttaget",        "papperskorg",          "deleted items",
    "papperskorgen", "deleted messages", "borttagna objekt", "borttagna meddelanden"};
constexpr std::string_view SPAM_NAMES[] = {"junk",       "spam",      "skräp",
                                           "junk email", "skräppost", "junk e-mail"};

// The special-use attributes (compared in ASCII lower case) and the roles they give.
constexpr std::pair<std::string_view, std::string_view> ROLE_ATTRIBUTES[] = {
    {"\\sent", "sent"}, {"\\drafts", "drafts"}, {"\\trash", "trash"}, {"\\junk", "spam"}};

// The roles other than inbox, in the order the role map is built.
constexpr std::string_view CHOSEN_ROLES[] = {"sent", "drafts", "trash", "spam"};

// Roles whose folder is created when the server has none, with the name it gets.
constexpr std::pair<std::string_view, std::string_view> CREATED_ROLES[] = {
    {"sent", "Sent"}, {"drafts", "Drafts"}, {"trash", "Trash"}};

// Mailbox attributes of the base protocol. Attribute names are case-insensitive, so a server
// writing \NoSelect is understood too.
constexpr std::string_view BASE_ATTRIBUTES[] = {"\\noinferiors", "\\noselect", "\\marked",
                                                "\\unmarked"};

// Attributes of mailboxes that are views onto other mailboxes (Gmail), never user folders.
constexpr std::string_view VIEW_ATTRIBUTES[] = {"\\all", "\\flagged", "\\important"};

// Lower-cases the attribute in ASCII before the lookup, so \NoSelect and \NOSELECT both count;
// callers skip these when they look for role or view attributes.
bool is_base_attribute(std::string_view attribute) {
  std::string lower = ascii_lower(attribute);
  return std::find(std::begin(BASE_ATTRIBUTES), std::end(BASE_ATTRIBUTES), lower) !=
         std::end(BASE_ATTRIBUTES);
}

// Case-insensitive, and used as the predicate that drops whole entries in evaluate_mailbox_list.
bool is_noselect(std::string_view attribute) { return ascii_iequals(attribute, "\\Noselect"); }

// The text after the last delimiter (the whole text without one, "" when it ends with one).
std::string_view last_component(std::string_view decoded,
                                const std::optional<std::string>& delimiter) {
  // No delimiter (NIL) or an empty one means the name has no hierarchy, so the whole decoded name
  // is the component.
  if (!delimiter || delimiter->empty()) return decoded;
  size_t at = decoded.rfind(*delimiter);
  if (at == std::string_view::npos) return decoded;
  // With "/" and "Archive/Sent", rfind gives 7 and the result is "Sent"; "Archive/" gives "",
  // which matches no role name.
  return decoded.substr(at + delimiter->size());
}

// Hidden when any non-base attribute is a view attribute in any case, or when the raw name starts
// with one of the Gmail prefixes in any case, such as "[Gmail]/Starred".
bool hidden_mailbox(const MailboxListEntry& entry) {
  for (const std::string& attribute : entry.attributes) {
    if (is_base_attribute(attribute)) continue;
    std::string lower = ascii_lower(attribute);
    if (std::find(std::begin(VIEW_ATTRIBUTES), std::end(VIEW_ATTRIBUTES), lower) !=
        std::end(VIEW_ATTRIBUTES))
      return true;
  }
  std::string upper = ascii_upper(entry.name);
  return upper.starts_with("[GMAIL]") || upper.starts_with("[GOOGLE MAIL]");
}

// A LIST of exactly this name shows a selectable mailbox.
bool exists_selectable(ImapSession& session, const std::string& name) {
  // A failed LIST counts as "not there", which makes the caller leave the role unset.
  auto listed = session.client.list("", name);
  if (!listed.ok()) return false;
  for (const MailboxListEntry& entry : *listed) {
    // The name is sent as a LIST pattern, so other names may come back, for instance when it holds
    // a wildcard; only the exact name counts.
    if (entry.name != name) continue;
    bool usable = std::none_of(entry.attributes.begin(), entry.attributes.end(),
                               [](const std::string& a) {
                                 // \NonExistent marks a name listed without a mailbox behind it,
                                 // so it is as unusable as \Noselect.
                                 return is_noselect(a) || ascii_iequals(a, "\\NonExistent");
                               });
    if (usable) return true;
  }
  return false;
}

}  // namespace

// Rows follow the same role order as CHOSEN_ROLES; role_for_name returns the role of the first row
// that lists the name.
const std::array<RoleNames, 4> ROLE_NAMES = {{{"sent", SENT_NAMES},
                                              {"drafts", DRAFTS_NAMES},
                                              {"trash", TRASH_NAMES},
                                              {"spam", SPAM_NAMES}}};

// Full Unicode lower-casing, so "Skräp" and "SKRÄP" both become "skräp" and give "spam"; a
// component in no row gives none.
std::optional<std::string> role_for_name(std::string_view decoded_component) {
  std::string lower = lower_case(decoded_component);
  for (const RoleNames& row : ROLE_NAMES) {
    for (std::string_view name : row.names) {
      if (lower == name) return std::string(row.role);
    }
  }
  return std::nullopt;
}

ListedFolders evaluate_mailbox_list(const std::vector<MailboxListEntry>& entries) {
  ListedFolders out;
  std::map<std::string, std::string> by_attribute;
  std::map<std::string, std::string> by_name;
  for (const MailboxListEntry& entry : entries) {
    // A \Noselect entry is skipped entirely: it gives no role, no delimiter, no under-INBOX flag
    // and no user folder.
    if (std::any_of(entry.attributes.begin(), entry.attributes.end(), is_noselect)) continue;

    // An empty delimiter would make "INBOX" itself look like a parent and glue created
    // names onto it, so only real delimiters count.
    if (entry.delimiter && !entry.delimiter->empty()) {
      // Overwritten on every entry that has a real delimiter, so the last one listed wins; with
      // none at all the default "/" stays.
      out.delimiter = *entry.delimiter;
      // The upper-cased name is compared, so with "." both "INBOX.Work" and "Inbox.Work" set the
      // flag, while "INBOX" alone does not.
      if (ascii_upper(entry.name).starts_with("INBOX" + *entry.delimiter)) out.under_inbox = true;
    }

    for (const std::string& attribute : entry.attributes) {
      // Empty and base attributes can never be special-use, so they are passed over before the
      // table lookup.
      if (attribute.empty() || is_base_attribute(attribute)) continue;
      std::string lower = ascii_lower(attribute);
      for (const auto& [special, role] : ROLE_ATTRIBUTES) {
        // try_emplace keeps the first mailbox listed with that attribute; one mailbox with several
        // special-use attributes may fill several roles.
        if (lower == special) by_attribute.try_emplace(std::string(role), entry.name);
      }
    }

    // Names arrive in modified UTF-7, so they are decoded first, or non-ASCII names such as
    // "skräp" could never match.
    std::string decoded = decode_modified_utf7(entry.name);
    if (auto role = role_for_name(last_component(decoded, entry.delimiter))) {
      // As with attributes, the first listed mailbox whose name matches keeps the role.
      by_name.try_emplace(*role, entry.name);
    }

    // Every selectable entry is kept, role mailboxes and INBOX included; user_folder_entries
    // filters them out later.
    out.mailboxes.push_back({entry.name, entry.delimiter, hidden_mailbox(entry)});
  }

  // The inbox role is fixed to "INBOX" whatever the LIST contains.
  out.roles["inbox"] = "INBOX";
  // Per role, the attribute choice beats the name choice; a role with neither stays absent, so
  // create_missing_folders can create it (spam has no entry there, so it simply stays missing).
  for (std::string_view role : CHOSEN_ROLES) {
    std::string key(role);
    if (auto it = by_attribute.find(key); it != by_attribute.end()) {
      out.roles[key] = it->second;
    } else if (auto nt = by_name.find(key); nt != by_name.end()) {
      out.roles[key] = nt->second;
    }
  }
  return out;
}

std::string new_folder_name(const ListedFolders& listed, std::string_view default_name) {
  // With under_inbox set and delimiter ".", "Sent" becomes "INBOX.Sent"; otherwise the default
  // name is used as it stands.
  if (!listed.under_inbox) return std::string(default_name);
  return "INBOX" + listed.delimiter + std::string(default_name);
}

void create_missing_folders(ImapSession& session, const ListedFolders& listed,
                            std::map<std::string, std::string>& roles) {
  for (const auto& [role, default_name] : CREATED_ROLES) {
    std::string key(role);
    // Only roles still missing after the LIST walk are created.
    if (roles.contains(key)) continue;
    std::string name = new_folder_name(listed, default_name);
    auto created = session.client.create(name);
    if (!created.ok()) {
      // Another lane of the same account may have created it between our LIST and CREATE;
      // leaving the role out would lose it until the next discovery.
      if (!created.error().already_exists() || !exists_selectable(session, name)) continue;
    }
    (void)session.client.subscribe(name);
    // Reached after a successful CREATE or an existing selectable mailbox; the SUBSCRIBE result is
    // ignored and the role is set either way.
    roles[key] = name;
  }
}

// Splits the decoded name rather than the raw one, so the label shows readable text.
std::string user_folder_label(std::string_view raw_name,
                              const std::optional<std::string>& delimiter) {
  std::string decoded = decode_modified_utf7(raw_name);
  // Without a usable delimiter there are no levels to split, so the decoded name is the label.
  if (!delimiter || delimiter->empty()) return decoded;
  std::vector<std::string_view> parts;
  std::string_view rest = decoded;
  // "INBOX/Work//Clients" yields the parts INBOX, Work and Clients (the empty part between "//" is
  // skipped), so the label is "Work › Clients".
  while (true) {
    size_t at = rest.find(*delimiter);
    std::string_view part = rest.substr(0, at);
    if (!part.empty()) parts.push_back(part);
    // When no delimiter remains, the text after the last one has just been taken as the final
    // part.
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + delimiter->size());
  }
  // A leading INBOX level is dropped only when another level follows, so a folder named just
  // "Inbox" keeps its name.
  if (parts.size() >= 2 && ascii_iequals(parts.front(), "inbox")) parts.erase(parts.begin());
  std::string label;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) label += LABEL_SEPARATOR;
    label += parts[i];
  }
  return label;
}

std::vector<FolderEntry> user_folder_entries(const std::vector<ListedMailbox>& mailboxes,
                                             const std::set<std::string>& taken) {
  std::vector<FolderEntry> out;
  std::set<std::string> seen;
  for (const ListedMailbox& mailbox : mailboxes) {
    // Hidden views, INBOX in any case and names already held by a role never become user folders.
    if (mailbox.hidden) continue;
    if (ascii_iequals(mailbox.name, "inbox")) continue;
    if (taken.contains(mailbox.name)) continue;
    // A server that lists a name twice would otherwise make every discovery look like a
    // change of the folder list.
    if (!seen.insert(mailbox.name).second) continue;
    // The key is "u:" + the raw name, which server_folder_name turns back by stripping the prefix.
    out.push_back({"u:" + mailbox.name, user_folder_label(mailbox.name, mailbox.delimiter)});
  }
  return out;
}

namespace {

Result<FolderMapping> mapping_from_list(ImapSession& session,
                                        const std::vector<MailboxListEntry>& entries) {
  // The created roles are added to mapping.roles, not to listed.roles, which holds only what the
  // LIST showed.
  ListedFolders listed = evaluate_mailbox_list(entries);

  FolderMapping mapping;
  mapping.roles = listed.roles;
  create_missing_folders(session, listed, mapping.roles);

  std::set<std::string> taken;
  // Built after creation, so every name a role holds, whether listed or created, is kept out of
  // the user folders.
  for (const auto& [role, name] : mapping.roles) taken.insert(name);
  mapping.user_folders = user_folder_entries(listed.mailboxes, taken);
  return mapping;
}

}  // namespace

Result<FolderMapping> discover_folders(ImapSession& session) {
  // Only a failed LIST fails discovery; a failed CREATE just leaves that role unset.
  auto listed = session.client.list("", "*");
  if (!listed.ok()) return map_imap_error(listed.error());
  return mapping_from_list(session, *listed);
}

Result<FolderMapping> discover_folders_selecting(ImapSession& session,
                                                 const std::string& mailbox) {
  // Cleared first, so a failed SELECT leaves no earlier mailbox recorded as selected.
  session.selected.reset();
  session.fresh_status.reset();
  auto answers = session.client.list_then_select("", "*", mailbox);
  // The SELECT result is recorded on its own, even when the LIST failed and its error is returned
  // below.
  if (answers.select.ok()) {
    session.selected = mailbox;
    session.fresh_status = std::move(*answers.select);
  }
  if (!answers.list.ok()) return map_imap_error(answers.list.error());
  return mapping_from_list(session, *answers.list);
}

namespace {

// Same (key, label) pairs, in any order.
bool same_folders(const std::vector<FolderEntry>& stored, const std::vector<FolderEntry>& fresh) {
  // Equal sizes and each stored entry found in fresh; fresh comes from user_folder_entries, which
  // holds each name once.
  if (stored.size() != fresh.size()) return false;
  return std::all_of(stored.begin(), stored.end(), [&](const FolderEntry& s) {
    return std::find(fresh.begin(), fresh.end(), s) != fresh.end();
  });
}

// Steps that rewrite the account's user folders; the first failure ends them.
Status rewrite_user_folders(Database& db, const std::string& account,
                            const std::vector<FolderEntry>& stored,
                            const std::vector<FolderEntry>& fresh) {
  // Only keys absent from fresh lose their messages and folder state; a key whose label changed
  // keeps them.
  for (const FolderEntry& old : stored) {
    bool still_there = std::any_of(fresh.begin(), fresh.end(),
                                   [&](const FolderEntry& f) { return f.key == old.key; });
    if (still_there) continue;
    if (auto s = delete_folder_messages(db, account, old.key); !s.ok()) return s.take_error();
    if (auto s = delete_folder_state(db, account, old.key); !s.ok()) return s;
  }
  // All rows are then deleted and inserted again, so changed labels of kept keys are written too.
  if (auto s = delete_user_folders(db, account); !s.ok()) return s;
  for (const FolderEntry& entry : fresh) {
    if (auto s = insert_user_folder(db, account, entry); !s.ok()) return s;
  }
  return {};
}

}  // namespace

void store_folder_mapping(AppState& state, const std::string& account, FolderMapping mapping) {
  {
    // The role map is replaced first and on its own, so server_folder_name sees the new roles even
    // when the database steps below fail.
    std::lock_guard lock(state.folder_names_mutex);
    state.folder_names[account] = std::move(mapping.roles);
  }
  {
    // The folder-names lock was released when its scope closed, so the two locks are never held
    // together.
    std::lock_guard lock(state.db_mutex);
    auto stored = load_user_folders(state.db, account);
    // A failed load or rewrite returns without the event, leaving the retry to the next discovery.
    if (!stored.ok()) return;
    if (same_folders(*stored, mapping.user_folders)) return;
    if (!rewrite_user_folders(state.db, account, *stored, mapping.user_folders).ok()) return;
  }
  // Emitted only after a successful rewrite, and outside the database lock.
  if (state.events) emit_folders_changed(*state.events, account);
}

std::optional<std::string> server_folder_name(AppState& state, const std::string& account,
                                              const std::string& key) {
  // "u:Projects/Old" gives "Projects/Old" without any lock or lookup.
  if (key.starts_with("u:")) return key.substr(2);
  std::lock_guard lock(state.folder_names_mutex);
  auto roles = state.folder_names.find(account);
  // None for an account not discovered since start, so callers cannot resolve its role keys yet.
  if (roles == state.folder_names.end()) return std::nullopt;
  auto name = roles->second.find(key);
  if (name == roles->second.end()) return std::nullopt;
  return name->second;
}

}  // namespace ormel
