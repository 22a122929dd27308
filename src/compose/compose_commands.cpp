// The composing rows of the command table: draft_to_compose, and the "compose" argument that
// send_email and save_draft read.
#include "compose/compose_commands.h"

#include "commands/registry.h"
#include "compose/compose.h"
#include "compose/draft_reader.h"

namespace ormel {

// The full Compose reader runs while the arguments are read, so a malformed compose rejects the
// call before any handler runs. The argument itself stays stored as Json.
ArgSpec compose_argument() {
  return ArgSpec{"compose", ArgType::Object, "struct Compose",
                 [](const Json& v) -> std::optional<std::string> {
                   auto c = deserialize_compose(v);
                   if (!c) return c.error();
                   return std::nullopt;
                 }};
}

// The value is read a second time here. The default Compose is returned only if that read fails,
// which the argument check above should already have refused.
Compose compose_argument_value(const CommandCall& call) {
  auto c = deserialize_compose(call.args.json("compose"));
  return c ? std::move(*c) : Compose{};
}

void register_compose_commands(CommandTable& t) {
  t.push_back({"draft_to_compose", Route::Async, true,
               {{"account", ArgType::Text}, {"uid", ArgType::U32}},
               [](CommandCall& c) -> Result<Json> {
                 // The draft is looked up in the shared state by account and UID.
                 auto compose = draft_to_compose(*c.state, c.args.text("account"), c.args.u32("uid"));
                 // A draft lookup failure becomes the call's CommandError unchanged.
                 if (!compose) return compose.take_error();
                 return compose_to_json(*compose);
               }});
}

}  // namespace ormel
