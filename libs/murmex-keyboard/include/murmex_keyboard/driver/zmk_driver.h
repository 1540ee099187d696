// The ZMK keyboard driver: the scan of ZMK HID devices, reaching a keyboard's ZMK Studio
// serial port, device information, keymaps with labels that read like ZMK keymap
// source (&kp A, &mo layer:1), and binding writes.
#pragma once

#include <map>

#include "murmex_keyboard/driver/keyboard_driver.h"
#include "murmex_keyboard/zmk_studio/client.h"

namespace murmex_keyboard::driver {

inline constexpr std::uint16_t kZmkVendorId = 0x1D50;
inline constexpr std::uint16_t kZmkProductId = 0x615E;

// Behavior identifier → the details the keyboard returned for it.
using BehaviorDetailsMap = std::map<std::int32_t, ::zmk::behaviors::GetBehaviorDetailsResponse>;

struct NormalizedBinding {
  std::string label{};
};

// The name of a HID usage (page in the upper 16 bits): "A", "C_PP", "HID_KEYBOARD(0x00e9)".
[[nodiscard]] std::string hid_usage_name(std::uint32_t value);
[[nodiscard]] base::Result<zmk_studio::StudioRpcClient> open_zmk_studio_client(const KeyboardPlatform& platform,
                                                                               const KeyboardTarget& target);
// The details of every distinct non-negative behavior of the keymap; failures are skipped.
[[nodiscard]] BehaviorDetailsMap load_behavior_details(zmk_studio::StudioRpcClient& client,
                                                       const zmk_studio::StudioKeymap& keymap);
[[nodiscard]] NormalizedBinding normalize_binding(const zmk_studio::StudioBinding& binding,
                                                  const BehaviorDetailsMap& details);
[[nodiscard]] std::string binding_display(const zmk_studio::StudioBinding& binding, const BehaviorDetailsMap& details);
// `which` is 1 or 2.
[[nodiscard]] std::optional<std::string> describe_behavior_param(
    const google::protobuf::RepeatedPtrField<::zmk::behaviors::BehaviorBindingParametersSet>& metadata, int which,
    std::uint32_t value);

class ZmkKeyboardDriver final : public KeyboardDriver {
 public:
  explicit ZmkKeyboardDriver(const KeyboardPlatform& platform) : platform_(&platform) {}

  [[nodiscard]] KeyboardProtocol protocol() const override { return KeyboardProtocol::Zmk; }
  [[nodiscard]] base::Result<std::vector<KeyboardCandidate>> scan() const override;
  [[nodiscard]] KeyboardCapabilities capabilities() const override;
  [[nodiscard]] base::Result<KeyboardInfo> info(const KeyboardTarget& target) const override;
  [[nodiscard]] base::Result<KeyboardKeymap> keymap_read(const KeyboardTarget& target) const override;
  // Converts and writes action by action; the first failure ends the call with the
  // bindings written before it active and unsaved.
  [[nodiscard]] base::Status keymap_write_actions(const KeyboardTarget& target, const KeyboardLayerSelector& layer,
                                                  std::span<const KeymapActionWrite> actions,
                                                  bool persist) const override;

 private:
  const KeyboardPlatform* platform_;
};

}  // namespace murmex_keyboard::driver
