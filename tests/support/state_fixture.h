#pragma once
// An AppState built the way start-up builds it, for tests that drive back-end code directly:
// a temporary data folder with a prepared "ormel.db", an account list, an in-memory
// credential store, a fake clock and an event sink that records every event.
//
//   test::AppStateFixture f;
//   f.add_account(test::imap_account("alice@example.test", "localhost", 993, "alice"),
//                 "alicepw");
//   auto r = with_session(f.app(), "alice@example.test", LANE_SYNC, work);
//   EXPECT_EQ(f.events->count("net"), 0u);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/account.h"
#include "core/credential_store.h"
#include "core/events.h"
#include "state/app_state.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace ormel::test {

struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON as emitted
  bool operator==(const RecordedEvent&) const = default;
};
// Readable in assertion messages.
inline void PrintTo(const RecordedEvent& e, std::ostream* os) { *os << e.name << " " << e.payload; }

// Records events from any thread, in arrival order.
class RecordingEventSink final : public EventSink {
 public:
  void emit(const std::string& name, const std::string& payload_json) override;

  std::vector<RecordedEvent> events() const;
  // Every event so far, leaving the record empty.
  std::vector<RecordedEvent> take();
  void clear();
  // Payloads of the events of this name, in arrival order.
  std::vector<std::string> payloads(const std::string& name) const;
  size_t count(const std::string& name) const;
  // Waits until at least `n` events of this name have arrived; false after `timeout` (a
  // guard against a hang, not a measure of speed).
  bool wait_for(const std::string& name, size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

// An account on a given IMAP server: provider "custom", the id and email `id`, the login
// name `username` (empty: the address).
Account imap_account(const std::string& id, const std::string& host, uint16_t port,
                     const std::string& username = {});

class AppStateFixture {
 public:
  // Throws std::runtime_error when the database cannot be opened or prepared.
  explicit AppStateFixture(std::vector<Account> accounts = {});
  AppStateFixture(const AppStateFixture&) = delete;
  AppStateFixture& operator=(const AppStateFixture&) = delete;

  AppState& app() { return *state; }

  // Appends the account to the list and, when given, stores its password.
  void add_account(const Account& account, const std::optional<std::string>& password = {});

  // Runs `work(db)` under the database mutex and gives back what it returns: for seeding
  // through the store's functions.
  template <class Work>
  decltype(auto) with_db(Work&& work) {
    std::lock_guard lock(state->db_mutex);
    return work(state->db);
  }

  TempDir dir;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<MemoryCredentialStore> credentials;
  std::shared_ptr<RecordingEventSink> events;
  std::shared_ptr<AppState> state;
};

}  // namespace ormel::test
