#pragma once
// JSON everywhere in the program is the ordered kind: key order is part of every contract.
#include <nlohmann/json.hpp>
#include <string>

namespace ormel {

using Json = nlohmann::ordered_json;

// Compact JSON text (no white space); invalid UTF-8 is replaced, never thrown on.
inline std::string dump_compact(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace ormel
