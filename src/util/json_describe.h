#pragma once
// How a strict record reader describes a JSON value that does not fit where it stands:
// "invalid type: null, expected a string", "invalid value: integer `-1`, expected u32".
#include <string>
#include <string_view>

#include "util/json.h"

namespace ormel {

// What was found: "null", "boolean `true`", "integer `-1`", "floating point `1.5`",
// "string \"x\"", "sequence" or "map".
std::string describe_json_found(const Json& value);

// "invalid type: {found}, expected {expected}", or with `out_of_range` "invalid value: ...".
std::string describe_json_unexpected(const Json& value, std::string_view expected,
                                     bool out_of_range);

}  // namespace ormel
