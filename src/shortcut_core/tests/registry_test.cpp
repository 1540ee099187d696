// Registration of actions and the voice shortcut through the fake global-shortcut
// service, the temporary layers, the commands and the action-flows hand-over.
#include "app_lib/shortcut_core/registry.h"

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::shortcut {
namespace {

class RecordingFlows final : public ProcessDecisionHandler {
 public:
  void handle_process_decision(const ShortcutProcessDecision& d, std::optional<ShortcutGateToken> token,
                               std::optional<VoiceSurfaceRevision>) override {
    std::lock_guard lock(mu);
    seen.emplace_back(d.kind, token);
  }
  std::mutex mu;
  std::vector<std::pair<DecisionKind, std::optional<ShortcutGateToken>>> seen;
};

class ShortcutModule : public app_lib::testing::AppTest {
 protected:
  void SetUp() override { boot(); }
  void boot() {
    AppOptions options;
    register_shortcut_module(options, ShortcutPlatform{shortcuts, keys, false});
    start(std::move(options));
  }
  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts =
      std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<platform::fake::FakeKeyState> keys = std::make_shared<platform::fake::FakeKeyState>();
};

TEST_F(ShortcutModule, RegistersVoiceShortcutAndSavedActionsAcrossRestarts) {
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"Ctrl+Shift+Space"});
  auto saved = invoke("save_shortcut_actions",
                      R"({"actions":[{"id":"shot","shortcut":"F20","activationMode":"short_press",)"
                      R"("steps":[{"type":"screenshot"}]}]})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(shortcuts->is_registered("F20"));
  auto refused = invoke("save_shortcut_actions", R"({"actions":[{"id":"x","shortcut":"F19","steps":[]}]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Shortcut workflow must include exactly one delivery step, found 0");
  auto voice = invoke("set_voice_shortcut", R"({"shortcut":" RightCmd ","activationMode":"short_press"})");
  ASSERT_TRUE(voice) << voice.error();
  EXPECT_EQ(base::json::write(*voice), R"({"shortcut":"RightCmd","activationMode":"short_press"})");
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+Shift+Space"));
  EXPECT_EQ(invoke("set_voice_shortcut", R"({"shortcut":"Cmd+"})").error(), "Invalid shortcut: empty token in Cmd+");

  app.reset();
  shortcuts = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  boot();
  EXPECT_EQ(shortcuts->registered(), (std::vector<std::string>{"F20", "RightCmd"}));
  EXPECT_EQ(base::json::write(*invoke("get_voice_shortcut")),
            R"({"shortcut":"RightCmd","activationMode":"short_press"})");
}

TEST_F(ShortcutModule, ReconcileSkipsInvalidAndConflictingActionsAndDropsStaleOnes) {
  auto& state = handle().state<ShortcutActionsState>();
  state.replace({ShortcutAction{"a", "F1", VoiceShortcutActivationMode::ShortPress, {ScreenshotTarget{}}, {}},
                 ShortcutAction{"b", "F1", VoiceShortcutActivationMode::ShortPress, {ScreenshotTarget{}}, {}},
                 ShortcutAction{"c", "Cmd+Foo", VoiceShortcutActivationMode::ShortPress, {ScreenshotTarget{}}, {}}});
  shortcuts->refuse("F2", "register shortcut F2: taken by another application");
  ASSERT_TRUE(register_all_shortcuts(handle()));
  EXPECT_EQ(handle().state<ShortcutRegistry>().action_for("F1")->id, "a");
  EXPECT_EQ(shortcuts->registered(), (std::vector<std::string>{"Ctrl+Shift+Space", "F1"}));
  state.replace({ShortcutAction{"d", "F2", VoiceShortcutActivationMode::ShortPress, {ScreenshotTarget{}}, {}}});
  ASSERT_TRUE(register_all_shortcuts(handle()));  // a refusal is logged, never a failure
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"Ctrl+Shift+Space"});
}

TEST_F(ShortcutModule, PressesReachTheActionFlowsWithATokenAndLayerKeysFollow) {
  auto flows = std::make_shared<RecordingFlows>();
  handle().state<ActionFlowsSlot>().install(flows);
  ASSERT_TRUE(invoke("set_voice_shortcut", R"({"shortcut":"F18","activationMode":"short_press"})"));
  ASSERT_TRUE(shortcuts->trigger("F18", platform::ShortcutState::pressed));
  ASSERT_TRUE(shortcuts->trigger("F18", platform::ShortcutState::released));
  EXPECT_EQ(current_shortcut_gate_token(), 1u);
  EXPECT_TRUE(shortcut_action_is_active(kVoiceShortcutActionId));

  ASSERT_TRUE(register_voice_process_keyboard_layer(handle()));
  ASSERT_TRUE(shortcuts->trigger("Escape", platform::ShortcutState::pressed));
  EXPECT_EQ(flows->seen, (std::vector<std::pair<DecisionKind, std::optional<ShortcutGateToken>>>{
                             {DecisionKind::Start, 1}, {DecisionKind::CancelPreparation, 1}}));
  EXPECT_TRUE(finish_shortcut_gate_if_token(1));
  EXPECT_FALSE(shortcuts->is_registered("Escape"));  // the gate took its layer with it
}

TEST_F(ShortcutModule, WithoutActionFlowsAStartIsRefusedAndItsGateFinished) {
  ASSERT_TRUE(invoke("set_voice_shortcut", R"({"shortcut":"F18","activationMode":"short_press"})"));
  handle_shortcut_action_input(handle(), *handle().state<ShortcutRegistry>().action_for("F18"), true);
  handle_shortcut_action_input(handle(), *handle().state<ShortcutRegistry>().action_for("F18"), false);
  EXPECT_EQ(current_shortcut_gate_token(), std::nullopt);
}

TEST_F(ShortcutModule, VoiceResultLayerRevisionsAndRelease) {
  auto& registry = handle().state<ShortcutRegistry>();
  EXPECT_EQ(registry.capture_voice_result_keyboard_layer_revision(std::nullopt),
            std::make_pair(true, std::optional<VoiceResultLayerRevision>{}));
  const auto revision = register_voice_result_keyboard_fallbacks(handle(), true);
  for (const char* key : {"Enter", "Escape", "Up", "Down"}) EXPECT_TRUE(shortcuts->is_registered(key)) << key;
  EXPECT_EQ(registry.capture_voice_result_keyboard_layer_revision(revision), std::make_pair(true, std::optional(revision)));
  EXPECT_FALSE(registry.capture_voice_result_keyboard_layer_revision(revision + 1).first);
  EXPECT_FALSE(registry.voice_result_keyboard_layer_is_released(revision));

  shortcuts->refuse_unregister("Escape", "unregister shortcut Escape: busy");
  auto failed = registry.unregister_voice_process_keyboard_fallbacks_inner(revision);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "voice-result keyboard fallbacks remain registered: Escape");
  EXPECT_FALSE(shortcuts->is_registered("Enter"));
}

}  // namespace
}  // namespace app_lib::shortcut
