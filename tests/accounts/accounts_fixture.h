#pragma once
// An AppState for the account tests: a temporary data folder with a real database file, a
// fake clock, an in-memory credential store and a sink that records every event.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/events.h"
#include "state/app_state.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace ormel::test {

class RecordingSink final : public EventSink {
 public:
  void emit(const std::string& name, const std::string& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(name, payload);
  }
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

struct StateFixture {
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<AppState> state;

  StateFixture() {
    auto db = Database::open((dir / "ormel.db").string());
    if (!db.ok()) throw std::runtime_error(db.error().message);
    state = std::make_unique<AppState>(std::move(db).value());
    state->events = sink;
    state->credentials = store;
    state->clock = clock;
    state->data_dir = dir.path();
  }
};

}  // namespace ormel::test
