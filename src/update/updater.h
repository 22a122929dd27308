#pragma once
// The self-update facility: asks the update host whether a newer version is offered, keeps
// the offer (PendingUpdate), downloads the new program with progress, checks its minisign
// signature, lets both mail queues flush, and puts the new program in place of the running
// one and starts it. The host (the window, the harness) installs one Updater at start.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "update/fetch.h"
#include "update/manifest.h"
#include "update/process_side.h"
#include "util/json.h"

namespace ormel {

struct AppState;

struct UpdateSettings {
  std::string endpoint;         // https://…/latest.json
  std::string public_key;       // minisign public key (the key file's Base64, text or key line)
  std::string current_version;  // the running version
  // The check: 3 s for the whole request. The download: 10 s to connect, then at least
  // 1 KB/s over any 30 s, no bound on the whole (a large file on a slow line is fine).
  FetchLimits check_limits{3000, 0, 0, 0, 1 << 20};
  FetchLimits download_limits{0, 10000, 1024, 30, 256ull << 20};
  std::chrono::milliseconds flush_limit{20000};
  // The new program, started with --version before it is put in place, names itself within
  // this (a program loads its libraries and answers; a busy or slow disk gets some room).
  std::chrono::milliseconds program_check_limit{10000};
};

// The build's endpoint and public key (build settings ORMEL_UPDATE_ENDPOINT,
// ORMEL_UPDATE_PUBLIC_KEY) with the running version.
UpdateSettings build_update_settings(std::string current_version);

// The result of check_update: {"version", "current", "notes"}.
struct UpdateInfo {
  std::string version;
  std::string current;
  std::string notes;
  Json to_json() const;
};

class Updater {
 public:
  Updater(UpdateSettings settings, std::shared_ptr<ProcessSide> process);

  // The body of check_update: the offered update, nothing when none is offered or the check
  // failed; an error only when the updater cannot be set up.
  Result<std::optional<UpdateInfo>> check_update();

  // The body of install_update. Returns only when the new program was not started (an error)
  // or the process side did not end the run.
  Status install_update(const std::shared_ptr<AppState>& state);

 private:
  struct Offer {
    Manifest manifest;
    MinisignKey key;
  };

  UpdateSettings settings_;
  std::shared_ptr<ProcessSide> process_;
  // PendingUpdate: at most one offer, held only to put it in or take it out.
  std::mutex pending_mu_;
  std::optional<Offer> pending_;
};

// Makes every queued outbox row and pending operation due and runs one pass of each on a
// thread of its own; waits for it at most `limit`, and on up to a minute from the start while
// a send waits for the reply to its message's end, as the quit does (flush_and_wait), looking
// every 100 ms. Never fails.
void flush_before_install(const std::shared_ptr<AppState>& state,
                          std::chrono::milliseconds limit);

// The updater check_update and install_update use (null: none; check_update then reports
// that it cannot start).
void install_updater(std::shared_ptr<Updater> updater);
std::shared_ptr<Updater> installed_updater();

}  // namespace ormel
