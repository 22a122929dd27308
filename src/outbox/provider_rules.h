#pragma once
// What the SMTP transport uses of the provider table: whether an account's provider is a
// preset, and the login name of accounts without one. Declared to match accounts/providers.h.
#include <string>
#include <string_view>

#include "accounts/account.h"

namespace ormel {

struct ProviderPreset;

// The row whose key equals `key` exactly; nullptr for "custom" and anything else.
const ProviderPreset* preset_by_key(std::string_view key);

// The account's username trimmed of white space when that is not empty, else its email.
std::string login_name(const Account& account);

}  // namespace ormel
