#include "setup/add_account.h"

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "accounts/accounts_file.h"
#include "accounts/passwords.h"
#include "smtp/smtp_text.h"
#include "state/app_state.h"
#include "store/account_rows.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

constexpr std::string_view GOOGLE_MX_DOMAINS[] = {"google.com", "googlemail.com"};
constexpr std::string_view MICROSOFT_MX_DOMAINS[] = {"outlook.com", "hotmail.com"};
constexpr std::string_view ONECOM_MX_DOMAINS[] = {"one.com"};
constexpr std::string_view LOOPIA_MX_DOMAINS[] = {"loopia.se"};

constexpr size_t MAX_LOCAL_PART_BYTES = 64;

template <size_t N>
bool any_host_under(const std::vector<std::string>& hosts, const std::string_view (&domains)[N]) {
  for (const auto& raw : hosts) {
    const std::string host = ascii_lower(raw);
    for (std::string_view d : domains) {
      if (host == d) return true;
      if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')
        return true;
    }
  }
  return false;
}

bool account_listed(const std::vector<Account>& accounts, const std::string& id) {
  for (const auto& a : accounts)
    if (a.id == id) return true;
  return false;
}

// Adds are rare and the user's own; running their store step one at a time keeps two adds of
// one address from both writing the credential, so the account that wins keeps its password.
std::mutex& store_step_mutex() {
  static std::mutex m;
  return m;
}

// A preset's servers, tested: IMAP (a refusal with the app-password advice), then SMTP.
Result<AddAccountResult> preset_road(AppState& state, Account account,
                                     const ProviderPreset& preset, const std::string& typed,
                                     const SetupNetwork& net) {
  apply_preset(account, preset);
  const std::string password = normalize_password(preset.key, typed);
  if (Status imap = net.imap_login(account, password); !imap.ok())
    return auth_error_with_hint(imap.error(), account);
  if (Status smtp = net.smtp_login(account, password); !smtp.ok()) return smtp.take_error();
  auto stored = store_new_account(state, std::move(account), password);
  if (!stored.ok()) return stored.take_error();
  return AddAccountResult::added(std::move(stored).value());
}

Result<AddAccountResult> guessing_road(AppState& state, Account account,
                                       const std::string& domain, const std::string& typed,
                                       const SetupNetwork& net) {
  account.provider = CUSTOM_PROVIDER;
  const std::string password = normalize_password(CUSTOM_PROVIDER, typed);
  auto guess = guess_servers(account, password, net);
  if (!guess.ok()) return guess.take_error();
  const Servers found = default_servers(*guess, domain);
  // Not both found: the user checks the servers and sends them; nothing is kept meanwhile.
  if (!guess->imap || !guess->smtp) return AddAccountResult::need_servers(found);
  // The probes have logged in on both servers already.
  apply_servers(found, account);
  auto stored = store_new_account(state, std::move(account), password);
  if (!stored.ok()) return stored.take_error();
  return AddAccountResult::added(std::move(stored).value());
}

Result<AddAccountResult> given_servers_road(AppState& state, Account account,
                                            const Servers& typed_servers,
                                            const std::string& typed, const SetupNetwork& net) {
  auto servers = normalize_servers(typed_servers);
  if (!servers.ok()) return servers.take_error();
  // A provider's own IMAP server typed by hand makes a provider account: its servers, its rules.
  const std::string imap_host = ascii_lower(trim_white_space(servers->imap_host));
  const ProviderPreset* preset = nullptr;
  for (const auto& p : PROVIDER_PRESETS) {
    if (ascii_lower(p.imap_host) == imap_host) {
      preset = &p;
      break;
    }
  }
  if (preset) {
    apply_preset(account, *preset);
  } else {
    account.provider = CUSTOM_PROVIDER;
    apply_servers(*servers, account);
  }
  const std::string password = normalize_password(account.provider, typed);
  if (Status tested = test_login(account, password, net); !tested.ok())
    return auth_error_with_hint(tested.error(), account);
  auto stored = store_new_account(state, std::move(account), password);
  if (!stored.ok()) return stored.take_error();
  return AddAccountResult::added(std::move(stored).value());
}

}  // namespace

Json add_account_result_json(const AddAccountResult& result) {
  Json j = Json::object();
  if (result.kind == AddAccountResult::Kind::Added) {
    j["status"] = "added";
    j["account"] = account_json(result.account);
  } else {
    j["status"] = "need_servers";
    j["guess"] = servers_json(result.guess);
  }
  return j;
}

