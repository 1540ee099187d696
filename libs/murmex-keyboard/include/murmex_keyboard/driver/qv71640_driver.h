// The QV71640 keyboard driver: its scan, target resolution, keymap options, and every
// operation of the driver interface over the HID command client.
#pragma once

#include "murmex_keyboard/driver/keyboard_driver.h"
#include "murmex_keyboard/qv71640/hid/client.h"

namespace murmex_keyboard::driver {

inline constexpr std::uint16_t kQv71640VendorId = 0x28E9;
inline constexpr std::uint16_t kQv71640UsbProductId = 0x3297;
inline constexpr std::uint16_t kQv71640BluetoothProductId = 0x3000;

// One candidate per HID path of an accepted QV71640 (28E9:3297 or 28E9:3000), in path order.
[[nodiscard]] base::Result<std::vector<KeyboardCandidate>> scan_qv71640_candidates(const KeyboardPlatform& platform);
// The client of `target` (Auto: the only candidate).
[[nodiscard]] base::Result<qv71640::hid::Qv71640HidClient> open_qv71640_client(const KeyboardPlatform& platform,
                                                                               const KeyboardTarget& target);
// Only layer index 0, no persist flag: the keyboard has one layer and stores every write.
[[nodiscard]] base::Status validate_qv71640_keymap_write_options(const KeyboardLayerSelector& layer, bool persist);
[[nodiscard]] KeyboardLightingState keyboard_lighting_state_from_function_info(
    const qv71640::hid::Qv71640FunctionInfo& block);

class Qv71640KeyboardDriver final : public KeyboardDriver {
 public:
  explicit Qv71640KeyboardDriver(const KeyboardPlatform& platform) : platform_(&platform) {}

  [[nodiscard]] KeyboardProtocol protocol() const override { return KeyboardProtocol::Qv71640; }
  [[nodiscard]] base::Result<std::vector<KeyboardCandidate>> scan() const override;
  [[nodiscard]] KeyboardCapabilities capabilities() const override;
  [[nodiscard]] base::Result<KeyboardInfo> info(const KeyboardTarget& target) const override;
  [[nodiscard]] base::Result<KeyboardKeymap> keymap_read(const KeyboardTarget& target) const override;
  // Converts the action first, then checks the options.
  [[nodiscard]] base::Status keymap_write_action(const KeyboardTarget& target, const KeyboardLayerSelector& layer,
                                                 std::size_t position, const KeyboardAction& action,
                                                 bool persist) const override;
  // Checks the options first, then converts every action, then writes them at once.
  [[nodiscard]] base::Status keymap_write_actions(const KeyboardTarget& target, const KeyboardLayerSelector& layer,
                                                  std::span<const KeymapActionWrite> actions,
                                                  bool persist) const override;
  [[nodiscard]] base::Status lighting_write_rgb(const KeyboardTarget& target, std::size_t key_index, std::uint8_t red,
                                                std::uint8_t green, std::uint8_t blue) const override;
  [[nodiscard]] base::Status lighting_write_rgb_many(const KeyboardTarget& target,
                                                     std::span<const KeyboardRgbWrite> writes) const override;
  [[nodiscard]] base::Result<KeyboardKeyRgb> lighting_read_rgb(const KeyboardTarget& target,
                                                               std::size_t key_index) const override;
  [[nodiscard]] base::Result<KeyboardLightingState> lighting_read(const KeyboardTarget& target) const override;
  // The state the keyboard now holds: the block as written, where an effect 18 the update
  // left in place went out as 17 (so it reads enabled, effect 17).
  [[nodiscard]] base::Result<KeyboardLightingState> lighting_set(const KeyboardTarget& target,
                                                                 const KeyboardLightingUpdate& update) const override;
  [[nodiscard]] base::Result<KeyboardBatteryStatus> battery_read(const KeyboardTarget& target) const override;

 private:
  const KeyboardPlatform* platform_;
};

}  // namespace murmex_keyboard::driver
