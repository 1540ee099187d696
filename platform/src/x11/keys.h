// The macOS virtual key codes the platform interfaces speak, as X11 keysyms (the keysyms
// XKB keymaps use too), and the keysym that types a character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::x11::detail {

// The keysym of a macOS virtual key code: letters, digits and the ANSI punctuation keys,
// F1 to F20, arrows and the navigation keys, Return, Tab, Space, Delete (BackSpace),
// forward delete (Delete), Escape, the power key, and the modifiers (Command: Super,
// Option: Alt, Control: Control, Shift: Shift, each with its side). None for any other code.
[[nodiscard]] std::optional<std::uint32_t> keysym_of(std::uint16_t macos_code) noexcept;

// The code points of valid UTF-8 (checked before), each with its bytes.
struct CodePoint {
  char32_t value;
  std::string_view utf8;
};
[[nodiscard]] std::vector<CodePoint> code_points(std::string_view text);

// "U+0007", or with the character itself: "\"你\" (U+4F60)".
[[nodiscard]] std::string describe(char32_t cp, std::string_view utf8);

// The keysym that types `cp` (Return for a line break, Tab, Latin-1 keysyms for their code
// points, Unicode keysyms for the rest); none for control characters, which no key types.
[[nodiscard]] std::optional<std::uint32_t> keysym_for(char32_t cp) noexcept;

inline constexpr std::uint32_t kReturn = 0xff0d;
inline constexpr std::uint32_t kTab = 0xff09;
inline constexpr std::uint32_t kSuperL = 0xffeb;
inline constexpr std::uint32_t kSuperR = 0xffec;
inline constexpr std::uint32_t kShiftL = 0xffe1;
inline constexpr std::uint32_t kShiftR = 0xffe2;
inline constexpr std::uint32_t kControlL = 0xffe3;
inline constexpr std::uint32_t kControlR = 0xffe4;
inline constexpr std::uint32_t kAltL = 0xffe9;
inline constexpr std::uint32_t kAltR = 0xffea;

}  // namespace platform::x11::detail
