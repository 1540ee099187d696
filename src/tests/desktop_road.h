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
inline constexpr std::uint32_t kKeyJ = 0x006a;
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

  // Binds Control+Alt+J, held, to dictation into exactly the agent session `session_id`
  // of `provider` (the action `id`), and makes J the chord's last key.
  void bind_session_dictation(const std::string& id, const std::string& provider, const std::string& session_id) {
    using Value = base::json::Value;
    const Value target{{"type", "agent_conversation"}, {"provider", provider}, {"sessionId", session_id}};
    const Value action{{"id", id},
                       {"shortcut", "Ctrl+Alt+J"},
                       {"activationMode", "long_press"},
                       {"steps", Value::array({Value{{"type", "voice_input"}, {"activationTarget", target}}})}};
    page->call(3, "save_shortcut_actions", {{"actions", Value::array({action})}});
    auto saved = page->answer(3);
    ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? base::json::write(*saved) : "no answer");
    chord_key = kKeyJ;
  }

  // The last key of the chord that start_recording holds with Control+Alt.
  std::uint32_t chord_key = kKeyK;
  std::unique_ptr<xt::Xvfb> xvfb;
  std::unique_ptr<xt::Peer> openbox;
  std::unique_ptr<xt::Keyboard> keyboard;
};

}  // namespace murmex_desktop_road
