// The one YAML reader of the application: a YAML document read into a JSON value for the
// typed JSON codec (plain scalars resolve as YAML core-schema values, quoted and block
// scalars stay text, a mapping that repeats a key is refused), and a typed read on top.
// Reentrant; yaml-cpp's exceptions never leave it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::yaml {

// Errors: "duplicate field `<key>` at line <n>", "document nested too deeply",
// "document expands to too many values through aliases" (more than 16 per byte of
// text plus 100000), "mapping keys must be text", "<yaml-cpp message>".
[[nodiscard]] base::Result<base::json::Value> yaml_to_json(std::string_view text);

// Reads a document as the record T. Data errors are the codec's texts (naming the
// record, e.g. "expected struct Name"), prefixed with the place below the root when
// there is one: "items[2].name: missing field `id`".
template <class T>
[[nodiscard]] base::Result<T> read_yaml(std::string_view text) {
  auto doc = yaml_to_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto decoded = base::json::decode_traced<T>(base::json::write(*doc));
  if (decoded) return std::move(*decoded);
  std::string_view path = decoded.error().path;
  if (path.starts_with('.')) path.remove_prefix(1);
  if (path.empty()) return std::unexpected(std::move(decoded.error().message));
  return std::unexpected(std::string(path) + ": " + decoded.error().message);
}

}  // namespace app_lib::yaml
