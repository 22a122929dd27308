// The whole production command table: every name the page may call, its route, whether it
// takes the state, and its argument keys and types in reading order. A command added to the
// program gets its row here.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/production_commands.h"
#include "commands/command_table.h"

namespace ormel {
namespace {

// Compared with the production table through the same describe() text, so key order counts: two
// swapped keys are a mismatch.
struct ExpectedCommand {
  std::string name;
  Route route;
  bool takes_state;
  std::vector<ArgSpec> args;  // key, type and, for a record, its expected-type text
};

// Short route names keep each EXPECTED row on one line.
constexpr auto I = Route::Inline;
constexpr auto S = Route::Sync;
constexpr auto A = Route::Async;
using T = ArgType;

// Its size is asserted to be 49 below, so adding a command means adding a row and raising that
// count. Record-typed keys such as compose carry a third value, the expected-type text, which
// describe() prints in brackets.
const std::vector<ExpectedCommand> EXPECTED = {
    // Accounts.
    {"get_accounts", I, true, {}},
    {"auth_problems", I, true, {}},
    {"provider_info", I, false, {{"email", T::Text}}},
    // Flags of the state.
    {"wake_sync", I, true, {}},
    {"set_active", I, true, {{"account", T::Text}, {"folder", T::Text}}},
    {"is_online", S, true, {}},
    {"network_available", I, true, {}},
    {"start_notice", I, true, {}},
    // The local store.
    {"list_messages", S, true, {{"account", T::Text}, {"folder", T::Text}}},
    {"folder_unread", S, true, {{"account", T::Text}}},
    {"unread_counts", S, true, {}},
    {"list_folders", S, true, {{"account", T::Text}}},
    {"search_local", S, true, {{"account", T::Text}, {"folder", T::Text}, {"q", T::Text}}},
    {"suggest_contacts", I, true, {{"account", T::Text}, {"q", T::Text}}},
    // The pending-operations queue.
    {"move_message", S, true,
     {{"account", T::Text}, {"folder", T::Text}, {"uid", T::U32}, {"dest", T::Text}}},
    {"move_to_inbox", S, true, {{"account", T::Text}, {"folder", T::Text}, {"uid", T::U32}}},
    {"trash_message", S, true, {{"account", T::Text}, {"folder", T::Text}, {"uid", T::U32}}},
    {"undo_op", I, true, {{"id", T::I64}}},
    {"hold_op", I, true, {{"id", T::I64}, {"seconds", T::I64}}},
    // The synchronisation.
    {"refresh", A, true, {{"account", T::Text}, {"folder", T::Text}}},
    {"load_more", A, true, {{"account", T::Text}, {"folder", T::Text}}},
    {"search_server", A, true, {{"account", T::Text}, {"folder", T::Text}, {"q", T::Text}}},
    // Adding and changing accounts.
    {"update_account", S, true, {{"id", T::Text}, {"name", T::Text}, {"signature", T::Text}}},
    {"add_account", A, true,
     {{"name", T::Text}, {"email", T::Text}, {"password", T::Text}, {"servers", T::OptServers}}},
    {"change_servers", A, true,
     {{"id", T::Text}, {"servers", T::Servers}, {"password", T::OptText}}},
    {"change_password", A, true, {{"id", T::Text}, {"password", T::Text}}},
    {"remove_account", A, true, {{"id", T::Text}}},
    {"retry_login", A, true, {{"id", T::Text}}},
    // Reading and attachments.
    {"open_message", A, true, {{"account", T::Text}, {"folder", T::Text}, {"uid", T::U32}}},
    {"save_attachment", A, true,
     {{"account", T::Text}, {"folder", T::Text}, {"uid", T::U32}, {"index", T::U64}}},
    {"open_attachment", A, true,
     {{"account", T::Text}, {"folder", T::Text}, {"uid", T::U32}, {"index", T::U64}}},
    {"files_info", S, false, {{"paths", T::TextList}}},
    {"open_url", I, false, {{"url", T::Text}}},
    // Composing.
    {"draft_to_compose", A, true, {{"account", T::Text}, {"uid", T::U32}}},
    // Sending.
    {"send_email", A, true, {{"compose", T::Object, "struct Compose"}}},
    {"save_draft", A, true, {{"compose", T::Object, "struct Compose"}}},
    {"outbox_list", S, true, {}},
    {"retry_send", S, true, {{"id", T::I64}}},
    {"cancel_send", S, true, {{"id", T::I64}}},
    {"edit_send", A, true, {{"id", T::I64}}},
    {"hold_send", S, true, {{"id", T::I64}, {"seconds", T::I64}}},
    {"mark_sent", S, true, {{"id", T::I64}}},
    // The file picker.
    {"pick_files", A, false, {}},
    // The window's looks, printing and start at login.
    {"set_unread_badge", S, false, {{"count", T::U32}, {"iconRgba", T::OptBytes}}},
    {"print_page", S, false, {}},
    {"set_autostart", S, false, {{"enabled", T::Bool}}},
    {"get_autostart", S, false, {}},
    // Updates (install_update takes the state for the flush and the progress events).
    {"check_update", A, false, {}},
    {"install_update", A, true, {}},
};

// Gives each ArgType a fixed label for describe(). The switch has no default, so "?" is returned
// only for a value outside the listed enumerators.
const char* type_name(ArgType t) {
  switch (t) {
    case T::Text: return "text";
    case T::OptText: return "opt-text";
    case T::U32: return "u32";
    case T::U64: return "u64";
    case T::I64: return "i64";
    case T::Bool: return "bool";
    case T::TextList: return "text-list";
    case T::OptBytes: return "opt-bytes";
    case T::Servers: return "servers";
    case T::OptServers: return "opt-servers";
    case T::Object: return "object";
  }
  return "?";
}

// One line per command, so a mismatch shows what differs.
std::string describe(Route route, bool takes_state, const std::vector<ArgSpec>& args) {
  // Example: hold_op gives "inline state (id:i64 seconds:i64 )", with a space after each argument.
  std::ostringstream s;
  s << (route == Route::Inline ? "inline" : route == Route::Sync ? "sync" : "async")
    << (takes_state ? " state" : " no-state") << " (";
  for (const auto& a : args) {
    s << a.key << ":" << type_name(a.type);
    if (!a.record_name.empty()) s << "[" << a.record_name << "]";
    s << " ";
  }
  s << ")";
  return s.str();
}

TEST(ProductionCommands, TableIsExactlyTheExpectedOne) {
  const CommandTable table = production_commands();

  // Maps each registered name to its description; emplace returns false when the name is already
  // present, which reports a command registered twice.
  std::map<std::string, std::string> actual;
  for (const auto& spec : table) {
    EXPECT_TRUE(
        actual.emplace(spec.name, describe(spec.route, spec.takes_state, spec.args)).second)
        << "registered twice: " << spec.name;
    // Every registered command must carry a handler or a text_handler.
    EXPECT_TRUE(spec.handler || spec.text_handler) << spec.name;
  }
  std::map<std::string, std::string> expected;
  // ASSERT ends the test if EXPECTED itself lists a name twice, before any comparison is made.
  for (const auto& e : EXPECTED)
    ASSERT_TRUE(expected.emplace(e.name, describe(e.route, e.takes_state, e.args)).second)
        << "listed twice: " << e.name;
  // The page's whole protocol: 49 commands.
  EXPECT_EQ(expected.size(), 49u);

  // Each expected name must be registered with an identical description line; a mismatch prints
  // both lines and the name.
  for (const auto& [name, row] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      ADD_FAILURE() << "missing from the table: " << name;
    } else {
      EXPECT_EQ(it->second, row) << name;
    }
  }
  // The reverse pass catches commands that are registered but absent from EXPECTED, printing their
  // description so the row can be copied in.
  for (const auto& [name, row] : actual)
    EXPECT_TRUE(expected.count(name)) << "not expected: " << name << " " << row;
}

}  // namespace
}  // namespace ormel
