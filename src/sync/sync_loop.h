#pragma once
// The sync thread: in rounds it visits every account (the one the user looks at first). An
// account's first visit after program start syncs the inbox, the special folders and the
// user's own folders; later visits sync the inbox and the open folder, every 4th round the
// own folders and every 20th the folder list. Between rounds it waits 30 s (15 s offline) in
// 0.5 s steps on the state's clock; a set `wake` ends the wait after the current step.
// Nothing is reported: whatever fails is tried again in a later round.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace ormel {

struct AppState;

inline constexpr uint64_t USER_FOLDER_ROUNDS = 4;  // own folders every 4th round
inline constexpr uint64_t DISCOVERY_ROUNDS = 20;   // folder list every 20th round
inline constexpr int WAIT_STEP_MS = 500;
inline constexpr int WAIT_STEPS_ONLINE = 60;
inline constexpr int WAIT_STEPS_OFFLINE = 30;

// The operations a round is made of. The loop runs the real ones; tests put recorders in.
struct SyncLoopSteps {
  std::function<Result<bool>(AppState&, const std::string& account, const std::string& folder)>
      sync_folder;
  std::function<void(AppState&, const std::string& account, const std::string& folder)>
      prefetch_bodies;
  // Several folders in one go (sync_folders); when unset, sync_folder for each in turn.
  std::function<Status(AppState&, const std::string& account,
                       const std::vector<std::string>& folders,
                       const std::function<void(const std::string&)>& changed)>
      sync_folders;
  // The discovery step of one account (folder list read on lane 1, mapping stored).
  std::function<void(AppState&, const std::string& account)> discover;
};

SyncLoopSteps default_sync_loop_steps();

// The folder-list step: discovery on the account's synchronisation lane, then the mapping
// stored (which emits "folders-changed" when the own folders changed). Failures are dropped.
void discover_and_store_folders(AppState& state, const std::string& account);

// Syncs every stored own folder of the account ("mail-changed" for each that changed); true
// when all synced (also when there are none), false at the first failure.
bool sync_user_folders(AppState& state, const std::string& account);
bool sync_user_folders(AppState& state, const std::string& account, const SyncLoopSteps& steps);

// Rounds until `quitting` is seen at the top of a round.
void run_sync_loop(std::shared_ptr<AppState> state);
void run_sync_loop_with(std::shared_ptr<AppState> state, const SyncLoopSteps& steps);

// Start routine of the sync thread.
void sync_thread_entry(std::shared_ptr<AppState> state);

}  // namespace ormel
