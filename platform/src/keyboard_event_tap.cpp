// This machine's keyboard event taps: Linux has no session event tap (an evdev and
// uinput pair would need privileges the product does not ask for), so none is supported.
#include "platform/keyboard_event_tap.h"

namespace platform {

std::uint32_t tap_event_type_number(TapEventType type) noexcept {
  switch (type) {
    case TapEventType::KeyDown: return 10;
    case TapEventType::KeyUp: return 11;
    case TapEventType::FlagsChanged: return 12;
    case TapEventType::DisabledByTimeout: return 0xFFFFFFFEu;
    case TapEventType::DisabledByUserInput: return 0xFFFFFFFFu;
    case TapEventType::Other: return 0;
  }
  return 0;
}

namespace {

class UnavailableKeyboardEventTaps final : public KeyboardEventTaps {
 public:
  bool supported() const override { return false; }
  base::Result<std::unique_ptr<KeyboardEventTap>> create_tap(TapCallback) override {
    return base::fail("keyboard event taps are unavailable on Linux");
  }
  std::uint64_t hardware_modifier_flags() override { return 0; }
  bool hardware_key_down(std::uint16_t) override { return false; }
};

}  // namespace

std::shared_ptr<KeyboardEventTaps> system_keyboard_event_taps() {
  return std::make_shared<UnavailableKeyboardEventTaps>();
}

}  // namespace platform
