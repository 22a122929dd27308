#pragma once
// A stand-in for the network of account setup: which logins each server accepts, which names
// resolve, what the MX lookup answers, and a record of every call. For the rules that do not
// need a real server (validation order, roads, races); the real servers have their own tests.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "accounts/providers.h"
#include "sync/session.h"
#include "outbox/smtp_transport.h"
#include "setup/servers.h"

namespace ormel::test {

inline const CommandError IMAP_REFUSED = CommandError::auth(LOGIN_REFUSED_MESSAGE);
inline const CommandError SMTP_REFUSED = CommandError::auth(SMTP_LOGIN_MESSAGE);
inline const CommandError UNREACHABLE = CommandError::offline(NO_CONNECTION_MESSAGE);

class FakeNetwork {
 public:
  // Outcome of a login at "host:port"; servers not listed are unreachable.
  void imap(const std::string& host_port, Status outcome) { set(imap_, host_port, outcome); }
  void smtp(const std::string& host_port, Status outcome) { set(smtp_, host_port, outcome); }
  void resolvable(const std::string& host) {
    std::lock_guard lock(mu_);
    names_.insert(host);
  }
  void mx(std::vector<std::string> hosts) {
    std::lock_guard lock(mu_);
    mx_ = std::move(hosts);
  }
  // Runs inside every IMAP login before its outcome is given (on the caller's thread).
  std::function<void(const Account&, const std::string& password)> on_imap_login;

  // Every call in order: "imap host:port login password", "smtp host:port login password",
  // "resolve host:port", "mx domain".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& c : calls())
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  SetupNetwork net() {
    return SetupNetwork{
        [this](const Account& a, const std::string& pw) {
          if (on_imap_login) on_imap_login(a, pw);
          return login(imap_, "imap", a.imap_host, a.imap_port, imap_login_name(a), pw);
        },
        [this](const Account& a, const std::string& pw) {
          return login(smtp_, "smtp", a.smtp_host, a.smtp_port, login_name(a), pw);
        },
        [this](const std::string& host, uint16_t port) {
          std::lock_guard lock(mu_);
          calls_.push_back("resolve " + host + ":" + std::to_string(port));
          return names_.count(host) != 0;
        },
        [this](const std::string& domain) {
          std::lock_guard lock(mu_);
          calls_.push_back("mx " + domain);
          return mx_;
        }};
  }

 private:
  void set(std::map<std::string, Status>& m, const std::string& key, Status outcome) {
    std::lock_guard lock(mu_);
    m.insert_or_assign(key, std::move(outcome));
  }
  Status login(const std::map<std::string, Status>& m, const char* what, const std::string& host,
               uint16_t port, const std::string& user, const std::string& pw) {
    const std::string key = host + ":" + std::to_string(port);
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(what) + " " + key + " " + user + " " + pw);
    auto it = m.find(key);
    return it == m.end() ? Status(UNREACHABLE) : it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, Status> imap_, smtp_;
  std::set<std::string> names_;
  std::vector<std::string> mx_;
  std::vector<std::string> calls_;
};

}  // namespace ormel::test
