/*
 * Provides the test doubles behind AppStateFixture: a thread-safe event recorder, an account
 * builder for IMAP test servers and the fixture constructor that wires a freshly prepared
 * database, fake clock, memory credential store and recorder into one AppState. RecordingEventSink
 * keeps every event in one vector under one mutex and wakes waiters through a condition variable
 * on each emit, so wait_for can block until another thread has emitted enough events. The
 * fixture's TempDir member is declared before the shared pointers, so the folder exists when the
 * constructor body opens the database in it.
 */
#include "support/state_fixture.h"

#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "store/schema.h"
#include "core/window.h"

namespace ormel::test {

void RecordingEventSink::emit(const std::string& name, const std::string& payload_json) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({name, payload_json});
  }
  // Notified after the lock is released, so a woken wait_for can take mu_ at once.
  cv_.notify_all();
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordedEvent> RecordingEventSink::take() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::vector<std::string> RecordingEventSink::payloads(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

size_t RecordingEventSink::count(const std::string& name) const {
  return payloads(name).size();
}

bool RecordingEventSink::wait_for(const std::string& name, size_t n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate recounts the whole record on each wake-up and once more at the timeout, so false
  // means fewer than n events of this name arrived.
  return cv_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& e : events_)
      if (e.name == name) ++seen;
    return seen >= n;
  });
}

Account imap_account(const std::string& id, const std::string& host, uint16_t port,
                     const std::string& username) {
  Account a;
  a.id = id;
  a.name = "Test";
  a.email = id;
  a.provider = "custom";
  a.imap_host = host;
  a.imap_port = port;
  a.smtp_host = host;
  a.smtp_port = 465;
  a.color = ACCOUNT_COLORS[0];
  a.username = username;
  a.label = host;
  return a;
}

AppStateFixture::AppStateFixture(std::vector<Account> accounts)
    : clock(std::make_shared<FakeClock>()),
      credentials(std::make_shared<MemoryCredentialStore>()),
      events(std::make_shared<RecordingEventSink>()) {
  auto db = Database::open((dir / "ormel.db").string());
  if (!db.ok()) throw std::runtime_error("open database: " + db.error().message);
  if (auto prepared = prepare_database(*db); !prepared.ok())
    throw std::runtime_error("prepare database: " + prepared.error().message);
  state = std::make_shared<AppState>(std::move(db).value());
  state->events = events;
  state->window = std::make_shared<NoWindow>();
  state->credentials = credentials;
  state->clock = clock;
  state->data_dir = dir.path();
  state->accounts = std::move(accounts);
}

void AppStateFixture::add_account(const Account& account,
                                  const std::optional<std::string>& password) {
  {
    std::unique_lock lock(state->accounts_mutex);
    state->accounts.push_back(account);
  }
  // The password is stored outside accounts_mutex, keyed by APP_IDENTIFIER and the account id.
  if (password) credentials->store(APP_IDENTIFIER, account.id, *password);
}

}  // namespace ormel::test
