// The action model's JSON forms, normal form, validation and the saved list.
#include "app_lib/shortcut_actions/actions.h"

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/settings_store.h"

namespace app_lib::shortcut {
namespace {

ShortcutAction decode_action(std::string_view json) {
  auto action = base::json::decode<ShortcutAction>(json);
  EXPECT_TRUE(action) << action.error();
  return action ? *action : ShortcutAction{};
}

TEST(ShortcutActionJson, EveryStepKindRoundTripsInItsWireForm) {
  const std::string json =
      R"({"id":"a1","shortcut":"Cmd+Shift+Space","activationMode":"short_press","steps":[)"
      R"({"type":"wake_app","app":{"macosBundleId":"com.x","displayName":"X"},"timeoutMs":500,"waitMs":10},)"
      R"({"type":"verify_frontmost","app":{"macosAppName":"X"},"titleKeywords":["doc"],"timeoutMs":100},)"
      R"({"type":"send_system_hotkey","shortcut":"Cmd+J","behavior":"double_press","waitForTriggerRelease":true,"debounceMs":120,"timeoutMs":900},)"
      R"({"type":"wait","millis":50},)"
      R"({"type":"run_keyflow","keyflowId":"kf"},)"
      R"({"type":"activate","activationTarget":{"type":"agent_conversation","provider":"codex","sessionId":"s1"}},)"
      R"({"type":"voice_input","templateId":"t","activationTarget":{"type":"focused_input"}},)"
      R"({"type":"keyflow","keyflowId":"k2"},)"
      R"({"type":"send_key","shortcut":"Enter"},)"
      R"({"type":"system_voice_action","scenario":"vibe_coding","targetLanguage":"en"},)"
      R"({"type":"ask_anything"},)"
      R"({"type":"screenshot"}],)"
      R"("target":{"type":"send_key","shortcut":"Cmd+V"}})";
  const auto action = decode_action(json);
  ASSERT_EQ(action.steps.size(), 12u);
  EXPECT_EQ(action.activation_mode, VoiceShortcutActivationMode::ShortPress);
  EXPECT_EQ(std::get<SendSystemHotkeyStep>(action.steps[2]).behavior, SystemHotkeyBehavior::DoublePress);
  EXPECT_EQ(base::json::encode(action), json);

  auto unknown = base::json::decode<ShortcutWorkflowStep>(R"({"type":"teleport"})");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("unknown variant `teleport`, expected one of")) << unknown.error();
}

TEST(ShortcutActionModel, NormalFormAndDeliveryTarget) {
  ShortcutAction legacy{" a ", "  Cmd+K ", VoiceShortcutActivationMode::LongPress, {WaitStep{10}},
                        SystemVoiceActionTarget{SystemVoiceActionScenario::Translate, "de",
                                                ShortcutActivationTarget{FocusedInputTarget{}}}};
  EXPECT_EQ(legacy.delivery_target(), legacy.target);
  const auto normal = legacy.normalized();
  EXPECT_EQ(normal.shortcut, "Cmd+K");
  EXPECT_EQ(normal.target, std::nullopt);
  ASSERT_EQ(normal.steps.size(), 2u);
  // The focused input is left out of a system voice action.
  EXPECT_EQ(normal.steps[1], ShortcutWorkflowStep(SystemVoiceActionTarget{SystemVoiceActionScenario::Translate, "de",
                                                                          std::nullopt}));
  EXPECT_EQ(normal.normalized(), normal);

  ShortcutAction agent{"b", "F20", VoiceShortcutActivationMode::LongPress,
                       {ActivateTarget{AgentConversationTarget{" Claude ", " "}}, ScreenshotTarget{}},
                       KeyflowTarget{"legacy"}};
  const auto agent_normal = agent.normalized();
  EXPECT_EQ(agent_normal.steps.size(), 2u);  // a delivering step keeps the legacy target out
  EXPECT_EQ(agent_normal.delivery_target(),
            ShortcutActionTarget(ActivateTarget{AgentConversationTarget{"claude-code", std::nullopt}}));
  EXPECT_EQ(delivery_target(WaitStep{1}), std::nullopt);
  EXPECT_EQ(from_target(AskAnythingTarget{}), ShortcutWorkflowStep(AskAnythingTarget{}));

  EXPECT_EQ(new_workflow("c", "F19", VoiceShortcutActivationMode::ShortPress, {WaitStep{1}}),
            base::Result<ShortcutAction>(std::unexpected(std::string("Shortcut workflow must include a delivery step"))));
  EXPECT_TRUE(new_workflow("c", "F19", VoiceShortcutActivationMode::ShortPress, {ScreenshotTarget{}}));
  EXPECT_EQ(scenario_template_id(SystemVoiceActionScenario::Dictation), "voice_input_cleanup");
  EXPECT_EQ(scenario_template_id(SystemVoiceActionScenario::TextAssistant), std::nullopt);
}

TEST(ShortcutActionValidation, RefusesWithItsMessages) {
  const ShortcutAppTarget app{"com.x", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const auto with = [](std::vector<ShortcutWorkflowStep> steps, std::string shortcut = "Cmd+Shift+Space",
                       std::string id = "a") {
    return ShortcutAction{std::move(id), std::move(shortcut), VoiceShortcutActivationMode::LongPress,
                          std::move(steps), std::nullopt};
  };
  const ShortcutWorkflowStep deliver = VoiceInputTarget{};
  struct Case {
    std::string name;
    ShortcutAction action;
    bool require_shortcut;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", with({WakeAppStep{app, 30000, 30000}, WaitStep{30000}, deliver}), true, ""},
      {"blank id", with({deliver}, "F1", "  "), true, "Shortcut action id cannot be empty"},
      {"empty shortcut", with({deliver}, ""), true, "Shortcut cannot be empty"},
      {"empty shortcut allowed", with({deliver}, ""), false, ""},
      {"bad shortcut", with({deliver}, "Cmd+Foo"), false, "Unsupported system hotkey key: Foo"},
      {"wake timeout 0", with({WakeAppStep{app, 0, std::nullopt}, deliver}), true,
       "wake_app timeoutMs must be between 1 and 30000 ms, got 0"},
      {"wake wait", with({WakeAppStep{app, 1, 30001}, deliver}), true,
       "wake_app waitMs must be at most 30000 ms, got 30001"},
      {"verify timeout", with({VerifyFrontmostStep{app, {"x"}, 30001}, deliver}), true,
       "verify_frontmost timeoutMs must be between 1 and 30000 ms, got 30001"},
      {"verify keywords", with({VerifyFrontmostStep{app, {" "}, 10}, deliver}), true,
       "verify_frontmost titleKeywords cannot be empty"},
      {"hotkey debounce",
       with({SendSystemHotkeyStep{"Cmd+J", SystemHotkeyBehavior::SinglePress, false, 30001, std::nullopt, 10}, deliver}),
       true, "send_system_hotkey debounceMs must be at most 30000 ms, got 30001"},
      {"hotkey text",
       with({SendSystemHotkeyStep{"K+Cmd", SystemHotkeyBehavior::SinglePress, false, 0, std::nullopt, 10}, deliver}),
       true, "Invalid shortcut: modifiers must precede key in K+Cmd"},
      {"wait", with({WaitStep{30001}, deliver}), true, "wait millis must be at most 30000 ms, got 30001"},
      {"run keyflow id", with({RunKeyflowStep{" "}, deliver}), true, "run_keyflow keyflowId cannot be empty"},
      {"keyflow id", with({KeyflowTarget{""}}), true, "keyflow keyflowId cannot be empty"},
      {"no delivery", with({WaitStep{1}}), true, "Shortcut workflow must include exactly one delivery step, found 0"},
      {"two deliveries", with({deliver, ScreenshotTarget{}}), true,
       "Shortcut workflow must include exactly one delivery step, found 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_shortcut_action_inner(c.action, c.require_shortcut);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

class ShortcutActionStore : public app_lib::testing::AppTest {};

TEST_F(ShortcutActionStore, SavedActionsSurviveARestartAndInvalidOnesAreRefused) {
  ShortcutAction a{"dictate", " Cmd+Shift+Space ", VoiceShortcutActivationMode::LongPress, {},
                   VoiceInputTarget{}};
  ShortcutAction b{"shot", "F20", VoiceShortcutActivationMode::ShortPress, {ScreenshotTarget{}}, std::nullopt};
  auto saved = save_shortcut_actions(handle(), {a, b});
  ASSERT_TRUE(saved) << saved.error();

  auto bad = b;
  bad.steps.push_back(AskAnythingTarget{});
  EXPECT_EQ(save_shortcut_actions(handle(), {a, bad}).error(),
            "Shortcut workflow must include exactly one delivery step, found 2");
  EXPECT_EQ(save_shortcut_actions(handle(), {a, a}).error(), "Duplicate shortcut action id: dictate");

  app.reset();
  start();
  const auto loaded = load_shortcut_actions(handle());
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded, *saved);
  EXPECT_EQ(loaded[0].shortcut, "Cmd+Shift+Space");
  EXPECT_EQ(loaded[0].steps, std::vector<ShortcutWorkflowStep>{VoiceInputTarget{}});
}

TEST_F(ShortcutActionStore, LoadSkipsEntriesThatDoNotDecodeOrValidate) {
  auto value = base::json::parse(
      R"([{"id":"ok","shortcut":"F1","steps":[{"type":"screenshot"}]},)"
      R"({"id":"bad","shortcut":"F1","steps":[]},{"shortcut":"F2"},)"
      R"({"id":"ok","shortcut":"F3","steps":[{"type":"screenshot"}]}])");
  ASSERT_TRUE(value);
  ASSERT_TRUE(settings_store::save_config_json(handle(), kShortcutActionsKey, *value));
  const auto loaded = load_shortcut_actions(handle());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].id, "ok");
  EXPECT_EQ(loaded[0].shortcut, "F1");
}

}  // namespace
}  // namespace app_lib::shortcut
