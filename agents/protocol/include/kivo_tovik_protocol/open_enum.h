// OpenEnum: an enumeration of known texts plus an open value that keeps any other text
// and writes it back unchanged (surface kinds, capability kinds, source kinds ...).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/codec.h"

namespace kivo_tovik_protocol::open_enum {

// `Known` is an enum class whose last enumerator is kCustom; `open_enum_names(Known{})`,
// found by ADL, gives the texts of the known enumerators in declaration order. Two values
// are equal when they are the same known enumerator, or both custom with equal text.
template <class Known>
class OpenEnum {
 public:
  // The first known enumerator.
  constexpr OpenEnum() noexcept : kind_(static_cast<Known>(0)) {}
  constexpr OpenEnum(Known kind) noexcept : kind_(kind) {}  // NOLINT: implicit like an enum
  [[nodiscard]] static OpenEnum custom(std::string text) {
    OpenEnum v(Known::kCustom);
    v.text_ = std::move(text);
    return v;
  }
  // A known text gives its enumerator, any other text a custom value.
  [[nodiscard]] static OpenEnum from_text(std::string_view text) {
    const auto names = open_enum_names(Known{});
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return OpenEnum(static_cast<Known>(i));
    }
    return custom(std::string(text));
  }

  [[nodiscard]] Known kind() const noexcept { return kind_; }
  // The JSON and display text: the known spelling or the custom text.
  [[nodiscard]] std::string_view text() const noexcept {
    if (kind_ == Known::kCustom) return text_;
    return open_enum_names(Known{})[static_cast<std::size_t>(kind_)];
  }

  friend bool operator==(const OpenEnum& a, const OpenEnum& b) noexcept {
    return a.kind_ == b.kind_ && (a.kind_ != Known::kCustom || a.text_ == b.text_);
  }

 private:
  Known kind_;
  std::string text_;
};

template <class Known>
[[nodiscard]] base::Result<OpenEnum<Known>> json_decode(base::json::Tag<OpenEnum<Known>>, const base::json::Value& v) {
  const auto* text = v.get_ptr<const std::string*>();
  if (text == nullptr) return std::unexpected(base::json::invalid_type(v, "a string"));
  return OpenEnum<Known>::from_text(*text);
}

template <class Known>
[[nodiscard]] base::json::Value json_encode(const OpenEnum<Known>& value) {
  return std::string(value.text());
}

}  // namespace kivo_tovik_protocol::open_enum

namespace kivo_tovik_protocol {
using open_enum::OpenEnum;
}  // namespace kivo_tovik_protocol
