// The one table of every command the page calls. Each subsystem adds its rows next to its
// code through a register_* function; the order here is the table's order.
#include "app/production_commands.h"

#include "commands/registry.h"

namespace ormel {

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
  return t;
}

}  // namespace ormel
