// The composing rows of the command table: draft_to_compose, and the "compose" argument that
// send_email and save_draft read.
#include "compose/compose_commands.h"

#include "commands/registry.h"
#include "compose/compose.h"

namespace ormel {

ArgSpec compose_argument() {
  return ArgSpec{"compose", ArgType::Object, "struct Compose",
                 [](const Json& v) -> std::optional<std::string> {
                   auto c = deserialize_compose(v);
                   if (!c) return c.error();
                   return std::nullopt;
                 }};
}

Compose compose_argument_value(const CommandCall& call) {
  auto c = deserialize_compose(call.args.json("compose"));
  return c ? std::move(*c) : Compose{};
}

}  // namespace ormel
