#pragma once
// The name an account logs in to its IMAP server with (defined with the provider table).
#include <string>

#include "accounts/account.h"

namespace ormel {

std::string imap_login_name(const Account& account);

}  // namespace ormel
