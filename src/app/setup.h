#pragma once
// The setup hook: builds the AppState once, before the window is used.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "state/app_state.h"

namespace ormel {

// What the shell (or the harness) hands the setup hook.
struct ShellServices {
  std::vector<std::string> args;  // the command line, the program's own path first
  std::shared_ptr<EventSink> events;
  std::shared_ptr<WindowOps> window;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<NetworkMonitor> network;  // none: the network counts as up
  // The data folder; empty means the per-user one ($XDG_DATA_HOME/se.ormel.mail).
  std::filesystem::path data_dir;
  bool start_workers = true;
};

struct SetupOutcome {
  std::shared_ptr<AppState> state;  // null when another copy is running
  bool another_copy_running = false;
};

// The per-user data folder: $XDG_DATA_HOME/se.ormel.mail.
std::filesystem::path default_data_dir();

// Runs the start-up steps in order. A failure to make the data folder or to prepare the
// database is returned, and the program does not start. When another copy holds the lock on
// "ormel.lock", nothing is touched and `another_copy_running` is set.
Result<SetupOutcome> setup_app(ShellServices services);

}  // namespace ormel
