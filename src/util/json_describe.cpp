/*
 * Names a JSON value's kind, and for scalars its value, in the wording a strict reader uses for
 * its mismatch messages.
 */
#include "util/json_describe.h"

namespace ormel {

std::string describe_json_found(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  // Unsigned is tested before signed because nlohmann reports unsigned numbers as integers too.
  // Read as int64_t, a value above that range would not print as stored.
  if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
  if (v.is_number_integer()) return "integer `" + std::to_string(v.get<int64_t>()) + "`";
  if (v.is_string()) return "string " + dump_compact(v);
  if (v.is_array()) return "sequence";
  return "map";
}

std::string describe_json_unexpected(const Json& v, std::string_view expected, bool out_of_range) {
  std::string out = out_of_range ? "invalid value: " : "invalid type: ";
  out += describe_json_found(v);
  out += ", expected ";
  out += expected;
  return out;
}

}  // namespace ormel
