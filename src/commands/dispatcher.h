#pragma once
// Delivers the page's calls to the command table. Inline and synchronous commands answer on
// the calling thread; asynchronous ones run on the blocking pool and answer later, in the
// order their bodies finish.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "commands/blocking_pool.h"
#include "commands/command_table.h"

namespace ormel {

// One answer: a resolved JSON result, or a rejection (a CommandError object, or a plain JSON
// string from the shell). `json` is compact JSON text either way.
struct Answer {
  bool ok;
  std::string json;
};

using Responder = std::function<void(Answer)>;

class Dispatcher {
 public:
  Dispatcher(CommandTable table, std::shared_ptr<WindowOps> window, size_t pool_threads = 64);

  // Registered once the setup hook has built the state; calls before that that need the
  // state are rejected with the state-missing text.
  void set_state(std::shared_ptr<AppState> state);

  // The shell's open-file dialog for pick_files; without one the picker answers [].
  void set_file_dialog(std::shared_ptr<FileDialog> dialog) { file_dialog_ = std::move(dialog); }
  // The start-at-login registration for set_autostart and get_autostart.
  void set_autostart_file(std::shared_ptr<AutostartFile> file) { autostart_ = std::move(file); }

  // False when no command has this name (the caller then rejects with
  // "Command {} not found"); otherwise the call is answered exactly once through `respond`.
  // `args` is taken over, never copied (a copy recurses once per nesting level).
  bool dispatch(const std::string& name, Json args, Responder respond);

  static std::string not_found_text(const std::string& name);

  // What a transport (the window, the harness) does with one call of the page: dispatch it,
  // and reject a name that no command has with the not-found text.
  void deliver(const std::string& name, Json args, Responder respond);

  const CommandTable& table() const { return table_; }

 private:
  void run_guarded(const CommandSpec& spec, const Json& args, const Responder& respond);
  void run(const CommandSpec& spec, const Json& args, const Responder& respond);

  CommandTable table_;
  std::unordered_map<std::string, size_t> by_name_;
  std::shared_ptr<WindowOps> window_;
  std::shared_ptr<FileDialog> file_dialog_;
  std::shared_ptr<AutostartFile> autostart_;
  mutable std::mutex state_mu_;
  std::shared_ptr<AppState> state_;
  BlockingPool pool_;
};

}  // namespace ormel
