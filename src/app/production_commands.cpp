// The one table of every command the page calls. Each subsystem adds its rows next to its
// code through a register_* function; the order here is the table's order.
#include "app/production_commands.h"

#include <algorithm>
#include <string_view>

#include "commands/registry.h"
#include "state/app_state.h"
#include "store/texts.h"

namespace ormel {
namespace {

// The commands that change the store (or have the program send, fetch or move on its behalf):
// on a store this version could not make its own for want of room they answer the start's
// notice instead, and nothing is written. The page keeps a mail whose send is refused in its
// compose view.
constexpr std::string_view STORE_CHANGING_COMMANDS[] = {
    "send_email",   "save_draft",  "retry_send",      "cancel_send",   "hold_send",
    "mark_sent",    "move_message", "move_to_inbox",  "trash_message", "undo_op",
    "hold_op",      "refresh",     "load_more",       "search_server", "remove_account"};

bool changes_store(const std::string& name) {
  return std::find(std::begin(STORE_CHANGING_COMMANDS), std::end(STORE_CHANGING_COMMANDS),
                   name) != std::end(STORE_CHANGING_COMMANDS);
}

bool store_not_upgraded(const CommandCall& c) { return c.state && c.state->store_not_upgraded; }

void refuse_on_a_store_not_upgraded(CommandSpec& spec) {
  if (spec.handler) {
    spec.handler = [inner = std::move(spec.handler)](CommandCall& c) -> Result<Json> {
      if (store_not_upgraded(c)) return CommandError::other(NO_ROOM_TO_UPGRADE_MESSAGE);
      return inner(c);
    };
  }
  if (spec.text_handler) {
    spec.text_handler = [inner = std::move(spec.text_handler)](CommandCall& c) -> Result<std::string> {
      if (store_not_upgraded(c)) return CommandError::other(NO_ROOM_TO_UPGRADE_MESSAGE);
      return inner(c);
    };
  }
}

}  // namespace

CommandTable production_commands() {
  CommandTable t;
  register_account_commands(t);
  register_surface_commands(t);
  register_store_commands(t);
  register_pending_op_commands(t);
  register_sync_commands(t);
  register_setup_commands(t);
  register_read_commands(t);
  register_compose_commands(t);
  register_outbox_commands(t);
  register_file_picker_commands(t);
  register_desktop_commands(t);
  register_update_commands(t);
  for (CommandSpec& spec : t)
    if (changes_store(spec.name)) refuse_on_a_store_not_upgraded(spec);
  return t;
}

}  // namespace ormel
