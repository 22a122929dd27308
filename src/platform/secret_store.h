#pragma once
// Passwords in the Secret Service (GNOME Keyring, KWallet) through libsecret: one item per
// account in the default collection, attributes service = application identifier and
// user = account id.
#include "core/credential_store.h"

namespace ormel {

class SecretServiceStore final : public CredentialStore {
 public:
  WriteResult store(const std::string& service, const std::string& account,
                    const std::string& secret) override;
  ReadResult read(const std::string& service, const std::string& account) override;
  WriteResult remove(const std::string& service, const std::string& account) override;
};

}  // namespace ormel
