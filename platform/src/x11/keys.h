// The macOS virtual key codes the platform interfaces speak, as X11 keysyms.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::x11::detail {

// The keysym of a macOS virtual key code: letters, digits and the ANSI punctuation keys,
// F1 to F20, arrows and the navigation keys, Return, Tab, Space, Delete (BackSpace),
// forward delete (Delete), Escape, the power key, and the modifiers (Command: Super,
// Option: Alt, Control: Control, Shift: Shift, each with its side). None for any other code.
[[nodiscard]] std::optional<std::uint32_t> keysym_of(std::uint16_t macos_code) noexcept;

inline constexpr std::uint32_t kSuperL = 0xffeb;
inline constexpr std::uint32_t kSuperR = 0xffec;
inline constexpr std::uint32_t kShiftL = 0xffe1;
inline constexpr std::uint32_t kShiftR = 0xffe2;
inline constexpr std::uint32_t kControlL = 0xffe3;
inline constexpr std::uint32_t kControlR = 0xffe4;
inline constexpr std::uint32_t kAltL = 0xffe9;
inline constexpr std::uint32_t kAltR = 0xffea;

}  // namespace platform::x11::detail
