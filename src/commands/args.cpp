// Reading a command's arguments by key, with the shell's plain-text rejections.
#include <cmath>
#include <limits>

#include "commands/command_table.h"

namespace ormel {
namespace {

std::string number_text(const Json& v) {
  // Unsigned is tried first so values above the int64 maximum print exactly.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return v.dump();
}

// Checks `v` against a whole-number type; returns the cause when it does not fit.
std::optional<std::string> check_integer(const Json& v, const char* type_name, bool is_signed,
                                         uint64_t max_unsigned) {
  // Floats are refused even when whole: 3.0 gives "invalid type: floating point `3.0`, expected
  // u32".
  if (v.is_number_float()) return describe_unexpected(v, type_name, false);
  if (!v.is_number_integer()) return describe_unexpected(v, type_name, false);
  // A non-negative integer stored as unsigned is checked against the signed maximum or
  // max_unsigned; 70000 as u16 gives "invalid value: integer `70000`, expected u16".
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (is_signed ? u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                  : u > max_unsigned)
      return describe_unexpected(v, type_name, true);
    return std::nullopt;
  }
  // A signed-stored value fits any signed target; for unsigned types a negative one is out of
  // range, so -1 as u32 is refused.
  int64_t i = v.get<int64_t>();
  if (!is_signed && i < 0) return describe_unexpected(v, type_name, true);
  if (!is_signed && static_cast<uint64_t>(i) > max_unsigned)
    return describe_unexpected(v, type_name, true);
  return std::nullopt;
}

std::optional<std::string> check_text(const Json& v) {
  if (!v.is_string()) return describe_unexpected(v, "a string", false);
  return std::nullopt;
}

std::optional<std::string> check_servers(const Json& v) {
  if (v.is_array()) {
    // The record's values in field order; "username" may be left off.
    if (v.size() < 4 || v.size() > 5)
      return "invalid length " + std::to_string(v.size()) + ", expected struct Servers with 5 elements";
    for (size_t i = 0; i < v.size(); ++i) {
      auto c = i == 1 || i == 3 ? check_integer(v[i], "u16", false, 65535) : check_text(v[i]);
      if (c) return c;
    }
    return std::nullopt;
  }
  if (!v.is_object()) return describe_unexpected(v, "struct Servers", false);
  // Unknown keys are ignored; present keys are type-checked before required ones are looked for,
  // so a wrong type is reported first.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "imap_host" || k == "smtp_host" || k == "username") {
      if (auto c = check_text(it.value())) return c;
    } else if (k == "imap_port" || k == "smtp_port") {
      if (auto c = check_integer(it.value(), "u16", false, 65535)) return c;
    }
  }
  // username is the only field that may be missing.
  for (const char* k : {"imap_host", "imap_port", "smtp_host", "smtp_port"}) {
    if (!v.contains(k)) return std::string("missing field `") + k + "`";
  }
  return std::nullopt;
}

// The cause for a present value of the given type, or nothing when it reads.
std::optional<std::string> check_value(const ArgSpec& a, const Json& v) {
  switch (a.type) {
    case ArgType::Text:
    // A null or missing optional text never gets here; read_args stores it as null first.
    case ArgType::OptText:
      return check_text(v);
    case ArgType::U32:
      return check_integer(v, "u32", false, std::numeric_limits<uint32_t>::max());
    case ArgType::U64:
      return check_integer(v, "u64", false, std::numeric_limits<uint64_t>::max());
    case ArgType::I64:
      // The signed path never reads max_unsigned, so 0 is passed.
      return check_integer(v, "i64", true, 0);
    case ArgType::Bool:
      if (!v.is_boolean()) return describe_unexpected(v, "a boolean", false);
      return std::nullopt;
    case ArgType::TextList:
      if (!v.is_array()) return describe_unexpected(v, "a sequence", false);
      for (const auto& e : v)
        if (auto c = check_text(e)) return c;
      return std::nullopt;
    case ArgType::OptBytes:
      if (!v.is_array()) return describe_unexpected(v, "a sequence", false);
      for (const auto& e : v)
        if (auto c = check_integer(e, "u8", false, 255)) return c;
      return std::nullopt;
    case ArgType::Servers:
    case ArgType::OptServers:
      return check_servers(v);
    case ArgType::Object:
      // The record's own reader may add its own cause after the object check.
      if (!v.is_object()) return describe_unexpected(v, a.record_name, false);
      if (a.read_record) return a.read_record(v);
      return std::nullopt;
  }
  return std::nullopt;
}

