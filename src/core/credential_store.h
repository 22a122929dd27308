#pragma once
// Where passwords live: one secret per (service, account id). The real side is the Secret
// Service (src/platform); tests use the in-memory fake below.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ormel {

inline constexpr const char* APP_IDENTIFIER = "se.ormel.mail";

class CredentialStore {
 public:
  enum class Outcome { Ok, NotFound, Unavailable };
  struct ReadResult {
    Outcome outcome = Outcome::NotFound;
    std::string secret;
    std::string detail;  // the store's own description of a failure, never the secret
  };
  struct WriteResult {
    Outcome outcome = Outcome::Ok;
    std::string detail;
  };

  virtual ~CredentialStore() = default;
  virtual WriteResult store(const std::string& service, const std::string& account,
                            const std::string& secret) = 0;
  virtual ReadResult read(const std::string& service, const std::string& account) = 0;
  // Deleting a secret that is not there counts as success.
  virtual WriteResult remove(const std::string& service, const std::string& account) = 0;
};

// In-memory credential store for tests. `unavailable` makes every call fail as a store that
// cannot be reached.
class MemoryCredentialStore final : public CredentialStore {
 public:
  WriteResult store(const std::string& service, const std::string& account,
                    const std::string& secret) override {
    std::lock_guard lock(mu_);
    if (unavailable) return {Outcome::Unavailable, "store unavailable"};
    secrets_[{service, account}] = secret;
    return {};
  }
  ReadResult read(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mu_);
    if (unavailable) return {Outcome::Unavailable, {}, "store unavailable"};
    auto it = secrets_.find({service, account});
    if (it == secrets_.end()) return {Outcome::NotFound, {}, "no such secret"};
    return {Outcome::Ok, it->second, {}};
  }
  WriteResult remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mu_);
    if (unavailable) return {Outcome::Unavailable, "store unavailable"};
    secrets_.erase({service, account});
    return {};
  }
  bool unavailable = false;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

}  // namespace ormel
