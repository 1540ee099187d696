// Keymap semantics: the protocol-neutral key action, the key-name vocabulary, chord
// normalisation, and the conversions between actions and the ZMK and QV71640 binding
// encodings. Pure functions, except the behavior lookup on a ZMK Studio client.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace murmex_keyboard::zmk_studio {
class StudioRpcClient;
}

namespace murmex_keyboard::semantic {

// One key ("A", "Fn"), a chord (modifiers then one key, normalised), or nothing.
struct KeyboardAction {
  enum class Kind : std::uint8_t { Key, Chord, Disabled };
  Kind kind = Kind::Disabled;
  std::vector<std::string> keys;  // Key: its one name; Chord: the names; Disabled: none

  [[nodiscard]] static KeyboardAction key(std::string name) { return {Kind::Key, {std::move(name)}}; }
  [[nodiscard]] static KeyboardAction chord(std::vector<std::string> names) { return {Kind::Chord, std::move(names)}; }
  [[nodiscard]] static KeyboardAction disabled() { return {Kind::Disabled, {}}; }
  friend bool operator==(const KeyboardAction&, const KeyboardAction&) = default;
};

// A ZMK binding: behavior identifier and two parameters.
struct ZmkRawBinding {
  std::int32_t behavior_id = 0;
  std::uint32_t param1 = 0;
  std::uint32_t param2 = 0;
  friend bool operator==(const ZmkRawBinding&, const ZmkRawBinding&) = default;
};

// A QV71640 key-table binding: kind byte and two data bytes.
struct Qv71640RawBinding {
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 2> data{};
  friend bool operator==(const Qv71640RawBinding&, const Qv71640RawBinding&) = default;
};

// A binding as the device stores it.
using KeyboardRawBinding = std::variant<ZmkRawBinding, Qv71640RawBinding>;

// The HID usage (page × 0x10000 + identifier) of a table key name; none for others
// (including "Fn" and "Disabled").
[[nodiscard]] std::optional<std::uint32_t> key_usage(std::string_view name) noexcept;
// The table name of a usage; none when the table has no such key.
[[nodiscard]] std::optional<std::string_view> key_name_for_usage(std::uint32_t usage) noexcept;
[[nodiscard]] bool is_modifier(std::string_view name) noexcept;

// True for "Fn", "Disabled" and every table name; exact, no trimming.
[[nodiscard]] bool is_supported_key(std::string_view name) noexcept;
// The name trimmed of white space when that is supported.
[[nodiscard]] std::optional<std::string> normalized_keymap_key(std::string_view name);
// Supported names only, "Disabled" removed, the right-most special key alone, or the
// modifiers in canonical order followed by the right-most other key. None when no
// name is supported.
[[nodiscard]] std::optional<std::vector<std::string>> normalized_keymap_chord(const std::vector<std::string>& keys);

// The modifier names of the bits, in the decoding orders of each encoding.
[[nodiscard]] std::vector<std::string> qv71640_modifier_keys_from_bits(std::uint8_t bits);
[[nodiscard]] std::vector<std::string> zmk_modifier_keys_from_bits(std::uint8_t bits);

// None when the binding has no protocol-neutral form.
[[nodiscard]] std::optional<KeyboardAction> action_from_raw_binding(const KeyboardRawBinding& raw);
[[nodiscard]] base::Result<Qv71640RawBinding> qv71640_raw_binding_from_action(const KeyboardAction& action);
[[nodiscard]] base::Result<ZmkRawBinding> zmk_raw_binding_from_action(const KeyboardAction& action,
                                                                      std::int32_t key_press_behavior,
                                                                      std::int32_t none_behavior);

// The (key-press, none) behavior identifiers of the keyboard, found by display name.
[[nodiscard]] base::Result<std::pair<std::int32_t, std::int32_t>> resolve_zmk_standard_behavior_ids(
    zmk_studio::StudioRpcClient& client);

}  // namespace murmex_keyboard::semantic