MxClass classify_mx_hosts(const std::vector<std::string>& hosts) {
  if (any_host_under(hosts, GOOGLE_MX_DOMAINS)) return {MxClass::Preset, preset_by_key("gmail")};
  if (any_host_under(hosts, MICROSOFT_MX_DOMAINS)) return {MxClass::Microsoft, nullptr};
  if (any_host_under(hosts, ONECOM_MX_DOMAINS)) return {MxClass::Preset, preset_by_key("onecom")};
  if (any_host_under(hosts, LOOPIA_MX_DOMAINS)) return {MxClass::Preset, preset_by_key("loopia")};
  return {};
}

bool is_acceptable_address(const std::string& address) {
  const size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at > MAX_LOCAL_PART_BYTES) return false;
  return parse_smtp_address(address).has_value();
}

Result<AddAccountResult> add_account(AppState& state, const std::string& name,
                                     const std::string& email, const std::string& password,
                                     const std::optional<Servers>& servers,
                                     const SetupNetwork& net) {
  const std::string trimmed_name = trim_white_space(name);
  if (trimmed_name.empty()) return CommandError::input(ADD_NAME_MISSING_MESSAGE);
  const std::string address = trim_white_space(email);
  if (!is_acceptable_address(address)) return CommandError::input(BAD_ADDRESS_MESSAGE);
  if (trim_white_space(password).empty()) return CommandError::input(ADD_PASSWORD_MISSING_MESSAGE);
  {
    std::shared_lock lock(state.accounts_mutex);
    if (account_listed(state.accounts, address)) return CommandError::input(ACCOUNT_EXISTS_MESSAGE);
  }

  Account account;
  account.id = address;
  account.name = trimmed_name;
  account.email = address;
  {
    std::shared_lock lock(state.accounts_mutex);
    account.color = ACCOUNT_COLORS[state.accounts.size() % ACCOUNT_COLORS.size()];
  }
  const std::string domain = email_domain(address);

  // Typed servers are tested as they are, whatever the domain.
  if (servers) return given_servers_road(state, std::move(account), *servers, password, net);

  const DomainClass by_domain = classify_domain(domain);
  if (by_domain.kind == DomainClass::Preset)
    return preset_road(state, std::move(account), *by_domain.preset, password, net);
  if (by_domain.kind == DomainClass::Microsoft) return microsoft_refusal();

  // A domain of the user's own: its mail exchangers may name a provider. A failed lookup
  // is no error; the servers are guessed then.
  const MxClass by_mx = classify_mx_hosts(net.mx_hosts(domain));
  if (by_mx.kind == MxClass::Microsoft) return microsoft_refusal();
  if (by_mx.kind == MxClass::Preset && by_mx.preset)
    return preset_road(state, std::move(account), *by_mx.preset, password, net);
  return guessing_road(state, std::move(account), domain, password, net);
}

Result<Account> store_new_account(AppState& state, Account account, const std::string& password) {
  account = with_provider_info(std::move(account));
  std::lock_guard adding(store_step_mutex());
  {
    std::shared_lock lock(state.accounts_mutex);
    if (account_listed(state.accounts, account.id))
      return CommandError::input(ACCOUNT_EXISTS_MESSAGE);
  }
  {
    // A removal of the same address on record whose rows could not go yet is finished first:
    // what the removed account left (its queued mail among it) never becomes the new one's.
    std::lock_guard lock(state.db_mutex);
    auto removed = removal_on_record(state.db, account.id);
    if (!removed) return removed.take_error();
    if (*removed)
      if (Status s = delete_account_rows(state.db, account.id); !s) return s.take_error();
  }
  if (Status stored = store_password(state, account.id, password); !stored.ok())
    return stored.take_error();
  cache_password(state, account.id, password);
  Status saved;
  {
    std::unique_lock lock(state.accounts_mutex);
    // Checked again where it counts: nothing can be appended between this and the append.
    if (account_listed(state.accounts, account.id))
      return CommandError::input(ACCOUNT_EXISTS_MESSAGE);
    state.accounts.push_back(account);
    saved = save_accounts(state);
  }
  if (!saved.ok()) return saved.take_error();
  state.wake.store(true);
  return account;
}

}  // namespace ormel
