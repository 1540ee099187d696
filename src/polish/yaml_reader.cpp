// YAML to JSON over yaml-cpp, with repeated keys refused; yaml-cpp's exceptions stop here.
#include "app_lib/yaml_reader.h"

#include <charconv>
#include <regex>
#include <set>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace app_lib::yaml {
namespace {

using Json = base::json::Value;

[[nodiscard]] Json plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  static const std::regex kInt("[-+]?[0-9]+");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, kInt)) {
    std::int64_t v = 0;
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    const auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
    if (ec == std::errc{} && ptr == s.data() + s.size()) return Json(v);
  }
  if (std::regex_match(s, kFloat)) {
    try {
      return Json(std::stod(s));
    } catch (...) {
      return Json(s);
    }
  }
  return Json(s);
}

[[nodiscard]] base::Result<Json> convert(const YAML::Node& node, int depth) {
  if (depth > base::json::kRecursionLimit) return std::unexpected(std::string("document nested too deeply"));
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return Json(nullptr);
    case YAML::NodeType::Scalar:
      if (node.Tag() == "!") return Json(node.Scalar());
      return plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) {
        auto v = convert(item, depth + 1);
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
        auto v = convert(entry.second, depth + 1);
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
    return convert(root, 0);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace app_lib::yaml
