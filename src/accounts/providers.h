#pragma once
// The mail providers the program knows by heart, and the rules that hang on them: which
// provider an address belongs to, which servers and login name an account uses, and what the
// user is told about passwords.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/account.h"
#include "core/error.h"
#include "util/json.h"
#include "accounts/texts.h"

namespace ormel {

struct ProviderPreset {
  std::string_view key;   // stored in Account::provider
  std::string_view name;  // becomes Account::label
  std::span<const std::string_view> domains;  // lower case; may be empty
  std::string_view help;  // becomes Account::password_help
  std::string_view imap_host;
  uint16_t imap_port;
  std::string_view smtp_host;
  uint16_t smtp_port;
  bool login_with_local_part;  // the IMAP login is the part of the address before "@"
  bool server_saves_sent;      // the provider files sent mail itself; no copy is appended
  bool app_password;           // mail programs need an app password, not the ordinary one
};

// Eight rows; their order is the order of every search through the table.
extern const std::array<ProviderPreset, 8> PROVIDER_PRESETS;

inline constexpr const char* CUSTOM_PROVIDER = "custom";

// The row whose key equals `key` exactly (case counts); nullptr for "custom" and anything else.
const ProviderPreset* preset_by_key(std::string_view key);

// The row whose domain list holds `domain` exactly; nullptr otherwise. `domain` is expected
// lower-cased already (email_domain).
const ProviderPreset* preset_for_domain(std::string_view domain);

// The text after the last "@" (the whole text when there is none), trimmed of white space,
// with A to Z lower-cased.
std::string email_domain(std::string_view address);

struct DomainClass {
  enum Kind { Preset, Microsoft, Other };
  Kind kind = Other;
  const ProviderPreset* preset = nullptr;  // set for Preset only
};

// A preset domain first; else Microsoft for a first label of msn, live, outlook, hotmail,
// passport or windowslive in a domain with fewer than three dots; else Other.
DomainClass classify_domain(std::string_view domain);

// Kind "unsupported": the program does not serve Microsoft consumer addresses.
CommandError microsoft_refusal();

// Sets provider to the preset's key and the four server fields to the preset's.
void apply_preset(Account& account, const ProviderPreset& preset);

// `account` with label, password_help and app_password filled from its provider's row, or,
// without one, the IMAP host, the generic help text and false.
Account with_provider_info(Account account);

// What start-up does to every loaded account: when its provider names a preset, the preset's
// servers replace the stored ones (the file's values are informational for such accounts);
// then with_provider_info. Everything else stays as read.
Account complete_from_preset(Account account);

// The account's username trimmed of white space when that is not empty, else its email.
std::string login_name(const Account& account);

// The IMAP login: login_name without a preset; the local part of the email for presets that
// log in with it; the whole email for every other preset (username ignored).
std::string imap_login_name(const Account& account);

// A typed password cleaned: for presets with app passwords every U+0020 is removed (they are
// shown in groups); otherwise white space is trimmed at both ends.
std::string normalize_password(std::string_view provider, std::string_view password);

// A refused login ("auth") of an account whose preset needs an app password, turned into
// advice about app passwords; every other error unchanged.
CommandError auth_error_with_hint(const CommandError& error, const Account& account);

// Command provider_info: a ProviderInfo object {label, help, app_password, unsupported} for a
// preset domain or a Microsoft consumer domain, else null. Looks only at built-in domains.
Json provider_info(std::string_view email);

}  // namespace ormel
