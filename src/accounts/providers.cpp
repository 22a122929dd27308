/*
 * Holds the built-in table of eight mail providers and the lookups over it: one by key, which is
 * the value kept in Account::provider, and one by address domain. An address goes through
 * email_domain and then preset_for_domain or classify_domain. An account goes through
 * apply_preset, with_provider_info or complete_from_preset to get its servers, label, help text
 * and app-password flag. Login names, password cleaning and refusal hints look up the same row by
 * the account's provider key. An account whose key is not in the table, such as "custom", falls
 * back to its own fields and the generic texts.
 */
#include "accounts/providers.h"

#include <algorithm>

#include "util/utf8_text.h"
#include "accounts/texts.h"

namespace ormel {
namespace {

// Domains are matched whole and exactly, so a subdomain such as "mail.gmail.com" matches none of
// these lists.
constexpr std::string_view GMAIL_DOMAINS[] = {"gmail.com", "googlemail.com"};
constexpr std::string_view TELIA_DOMAINS[] = {"telia.com"};
constexpr std::string_view ICLOUD_DOMAINS[] = {"icloud.com", "me.com", "mac.com"};
constexpr std::string_view YAHOO_DOMAINS[] = {"yahoo.com",   "yahoo.se",  "yahoo.co.uk",
                                              "yahoo.de",    "ymail.com", "rocketmail.com"};
constexpr std::string_view AOL_DOMAINS[] = {"aol.com", "aim.com", "netscape.net"};
constexpr std::string_view GMX_DOMAINS[] = {"gmx.net", "gmx.de", "gmx.at", "gmx.ch"};

// Compared only with the first label of a domain; classify_domain also limits the number of dots.
constexpr std::string_view MICROSOFT_FIRST_LABELS[] = {"msn",     "live",     "outlook",
                                                       "hotmail", "passport", "windowslive"};

}  // namespace

// The last two rows have empty domain lists, so they can be found by key but never by address.
// After the help text each row gives the IMAP host and port, the SMTP host and port, then
// login_with_local_part, server_saves_sent and app_password.
const std::array<ProviderPreset, 8> PROVIDER_PRESETS = {{
    {"gmail", "Gmail", GMAIL_DOMAINS,
     "Gmail: skapa ett app-lösenord på https://myaccount.google.com/apppasswords och klistra in "
     "de 16 bokstäverna här. Om du byter lösenordet till ditt Google-konto slutar de gamla "
     "app-lösenorden att fungera, och då behöver du skapa ett nytt.",
     "imap.gmail.com", 993, "smtp.gmail.com", 465, false, true, true},
    {"telia", "Telia", TELIA_DOMAINS,
     "Telia: samma lösenord som när du loggar in på Telias webbmejl.", "mailin.telia.com", 993,
     "mailout.telia.com", 465, false, false, false},
    {"icloud", "iCloud", ICLOUD_DOMAINS,
     "iCloud kräver ett appspecifikt lösenord. Skapa det på https://account.apple.com under "
     "”Inloggning och säkerhet → Appspecifika lösenord” och skriv in det här.",
     "imap.mail.me.com", 993, "smtp.mail.me.com", 587, true, false, true},
    {"yahoo", "Yahoo", YAHOO_DOMAINS,
     "Yahoo kräver ett app-lösenord. Skapa det på https://login.yahoo.com/account/security "
     "under ”Kontosäkerhet → Skapa app-lösenord” och skriv in det här.",
     "imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465, false, false, true},
    {"aol", "AOL", AOL_DOMAINS,
     "AOL kräver ett app-lösenord. Skapa det på https://login.aol.com/account/security under "
     "”Kontosäkerhet → Skapa app-lösenord” och skriv in det här.",
     "imap.aol.com", 993, "smtp.aol.com", 465, false, false, true},
    {"gmx", "GMX", GMX_DOMAINS,
     "GMX: slå först på ”POP3 & IMAP” i GMX webbmejl under Inställningar. Använd sedan det "
     "vanliga lösenordet.",
     "imap.gmx.net", 993, "mail.gmx.net", 465, false, false, false},
    {"onecom", "One.com", {},
     "Använd lösenordet för e-postadressen (samma som i One.coms webbmejl).", "imap.one.com",
     993, "send.one.com", 465, false, false, false},
    {"loopia", "Loopia", {},
     "Använd lösenordet för e-postadressen (samma som i Loopias webbmejl).",
     "mailcluster.loopia.se", 993, "mailcluster.loopia.se", 465, false, false, false},
}};

const ProviderPreset* preset_by_key(std::string_view key) {
  for (const auto& p : PROVIDER_PRESETS)
    if (p.key == key) return &p;
  return nullptr;
}

// The comparison is exact, so upper-case input finds nothing; email_domain lower-cases before this
// is called.
const ProviderPreset* preset_for_domain(std::string_view domain) {
  for (const auto& p : PROVIDER_PRESETS)
    for (auto d : p.domains)
      if (d == domain) return &p;
  return nullptr;
}

std::string email_domain(std::string_view address) {
  auto at = address.rfind('@');
  std::string_view rest = at == std::string_view::npos ? address : address.substr(at + 1);
  return ascii_lower(trim_white_space(rest));
}

DomainClass classify_domain(std::string_view domain) {
  if (const ProviderPreset* p = preset_for_domain(domain)) return {DomainClass::Preset, p};
  // With no dot, find returns npos and substr keeps the whole domain, so a bare "outlook" is its
  // own first label.
  std::string_view first = domain.substr(0, domain.find('.'));
  bool microsoft_label = std::find(std::begin(MICROSOFT_FIRST_LABELS),
                                   std::end(MICROSOFT_FIRST_LABELS),
                                   first) != std::end(MICROSOFT_FIRST_LABELS);
  // Examples: "outlook.com" (one dot) and "live.co.uk" (two dots) are Microsoft, and so is
  // "outlook.example.se". "hotmail.a.b.c" (three dots) is Other.
  if (microsoft_label && std::count(domain.begin(), domain.end(), '.') < 3)
    return {DomainClass::Microsoft, nullptr};
  return {DomainClass::Other, nullptr};
}

CommandError microsoft_refusal() { return CommandError::unsupported(MICROSOFT_REFUSAL_MESSAGE); }

void apply_preset(Account& account, const ProviderPreset& preset) {
  account.provider = std::string(preset.key);
  account.imap_host = std::string(preset.imap_host);
  account.imap_port = preset.imap_port;
  account.smtp_host = std::string(preset.smtp_host);
  account.smtp_port = preset.smtp_port;
}

Account with_provider_info(Account account) {
  // The key lookup is case-sensitive, so "Gmail" takes the branch without a preset.
  if (const ProviderPreset* p = preset_by_key(account.provider)) {
    account.label = std::string(p->name);
    account.password_help = std::string(p->help);
    account.app_password = p->app_password;
  } else {
    // Without a preset the label falls back to the IMAP host the user entered.
    account.label = account.imap_host;
    account.password_help = CUSTOM_PASSWORD_HELP;
    account.app_password = false;
  }
  return account;
}

Account complete_from_preset(Account account) {
  // The preset's servers overwrite the stored ones before the display fields are filled.
  if (const ProviderPreset* p = preset_by_key(account.provider)) apply_preset(account, *p);
  return with_provider_info(std::move(account));
}

std::string login_name(const Account& account) {
  // Only the username is trimmed; the email is returned as it is stored.
  std::string user = trim_white_space(account.username);
  return user.empty() ? account.email : user;
}

std::string imap_login_name(const Account& account) {
  const ProviderPreset* p = preset_by_key(account.provider);
  if (!p) return login_name(account);
  if (p->login_with_local_part) return account.email.substr(0, account.email.find('@'));
  return account.email;
}

std::string normalize_password(std::string_view provider, std::string_view password) {
  const ProviderPreset* p = preset_by_key(provider);
  if (p && p->app_password) {
    std::string out;
    out.reserve(password.size());
    // Only U+0020 is removed, so tabs or other white space inside the password stay.
    for (char c : password)
      if (c != ' ') out += c;
    return out;
  }
  // For a password such as "  abcd efgh ", this branch gives "abcd efgh", while a Gmail account
  // would get "abcdefgh" from the loop above.
  return trim_white_space(password);
}

CommandError auth_error_with_hint(const CommandError& error, const Account& account) {
  if (error.kind != ErrorKind::Auth) return error;
  const ProviderPreset* p = preset_by_key(account.provider);
  if (!p || !p->app_password) return error;
  // The preset is known to exist at this point, so this label is the preset's name.
  std::string label = with_provider_info(account).label;
  const char* what = account.provider == "gmail" ? APP_PASSWORD_GMAIL_WORDS : APP_PASSWORD_WORDS;
  return CommandError::auth(fill_text(APP_PASSWORD_REFUSED_MESSAGE, {label, what}));
}

Json provider_info(std::string_view email) {
  std::string domain = email_domain(email);
  Json info = Json::object();
  // Only the address domain is consulted; in the Microsoft case the refusal message becomes the
  // help text.
  if (const ProviderPreset* p = preset_for_domain(domain)) {
    info["label"] = std::string(p->name);
    info["help"] = std::string(p->help);
    info["app_password"] = p->app_password;
    info["unsupported"] = false;
    return info;
  }
  if (classify_domain(domain).kind == DomainClass::Microsoft) {
    info["label"] = "Microsoft";
    info["help"] = microsoft_refusal().message;
    info["app_password"] = false;
    info["unsupported"] = true;
    return info;
  }
  // Any other domain gives JSON null, including One.com and Loopia addresses, because those rows
  // have no domains.
  return Json(nullptr);
}

}  // namespace ormel
