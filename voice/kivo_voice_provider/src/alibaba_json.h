// Looking up fields of a DashScope server message by name, with absent or mistyped
// fields reading as nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.h"

namespace kivo_voice_provider::alibaba::json_lookup {

// The member `key` of `value` when `value` is an object that has it.
[[nodiscard]] inline const base::json::Value* member(const base::json::Value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto it = value->find(std::string(key));
  return it == value->end() ? nullptr : &*it;
}

[[nodiscard]] inline std::optional<std::string> string_of(const base::json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

[[nodiscard]] inline std::optional<bool> bool_of(const base::json::Value* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace kivo_voice_provider::alibaba::json_lookup
