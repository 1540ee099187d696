// Key names and hotkey texts written by users: validation, parsing into modifiers and
// a key, and the macOS virtual key table. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace app_lib::shortcut::system_input {

// Declaration order is part of the contract; the names are the debug form. On Linux
// Cmd posts Control (the Cmd-or-Ctrl names parse as Ctrl) and Super is the Super key;
// elsewhere Super is a name of Cmd.
enum class SystemModifier : std::uint8_t {
  Cmd, LeftCmd, RightCmd, Ctrl, LeftCtrl, RightCtrl,
  Alt, LeftAlt, RightAlt, Shift, LeftShift, RightShift,
  Super, LeftSuper, RightSuper,
};

[[nodiscard]] std::string_view modifier_name(SystemModifier modifier) noexcept;
// The virtual key code the modifier posts (the unsided names post the left key).
[[nodiscard]] std::uint16_t modifier_keycode(SystemModifier modifier) noexcept;
// Event flags of the modifier when posted alone (device-independent mask | side bit).
[[nodiscard]] std::uint64_t modifier_flags(SystemModifier modifier) noexcept;

// A key as handed to the input-synthesis layer: a named modifier key, or a raw macOS
// virtual key code for every other key.
struct RawKey {
  std::uint16_t code = 0;
  friend bool operator==(const RawKey&, const RawKey&) = default;
};
using SynthesisKey = std::variant<SystemModifier, RawKey>;

// Virtual key code of any synthesis key.
[[nodiscard]] std::uint16_t keycode_of(const SynthesisKey& key) noexcept;

struct ParsedSystemShortcut {
  std::vector<SystemModifier> modifiers;  // in the order written; repeats kept
  std::optional<SynthesisKey> key;
  friend bool operator==(const ParsedSystemShortcut&, const ParsedSystemShortcut&) = default;
};

// The trimmed key name as written, or "Key cannot be empty", "Key contains an invalid
// control character", or parse_system_key's message.
[[nodiscard]] base::Result<std::string> normalize_system_key(std::string_view text);
// The trimmed hotkey text as written (inner spacing and order kept), or "Shortcut
// cannot be empty", "Shortcut contains an invalid control character", or
// parse_system_shortcut's message.
[[nodiscard]] base::Result<std::string> normalize_system_hotkey(std::string_view text);
// One key or modifier name. A "+" anywhere: "Key event must target one key; use
// multiple key_event steps for combinations".
[[nodiscard]] base::Result<SynthesisKey> parse_system_key(std::string_view text);
// The modifier the (untrimmed) text names, compared after upper-casing.
[[nodiscard]] std::optional<SystemModifier> parse_system_modifier(std::string_view text);
// A non-modifier key: "Unsupported system hotkey key: <name>" when not in the table.
[[nodiscard]] base::Result<SynthesisKey> parse_synthesis_key(std::string_view name);
// The virtual key code of an upper-case key name; nothing when not in the table.
[[nodiscard]] std::optional<std::uint16_t> parse_macos_physical_keycode(std::string_view upper_name);
// Modifiers then at most one key, separated by "+". Errors: "Invalid shortcut: empty
// token in <text>", "Invalid shortcut: modifiers must precede key in <text>", or
// parse_synthesis_key's message.
[[nodiscard]] base::Result<ParsedSystemShortcut> parse_system_shortcut(std::string_view text);

// Upper-cases a name the way key names are compared: ASCII letters, plus the non-ASCII
// letters whose full upper case is ASCII (U+00DF sharp s, U+0131 dotless i, U+017F long
// s, the Latin ligatures U+FB00..U+FB06); every other character is kept, since its upper
// case cannot match an ASCII table name.
[[nodiscard]] std::string upper_key_name(std::string_view text);

}  // namespace app_lib::shortcut::system_input
