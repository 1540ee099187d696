// Dictation on an X11 desktop (see dictation_road.h): a private Xvfb with openbox; keys
// go in through XTest.
#pragma once

#include "dictation_road.h"
#include "xvfb_fixture.h"

namespace murmex_desktop_road {

namespace xt = platform::x11::testing;

inline constexpr std::uint32_t kControlL = 0xffe3;
inline constexpr std::uint32_t kAltL = 0xffe9;
inline constexpr std::uint32_t kKeyK = 0x006b;
inline constexpr std::uint32_t kReturn = 0xff0d;

class DesktopRoad : public DictationRoad {
 protected:
  void start_desktop() override {
    auto server = xt::Xvfb::start("1024x768x24");
    if (!server) {
      if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
      FAIL() << server.error();
    }
    xvfb = std::move(*server);
    auto wm = xt::start_openbox(xvfb->display());
    ASSERT_TRUE(wm) << wm.error();
    openbox = std::move(*wm);
    auto keys = xt::Keyboard::open(xvfb->display());
    ASSERT_TRUE(keys) << keys.error();
    keyboard = std::move(*keys);
  }
  [[nodiscard]] std::map<std::string, std::string> desktop_env() const override {
    return {{"DISPLAY", xvfb->display()}};
  }
  void stop_desktop() override {
    keyboard.reset();
    openbox.reset();
    xvfb.reset();
  }

  void press_chord() override {
    keyboard->press(kControlL);
    keyboard->press(kAltL);
    keyboard->press(chord_key);
  }
  void release_chord() override {
    keyboard->release(chord_key);
    keyboard->release(kAltL);
    keyboard->release(kControlL);
  }

  // The last key of the chord that start_recording holds with Control+Alt.
  std::uint32_t chord_key = kKeyK;
  std::unique_ptr<xt::Xvfb> xvfb;
  std::unique_ptr<xt::Peer> openbox;
  std::unique_ptr<xt::Keyboard> keyboard;
};

}  // namespace murmex_desktop_road
