#pragma once
// The command surface is data: one entry per command with its name, route, whether it takes
// the shared state, its arguments (key and type, in reading order) and its handler. The
// argument reader and its rejection texts live in one place (args.cpp); each subsystem
// registers its own commands next to its code.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "util/json.h"

namespace ormel {

struct AppState;
class WindowOps;
class FileDialog;
class AutostartFile;

enum class Route { Inline, Sync, Async };

enum class ArgType {
  Text,        // a string; missing or null rejected
  OptText,     // a string, or absent/null
  U32,         // whole number 0..4294967295
  U64,         // whole number 0..2^64-1
  I64,         // whole number in the signed 64-bit range
  Bool,        // true or false
  TextList,    // array of strings
  OptBytes,    // array of whole numbers 0..255, or absent/null
  Servers,     // object read as the Servers record
  OptServers,  // as Servers, or absent/null
  Object,      // any JSON object, checked by the handler's own record reader
};

struct ArgSpec {
  std::string key;
  ArgType type;
  // For ArgType::Object: the record's expected-type text, e.g. "struct Compose".
  std::string record_name = {};
  // For ArgType::Object: the record's own reader; its refusal (the reader's description)
  // rejects the call before the body runs.
  std::function<std::optional<std::string>(const Json&)> read_record = {};
};

// Arguments after reading: every value has been checked against its type, so the getters
// never fail for keys of the command's own table row.
class ArgValues {
 public:
  void set(const std::string& key, Json value) { values_[key] = std::move(value); }
  const Json& json(const std::string& key) const;
  bool present(const std::string& key) const;  // false for an absent/null optional
  std::string text(const std::string& key) const;
  std::optional<std::string> opt_text(const std::string& key) const;
  uint32_t u32(const std::string& key) const;
  uint64_t u64(const std::string& key) const;
  int64_t i64(const std::string& key) const;
  bool flag(const std::string& key) const;
  std::vector<std::string> text_list(const std::string& key) const;
  std::optional<std::vector<uint8_t>> opt_bytes(const std::string& key) const;

 private:
  std::map<std::string, Json> values_;
};

struct CommandCall {
  std::string name;
  std::shared_ptr<AppState> state;  // set when the command takes the state
  std::shared_ptr<WindowOps> window;
  ArgValues args;
  std::shared_ptr<FileDialog> file_dialog = {};  // the shell's open-file dialog, when there is one
  std::shared_ptr<AutostartFile> autostart = {};  // the start-at-login registration, when there is one
};

using CommandHandler = std::function<Result<Json>(CommandCall&)>;
// A handler whose result is compact JSON text already: for results too large to build as Json
// values first.
using TextHandler = std::function<Result<std::string>(CommandCall&)>;

struct CommandSpec {
  std::string name;
  Route route;
  bool takes_state;
  std::vector<ArgSpec> args;
  CommandHandler handler;
  TextHandler text_handler = {};  // used instead of `handler` when set
};

using CommandTable = std::vector<CommandSpec>;

// Reads the arguments of `spec` from `args` in table order. On the first argument that cannot
// be read, returns the plain rejection text "invalid args `{key}` for command `{name}`: {cause}".
std::optional<std::string> read_args(const CommandSpec& spec, const Json& args, ArgValues& out);

// The serde-style description of a value that does not fit: "invalid type: {}, expected {}"
// or "invalid value: {}, expected {}".
std::string describe_unexpected(const Json& value, const std::string& expected, bool range);

// The JSON object of a CommandError: {"kind":…,"message":…}.
Json serialize_command_error(const CommandError& error);

}  // namespace ormel
