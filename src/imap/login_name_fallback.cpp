// Stand-in until the provider table defines imap_login_name: the username when set, else the
// address. Remove this file when src/accounts/providers.cpp provides the real one.
#include "imap/login_name.h"

namespace ormel {

std::string imap_login_name(const Account& account) {
  return account.username.empty() ? account.email : account.username;
}

}  // namespace ormel
