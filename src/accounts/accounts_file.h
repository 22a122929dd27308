#pragma once
// The account list and its file "konton.json" in the data folder.
//
// The file is read once at start and written whole after every change of the list, through
// "konton.json.tmp" and a rename, so a crash leaves either the old or the new list. The reader
// is strict: one bad record, a duplicate key, a byte order mark or trailing text loses the
// whole file for the run (and the file is left alone); see save_accounts(AppState&) for how a
// later save keeps such a file from being lost.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account.h"
#include "core/error.h"
#include "util/json.h"
#include "accounts/texts.h"

namespace ormel {

struct AppState;

inline constexpr const char* ACCOUNTS_FILE_NAME = "konton.json";
inline constexpr const char* ACCOUNTS_TEMP_FILE_NAME = "konton.json.tmp";
// Prefix of the copy kept of an accounts file that could not be read; seconds since 1970 follow.
inline constexpr const char* ACCOUNTS_BAD_COPY_PREFIX = "konton.json.bad-";

// "Det gick inte att läsa eller skriva en fil ({})." with `cause` in the parentheses.
CommandError file_error(const std::string& cause);

// Parses the text of an accounts file. Nothing when any part of it is not of the accepted
// form: not UTF-8, a byte order mark, not one JSON array, an element that is neither an
// object nor an array of 9 to 11 values, a missing required key, a duplicate key, null or
// another wrong kind for a text, a port that is not an integer from 0 to 65535, or anything
// but white space after the array. Keys it does not know are skipped with their values;
// "label", "password_help" and "app_password" are among them (they are recomputed).
std::optional<std::vector<Account>> parse_accounts(std::string_view text);

struct LoadedAccounts {
  std::vector<Account> accounts;
  // The file is there but could not be used (unreadable, not UTF-8, not parseable).
  // A missing file is not unreadable.
  bool unreadable = false;
  // There is no file.
  bool missing = false;
};

// Reads "konton.json" in `data_dir`. Never fails: a missing or unusable file gives no
// accounts. Never writes anything.
LoadedAccounts read_accounts_file(const std::filesystem::path& data_dir);

// The accounts of read_accounts_file, without the unreadable flag.
std::vector<Account> load_accounts(const std::filesystem::path& data_dir);

// The exact bytes written for a list: "[]" when empty, otherwise one field per line, two and
// four spaces of indentation, no newline at the end.
std::string accounts_file_text(const std::vector<Account>& accounts);

// Writes the whole list to "konton.json.tmp" in `data_dir`, flushes it to disk and renames it
// over "konton.json". A failure leaves "konton.json" as it was.
Status save_accounts(const std::filesystem::path& data_dir, const std::vector<Account>& accounts);

// Saves `state.accounts` to `state.data_dir`. The caller holds the write lock of the list.
// When start-up found the accounts file unreadable (`state.unreadable_accounts_file`), the
// first save of the run first copies that file to "konton.json.bad-<now>" so the user's
// accounts survive; if the copy cannot be made the save is refused (the list in memory keeps
// its change) rather than overwrite the only copy.
Status save_accounts(AppState& state);

// A copy of the account whose id equals `id` byte for byte, or kind "other",
// "Kontot finns inte längre.". Takes the read lock for the search only.
Result<Account> find_account(AppState& state, const std::string& id);

// The ids of all accounts in list order.
std::vector<std::string> account_ids(AppState& state);

Account clone_account(const Account& account);

// The record as one compact JSON object text: all fourteen keys in declaration order, texts
// escaped as in the accounts file.
std::string account_to_json(const Account& account);
// The same object as a Json value; dump_compact of it gives the same bytes as account_to_json.
Json account_json(const Account& account);
// The result of update_account and change_servers: the account's JSON object.
Json account_result_json(Account account);

// Command get_accounts: every account in list order, as account_json objects; [] when none.
Json get_accounts(AppState& state);

// Appends `text` as a JSON string: quote and backslash escaped, \b \t \n \f \r, other
// control characters as \u00xx (lower-case hex), everything else as it is ("/" and non-ASCII
// included). Bytes that are not UTF-8 become U+FFFD, so what is written can always be read back.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ormel
