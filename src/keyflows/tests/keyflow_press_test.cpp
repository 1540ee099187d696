// Keyflows started by a press, the whole road as the product wires it: the shortcut
// service and runtime, the start flow with the keyflow executor as a voice preflight, the
// real voice session against the scripted server and the real delivery.
#include "../../shortcut/tests/shortcut_e2e_fixture.h"

#include "app_lib/keyflows/executor.h"
#include "app_lib/keyflows/operations.h"
#include "app_lib/keyflows/platform.h"
#include "app_lib/shortcut_core/pre_actions.h"
#include "app_lib/shortcut_core/system_input.h"
#include "murmex_text_injection/host.h"
#include "platform/fake/desktop_families.h"
#include "platform/fake/permissions.h"

namespace app_lib::shortcut::e2e_test {
namespace {

class KeyflowPressTest : public ShortcutEndToEndTest {
 protected:
  void SetUp() override {
    ShortcutEndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    permissions->set_status(platform::Permission::Accessibility, platform::PermissionStatus::Granted);
    auto& preparation = app.state<PreparationServices>();
    preparation.desktop = make_injection_preparation_desktop(
        murmex_text_injection::with_desktop_focus(murmex_text_injection::default_host(), focus));
    preparation.hotkeys = system_input::make_system_hotkey_service({synthesis, keys});
    keyflows::KeyflowServices services;
    services.clipboard = clipboard;
    services.urls = urls;
    services.input = {synthesis, keys};
    services.local_zone = keyflows::system_local_zone();
    ASSERT_TRUE(app.manage(std::make_shared<keyflows::KeyflowServices>(std::move(services))));
    ASSERT_TRUE(app.state<start_flow::StartFlowNeighbours>().keyflows) << "the product's executor is installed";
  }

  std::shared_ptr<platform::fake::FakePermissions> permissions = std::make_shared<platform::fake::FakePermissions>();
  std::shared_ptr<platform::fake::FakeInputSynthesis> synthesis =
      std::make_shared<platform::fake::FakeInputSynthesis>(permissions, now);
};

TEST_F(KeyflowPressTest, AiPlanAsThePreflightOfAHeldVoiceActionPrefixesTheDictation) {
  auto made = new_workflow("plan", "F18", VoiceShortcutActivationMode::LongPress,
                           {RunKeyflowStep{"builtin-ai-plan"}, VoiceInputTarget{}});
  ASSERT_TRUE(made) << made.error();
  configure({*made});
  hold("F18");
  speak();
  if (HasFatalFailure()) return;
  release("F18");
  ASSERT_TRUE(drive_stop_until([&] { return emitted("voice-input-done"); })) << ::testing::PrintToString(voice_events());

  EXPECT_EQ(pasted(), std::vector<std::string>{"/plan open the build log"});
  ASSERT_FALSE(focus->activations().empty()) << "Codex was woken";
  EXPECT_EQ(focus->activations().front().display_name, "Codex Desktop");
  std::size_t one_presses = 0;
  for (const auto& e : synthesis->events()) one_presses += e.code == 18 && e.down;
  EXPECT_EQ(one_presses, 1u) << "Cmd+1 posted while the trigger stayed held";
  EXPECT_TRUE(logs.contains("[Keyflow] run completed id=builtin-ai-plan"));
}

// The gate moves on while a preflight holds a key down: the start drops the run, and the
// dropped run still lets go of the key.
TEST_F(KeyflowPressTest, AGateLostDuringAPreflightDropsTheRunAndItsKeysComeUp) {
  const auto stored = keyflows::create_keyflow(
      app, "Hold shift", "", std::nullopt,
      {keyflows::KeyEvent{"Shift", keyflows::KeyflowKeyEvent::Down}, keyflows::Wait{5000},
       keyflows::KeyEvent{"Shift", keyflows::KeyflowKeyEvent::Up}});
  ASSERT_TRUE(stored) << stored.error();
  auto made = new_workflow("held", "F18", VoiceShortcutActivationMode::LongPress,
                           {RunKeyflowStep{stored->id}, VoiceInputTarget{}});
  ASSERT_TRUE(made) << made.error();
  configure({*made});
  hold("F18");
  auto shift_events = [&] {
    std::vector<bool> downs;
    for (const auto& e : synthesis->events()) {
      if (e.code == 56) downs.push_back(e.down);
    }
    return downs;
  };
  ASSERT_TRUE(drive_until([&] { return shift_events().size() == 1 && clock->pending() > 0; }, false));
  const auto token = current_shortcut_gate_token();
  ASSERT_TRUE(token);
  ASSERT_TRUE(finish_shortcut_gate_if_token(*token));
  // One look of the gate watch finds the gate gone; the clock then stands still, so the
  // macro's own wait cannot run out before the drop reaches the run.
  clock->advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(drive_until([&] { return shift_events().size() >= 2; }, false));
  EXPECT_EQ(shift_events(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(system_input::held_system_keys().empty());
  EXPECT_FALSE(logs.contains("[Keyflow] run completed"));
  EXPECT_FALSE(emitted("voice-input-started")) << "the voice action never started";
}

}  // namespace
}  // namespace app_lib::shortcut::e2e_test
