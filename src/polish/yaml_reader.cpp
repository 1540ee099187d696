// YAML to JSON over yaml-cpp, with repeated keys refused; yaml-cpp's exceptions stop here.
#include "app_lib/yaml_reader.h"

#include <charconv>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace app_lib::yaml {
namespace {

using Json = base::json::Value;

// The values a document may expand to: generous for anchors that are reused, far below
// what exhausts time or memory.
constexpr std::size_t kValuesPerByte = 16;
constexpr std::size_t kValuesBase = 100'000;

// The index after the ASCII digits of `s` from `i`.
[[nodiscard]] std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

[[nodiscard]] std::size_t skip_sign(std::string_view s, std::size_t i) {
  return i < s.size() && (s[i] == '+' || s[i] == '-') ? i + 1 : i;
}

// [-+]?[0-9]+
[[nodiscard]] bool is_core_int(std::string_view s) {
  const std::size_t start = skip_sign(s, 0);
  const std::size_t end = skip_digits(s, start);
  return end > start && end == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
// Scanned by hand: a regex engine that recurses per character overflows the stack on
// a long run of digits.
[[nodiscard]] bool is_core_float(std::string_view s) {
  std::size_t i = skip_sign(s, 0);
  if (i < s.size() && s[i] == '.') {
    const std::size_t end = skip_digits(s, i + 1);
    if (end == i + 1) return false;
    i = end;
  } else {
    const std::size_t end = skip_digits(s, i);
    if (end == i) return false;
    i = end;
    if (i < s.size() && s[i] == '.') i = skip_digits(s, i + 1);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    const std::size_t start = skip_sign(s, i + 1);
    const std::size_t end = skip_digits(s, start);
    if (end == start) return false;
    i = end;
  }
  return i == s.size();
}

[[nodiscard]] Json plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  if (is_core_int(s)) {
    std::int64_t v = 0;
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    const auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
    if (ec == std::errc{} && ptr == s.data() + s.size()) return Json(v);
  }
  if (is_core_float(s)) {
    try {
      return Json(std::stod(s));
    } catch (...) {
      return Json(s);
    }
  }
  return Json(s);
}

// `budget` is the number of values still allowed: aliases repeat a node without
// repeating its text, so a few lines can stand for billions of values.
[[nodiscard]] base::Result<Json> convert(const YAML::Node& node, int depth, std::size_t& budget) {
  if (depth > base::json::kRecursionLimit) return std::unexpected(std::string("document nested too deeply"));
  if (budget == 0) return std::unexpected(std::string("document expands to too many values through aliases"));
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return Json(nullptr);
    case YAML::NodeType::Scalar:
      if (node.Tag() == "!") return Json(node.Scalar());
      return plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) {
        auto v = convert(item, depth + 1, budget);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) return std::unexpected(std::string("mapping keys must be text"));
        const std::string key = entry.first.Scalar();
        if (out.contains(key)) {
          return std::unexpected(fmt::format("duplicate field `{}` at line {}", key, entry.first.Mark().line + 1));
        }
        auto v = convert(entry.second, depth + 1, budget);
        if (!v) return v;
        out[key] = std::move(*v);
      }
      return out;
    }
  }
  return Json(nullptr);
}

}  // namespace

base::Result<base::json::Value> yaml_to_json(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // Without aliases a document has at most about one value per byte.
    std::size_t budget = kValuesPerByte * text.size() + kValuesBase;
    return convert(root, 0, budget);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace app_lib::yaml
