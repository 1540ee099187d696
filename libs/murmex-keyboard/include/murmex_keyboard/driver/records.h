// Records the keyboard drivers take and return, shared by every device family.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace murmex_keyboard::driver {

struct KeyboardRgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const KeyboardRgb&, const KeyboardRgb&) = default;
};

// A change of a keyboard's main lighting; an absent field leaves the keyboard's value.
struct KeyboardLightingUpdate {
  std::optional<std::array<std::uint16_t, 3>> led_off_seconds{};  // 2.4 GHz, Bluetooth, USB
  std::optional<std::array<std::uint16_t, 2>> sleep_seconds{};    // 2.4 GHz, Bluetooth
  std::optional<std::uint8_t> effect{};
  std::optional<std::uint8_t> brightness{};
  std::optional<std::uint8_t> speed{};
  std::optional<std::uint8_t> direction{};
  std::optional<std::uint8_t> color_mode{};
  std::optional<KeyboardRgb> rgb{};
  std::optional<std::uint8_t> color_index{};
  std::optional<bool> enabled{};
  friend bool operator==(const KeyboardLightingUpdate&, const KeyboardLightingUpdate&) = default;
};

// The colour of one key.
struct KeyboardRgbWrite {
  std::size_t key_index = 0;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const KeyboardRgbWrite&, const KeyboardRgbWrite&) = default;
};

}  // namespace murmex_keyboard::driver