// Only these three accept a missing key or null; a null Text is refused as "invalid type: null,
// expected a string".
bool optional_type(ArgType t) {
  return t == ArgType::OptText || t == ArgType::OptBytes || t == ArgType::OptServers;
}

}  // namespace

// The prefix tells a wrong type from a value out of range; a string shows as its JSON text, such
// as string "abc".
std::string describe_unexpected(const Json& v, const std::string& expected, bool range) {
  std::string found;
  if (v.is_null()) {
    found = "null";
  } else if (v.is_boolean()) {
    found = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  } else if (v.is_number_float()) {
    found = "floating point `" + v.dump() + "`";
  } else if (v.is_number()) {
    found = "integer `" + number_text(v) + "`";
  } else if (v.is_string()) {
    found = "string " + dump_compact(v);
  } else if (v.is_array()) {
    found = "sequence";
  } else {
    found = "map";
  }
  return std::string(range ? "invalid value: " : "invalid type: ") + found + ", expected " +
         expected;
}

std::optional<std::string> read_args(const CommandSpec& spec, const Json& args, ArgValues& out) {
  auto reject = [&](const std::string& key, const std::string& cause) {
    // A full rejection reads: invalid args `k` for command `c`: invalid type: boolean `true`,
    // expected u64.
    return "invalid args `" + key + "` for command `" + spec.name + "`: " + cause;
  };
  for (const auto& a : spec.args) {
    const Json* v = nullptr;
    // Non-object args have no keys: each required key is reported missing, and each optional one
    // is set to null.
    if (args.is_object()) {
      auto it = args.find(a.key);
      if (it != args.end()) v = &*it;
    }
    if (optional_type(a.type) && (v == nullptr || v->is_null())) {
      out.set(a.key, Json(nullptr));
      continue;
    }
    if (v == nullptr) {
      return reject(a.key, "command " + spec.name + " missing required key " + a.key);
    }
    // The first failing key ends the reading; `out` may already hold the keys read before it.
    if (auto cause = check_value(a, *v)) return reject(a.key, *cause);
    out.set(a.key, *v);
  }
  return std::nullopt;
}

Json serialize_command_error(const CommandError& error) {
  Json j = Json::object();
  j["kind"] = error_kind_text(error.kind);
  j["message"] = error.message;
  return j;
}

// ---- ArgValues ----

const Json& ArgValues::json(const std::string& key) const {
  // A missing key yields this static null, so each accessor below falls back to its empty or zero
  // default.
  static const Json null_value;
  auto it = values_.find(key);
  return it == values_.end() ? null_value : it->second;
}

// A missing key and an explicit null both count as absent.
bool ArgValues::present(const std::string& key) const { return !json(key).is_null(); }

std::string ArgValues::text(const std::string& key) const {
  const Json& v = json(key);
  // A missing key and an empty string both give "".
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> ArgValues::opt_text(const std::string& key) const {
  const Json& v = json(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

uint32_t ArgValues::u32(const std::string& key) const {
  const Json& v = json(key);
  // read_args has already bounded the value to u32, so the cast loses nothing; a missing key gives
  // 0.
  return v.is_number_integer() ? static_cast<uint32_t>(v.get<uint64_t>()) : 0;
}

uint64_t ArgValues::u64(const std::string& key) const {
  const Json& v = json(key);
  return v.is_number_integer() ? v.get<uint64_t>() : 0;
}

int64_t ArgValues::i64(const std::string& key) const {
  const Json& v = json(key);
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

bool ArgValues::flag(const std::string& key) const {
  const Json& v = json(key);
  return v.is_boolean() && v.get<bool>();
}

std::vector<std::string> ArgValues::text_list(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& e : json(key))
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<std::vector<uint8_t>> ArgValues::opt_bytes(const std::string& key) const {
  const Json& v = json(key);
  if (!v.is_array()) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(v.size());
  // Each element was checked against u8 by read_args, so the cast keeps its value; a missing or
  // null key gives nullopt above.
  for (const auto& e : v) out.push_back(static_cast<uint8_t>(e.get<uint64_t>()));
  return out;
}

}  // namespace ormel
