// Reads a YAML document into a JSON value for the typed JSON codec: plain scalars
// resolve as YAML core-schema values, quoted and block scalars stay text, and a mapping
// that repeats a key is refused.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::polish::detail {

// Errors: "duplicate field `<key>` at line <n>", "<yaml-cpp message>".
[[nodiscard]] base::Result<base::json::Value> yaml_to_json(std::string_view text);

}  // namespace app_lib::polish::detail
