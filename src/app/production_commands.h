#pragma once
#include "commands/command_table.h"

namespace ormel {

// Every command of the program, in one table.
CommandTable production_commands();

}  // namespace ormel
