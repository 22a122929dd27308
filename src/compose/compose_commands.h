#pragma once
// The composing rows of the command table.
#include "commands/command_table.h"
#include "compose/compose.h"

namespace ormel {

// The argument "compose" of send_email and save_draft: an object read by the Compose reader;
// a value it refuses rejects the call before the body runs. The body reads it again with
// compose_argument_value.
ArgSpec compose_argument();
Compose compose_argument_value(const CommandCall& call);

}  // namespace ormel
