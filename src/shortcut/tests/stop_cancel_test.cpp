// Stop and cancel of shortcut actions over the real shortcut runtime (fake key state,
// manual clock), the real delivery runtime and a scripted session manager: the hand-over
// by delivery kind and phase, the take-back ownership rule, stale and racing stops and
// cancels, and the voice-turn cancel.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/stop_cancel.h"

#include <fmt/format.h>

#include "app_lib/delivery/staging.h"

#include "stop_cancel_fixture.h"

namespace app_lib::shortcut::stop_cancel {
namespace {

using namespace std::chrono_literals;
using stop_cancel_test::action_of;
using stop_cancel_test::StopCancelFixture;
using delivery::DeliveryTargetLease;
using targets::VoiceShortcutTarget;
using voice_input::VoiceInputOperationError;

constexpr const char* kAction = "act";

ShortcutActionTarget polish_target() {
  VoiceInputTarget target;
  target.template_id = "voice_input_cleanup";
  return target;
}
ShortcutActionTarget system_target(SystemVoiceActionScenario scenario) {
  SystemVoiceActionTarget target;
  target.scenario = scenario;
  return target;
}
// A window that registered itself as voice shortcut target.
VoiceShortcutTarget window_target(const AppHandle& app, std::int32_t priority = 1) {
  auto target = app.state<targets::VoiceShortcutTargets>().new_target("notes", "notes-page", "notes-input", priority,
                                                                     true);
  EXPECT_TRUE(target);
  return target.value_or(VoiceShortcutTarget{});
}

class StopCancel : public StopCancelFixture {
 protected:
  void stop(const ShortcutAction& action, std::optional<VoiceSurfaceRevision> surface,
            std::optional<DeliveryOperationReceipt> receipt) {
    drive(stop_shortcut_action_async(app, action, surface, receipt));
  }
  void cancel(const ShortcutAction& action, std::optional<VoiceSurfaceRevision> surface,
              std::optional<DeliveryOperationReceipt> receipt) {
    drive(cancel_shortcut_action_async(app, action, surface, receipt));
  }
};

// activate, keyflow, send_key and screenshot: stop and cancel give the receipt back and
// touch nothing else, whatever the phase.
TEST_F(StopCancel, ReleaseOnlyKindsGiveTheReceiptBackInEveryPhase) {
  const std::vector<std::pair<const char*, ShortcutActionTarget>> kinds{
      {"activate", ActivateTarget{}},
      {"keyflow", KeyflowTarget{"kf"}},
      {"send_key", SendKeyTarget{"Cmd+C"}},
      {"screenshot", ScreenshotTarget{}},
  };
  for (const auto& [name, kind] : kinds) {
    for (const bool use_cancel : {false, true}) {
      for (const bool started : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} started={}", name, use_cancel ? "cancel" : "stop", started));
        const auto action = action_of(kAction, kind, VoiceShortcutActivationMode::ShortPress);
        const auto token = begin(action);
        const auto surface = bind_surface(kAction, token);
        auto receipt = delivery::set_active_delivery_target_lease(DeliveryTargetLease{},
                                                                  DeliveryOperationReceipt{token, {}, surface});
        ASSERT_TRUE(receipt);
        if (started) {
          ASSERT_TRUE(runtime->mark_runtime_started_if_token(kAction, token));
        }
        delivery::append_active_delivery_text_prefix("collected ");
        if (use_cancel) {
          cancel(action, surface, receipt);
        } else {
          stop(action, surface, receipt);
        }
        EXPECT_FALSE(current_shortcut_gate_token());
        EXPECT_FALSE(lease_held());
        EXPECT_FALSE(delivery::take_active_delivery_text_prefix());
        EXPECT_TRUE(script().calls.empty());
        EXPECT_TRUE(manager->cancel_calls().empty());
        EXPECT_TRUE(ask->calls().empty());
        EXPECT_TRUE(companion->take().empty());
      }
    }
  }
}

// A cancel while the start still prepares (the phase before runtime started) is a pure
// receipt release for every kind: no voice turn is touched, the start ends by itself.
TEST_F(StopCancel, CancelDuringPreparationOnlyReleasesTheReceipt) {
  const std::vector<std::pair<const char*, ShortcutActionTarget>> kinds{
      {"plain voice", VoiceInputTarget{}},
      {"polish template", polish_target()},
      {"system voice action", system_target(SystemVoiceActionScenario::Translate)},
      {"text assistant", system_target(SystemVoiceActionScenario::TextAssistant)},
      {"ask anything", AskAnythingTarget{}},
  };
  for (const auto& [name, kind] : kinds) {
    for (const bool target_preparing : {false, true}) {
      SCOPED_TRACE(fmt::format("{} target_preparing={}", name, target_preparing));
      logs.clear();
      const auto action = action_of(kAction, kind, VoiceShortcutActivationMode::ShortPress);
      const auto token = begin(action);
      if (target_preparing) {
        ASSERT_TRUE(runtime->mark_target_preparing_if_token(kAction, token));
      }
      slots().store_active(targets::floater_voice_shortcut_target());
      delivery::append_active_delivery_text_prefix("from a keyflow ");
      cancel(action, std::nullopt, DeliveryOperationReceipt{token, {}, {}});

      EXPECT_TRUE(logs.contains("[Drevan] Shortcut workflow preparation cancelled: action_id=act"));
      EXPECT_FALSE(current_shortcut_gate_token());
      // What the cancelled preparation collected does not reach a later dictation.
      EXPECT_FALSE(delivery::take_active_delivery_text_prefix());
      EXPECT_TRUE(manager->cancel_calls().empty());
      EXPECT_TRUE(ask->calls().empty());
      EXPECT_TRUE(companion->take().empty());
      EXPECT_TRUE(slots().take_active());  // only the voice kinds' own cancel takes it back
    }
  }
}

// A stop while the start still prepares a plain voice action empties the two slots and,
// with no session yet, ends there: the start ends a released press itself.
TEST_F(StopCancel, StopDuringPreparationOfPlainVoiceEmptiesTheSlotsOnly) {
  const auto action = action_of(kAction, VoiceInputTarget{});
  const auto token = begin(action);
  ASSERT_TRUE(runtime->mark_target_preparing_if_token(kAction, token));
  slots().store_active(window_target(app));
  slots().store_active_mode(VoiceShortcutActivationMode::LongPress);

  stop(action, std::nullopt, DeliveryOperationReceipt{token, {}, {}});

  EXPECT_FALSE(slots().active());
  EXPECT_FALSE(slots().active_mode());
  EXPECT_EQ(current_shortcut_gate_token(), token);
  EXPECT_TRUE(script().calls.empty());
  EXPECT_FALSE(logs.contains("Shortcut action stopping voice target"));
}

struct HandOverCase {
  const char* name;
  ShortcutActionTarget kind;
  VoiceShortcutActivationMode mode;
  std::string log;                  // "{}" for the surface where it appears
  std::vector<std::string> script;  // the session manager's calls ("{}": the surface)
  std::vector<std::string> ask;
};

class StopCancelStopByKind : public StopCancelFixture, public ::testing::WithParamInterface<HandOverCase> {};

// A running action's stop goes to the flow of its delivery kind.
TEST_P(StopCancelStopByKind, StopsThroughTheFlowOfItsKind) {
  const auto& c = GetParam();
  const auto action = action_of(kAction, c.kind, c.mode);
  const auto receipt = running_turn(action);
  const auto s = *receipt.surface_generation;
  const auto wire = s.as_wire();

  drive(stop_shortcut_action_async(app, action, s, receipt));
  std::vector<std::string> expected;
  for (const auto& call : c.script) expected.push_back(fmt::format(fmt::runtime(call), wire));
  // The plain voice stop runs as its own task: wait for the turn's end.
  settle([&] {
    return c.script.empty() || !current_shortcut_gate_token() || delivery::pending_floater_surface_revision();
  });
  EXPECT_EQ(script().calls, expected);
  EXPECT_TRUE(logs.contains(c.log)) << c.log;
  std::vector<std::string> asked;
  for (const auto& call : c.ask) asked.push_back(fmt::format(fmt::runtime(call), wire));
  EXPECT_EQ(ask->calls(), asked);
}

INSTANTIATE_TEST_SUITE_P(
    StopCancel, StopCancelStopByKind,
    ::testing::Values(
        HandOverCase{"plain_voice_long_press", VoiceInputTarget{}, VoiceShortcutActivationMode::LongPress,
                     "[Drevan] Shortcut action stopping voice target: action_id=act target_id=floater window=floater "
                     "source_window=floater activation_mode=long_press",
                     {"stop floater {}"},
                     {}},
        HandOverCase{"plain_voice_short_press_commits_to_target", VoiceInputTarget{},
                     VoiceShortcutActivationMode::ShortPress,
                     "[Shortcut] Voice stop requested target_id=floater source_window=floater commit_to_target=true",
                     {"stop floater {}"},
                     {}},
        HandOverCase{"polish_template", polish_target(), VoiceShortcutActivationMode::LongPress,
                     "[Drevan] Shortcut action stopping polish template: action_id=act "
                     "template_id=voice_input_cleanup activation_mode=long_press",
                     {"commit floater {}", "stop floater {}"},
                     {}},
        HandOverCase{"system_dictation", system_target(SystemVoiceActionScenario::Dictation),
                     VoiceShortcutActivationMode::LongPress,
                     "[Drevan] Shortcut action stopping system voice action: action_id=act scenario=Dictation "
                     "template_id=voice_input_cleanup activation_mode=long_press",
                     {"commit floater {}", "stop floater {}"},
                     {}},
        HandOverCase{"system_translate", system_target(SystemVoiceActionScenario::Translate),
                     VoiceShortcutActivationMode::ShortPress,
                     "[Drevan] Shortcut action stopping system voice action: action_id=act scenario=Translate "
                     "template_id=translate activation_mode=short_press",
                     {"commit floater {}", "stop floater {}"},
                     {}},
        HandOverCase{"system_vibe_coding", system_target(SystemVoiceActionScenario::VibeCoding),
                     VoiceShortcutActivationMode::LongPress,
                     "[Drevan] Shortcut action stopping system voice action: action_id=act scenario=VibeCoding "
                     "template_id=vibe_coding activation_mode=long_press",
                     {"commit floater {}", "stop floater {}"},
                     {}},
        HandOverCase{"text_assistant", system_target(SystemVoiceActionScenario::TextAssistant),
                     VoiceShortcutActivationMode::LongPress,
                     "[Drevan] Shortcut action stopping Smart Assistant: action_id=act activation_mode=long_press",
                     {},
                     {"stop {}"}},
        HandOverCase{"ask_anything", AskAnythingTarget{}, VoiceShortcutActivationMode::ShortPress,
                     "[Drevan] Shortcut action stopping Smart Assistant: action_id=act activation_mode=short_press",
                     {},
                     {"stop {}"}}),
    [](const ::testing::TestParamInfo<HandOverCase>& param_info) { return std::string(param_info.param.name); });

struct CancelCase {
  const char* name;
  ShortcutActionTarget kind;
  bool window_target;  // a registered window receives the plain voice turn
  std::string log;
  std::string cancelled_window;  // empty: the Smart Assistant's cancel
};

class StopCancelCancelByKind : public StopCancelFixture, public ::testing::WithParamInterface<CancelCase> {};

// A running action's cancel ends its voice turn: the floater of a floater turn hidden,
// "voice-input-done" with an empty text for the turn's window, the idle backlight back.
TEST_P(StopCancelCancelByKind, CancelsThroughTheFlowOfItsKind) {
  const auto& c = GetParam();
  const auto action = action_of(kAction, c.kind);
  const std::string window = c.cancelled_window.empty() ? "floater" : c.cancelled_window;
  const auto receipt = running_turn(action, window);
  const auto s = *receipt.surface_generation;
  if (c.window_target) slots().store_active(window_target(app));
  (void)fake_windows->take_emitted();

  drive(cancel_shortcut_action_async(app, action, s, receipt));

  EXPECT_TRUE(logs.contains(c.log)) << c.log;
  if (c.cancelled_window.empty()) {
    EXPECT_EQ(ask->calls(), std::vector<std::string>{"cancel " + s.as_wire()});
    EXPECT_TRUE(manager->cancel_calls().empty());
    EXPECT_EQ(current_shortcut_gate_token(), receipt.gate_token);  // the Smart Assistant owns it now
    return;
  }
  EXPECT_EQ(manager->cancel_calls(), std::vector<std::string>{c.cancelled_window + " " + s.as_wire()});
  EXPECT_EQ(companion->take(), c.window_target ? std::vector<std::string>{}
                                               : std::vector<std::string>{"hide " + s.as_wire()});
  const auto done = events("voice-input-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], *base::json::parse(fmt::format(
                         R"({{"surfaceGeneration":"{}","text":"","sourceWindow":"{}","committedToTarget":false}})",
                         s.as_wire(), c.cancelled_window)));
  EXPECT_EQ(neighbours->count("backlight " + s.as_wire()), 1u);
  // The session manager's cancel ended the turn's own delivery operation.
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(lease_held());
  EXPECT_FALSE(slots().active());
}

INSTANTIATE_TEST_SUITE_P(
    StopCancel, StopCancelCancelByKind,
    ::testing::Values(
        CancelCase{"plain_voice_floater", VoiceInputTarget{}, false,
                   "[Drevan] Shortcut action cancelling voice target on second press: action_id=act target_id=floater "
                   "window=floater source_window=floater activation_mode=long_press",
                   "floater"},
        CancelCase{"plain_voice_window_target", VoiceInputTarget{}, true,
                   "[Drevan] Shortcut action cancelling voice target on second press: action_id=act target_id=notes "
                   "window=notes-page source_window=notes-input activation_mode=long_press",
                   "notes-input"},
        CancelCase{"polish_template", polish_target(), false,
                   "[Drevan] Shortcut action cancelling polish template: action_id=act activation_mode=long_press",
                   "floater"},
        CancelCase{"system_vibe_coding", system_target(SystemVoiceActionScenario::VibeCoding), false,
                   "[Drevan] Shortcut action cancelling system voice action: action_id=act scenario=VibeCoding "
                   "activation_mode=long_press",
                   "floater"},
        CancelCase{"text_assistant", system_target(SystemVoiceActionScenario::TextAssistant), false, "", ""},
        CancelCase{"ask_anything", AskAnythingTarget{}, false, "", ""}),
    [](const ::testing::TestParamInfo<CancelCase>& param_info) { return std::string(param_info.param.name); });

// The take-back operations act only for the running process's own surface (or, without a
// surface, its own gate token), and change nothing otherwise.
TEST_F(StopCancel, TakeBackFollowsTheOwnershipRule) {
  enum class Ask { BoundSurface, BoundSurfaceNothingStored, SurfaceNotCurrent, SurfaceNotBound, Token, StaleToken,
                   NoToken };
  struct Case {
    const char* name;
    Ask ask;
    std::optional<std::string> taken;  // the target id taken, none when refused
  };
  const std::vector<Case> cases{
      {"the bound, current surface", Ask::BoundSurface, "stored"},
      {"nothing stored: the selected target", Ask::BoundSurfaceNothingStored, "notes"},
      {"a surface no longer current", Ask::SurfaceNotCurrent, std::nullopt},
      {"a current surface not bound to the process", Ask::SurfaceNotBound, std::nullopt},
      {"no surface, the current token", Ask::Token, "stored"},
      {"no surface, a stale token", Ask::StaleToken, std::nullopt},
      {"no surface, no token", Ask::NoToken, std::nullopt},
  };
  slots().set(window_target(app));  // what a fresh selection finds
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime->clear_gate();
    const auto action = action_of(kAction, VoiceInputTarget{}, VoiceShortcutActivationMode::ShortPress);
    auto token = begin(action);
    auto surface = bind_surface(kAction, token);
    std::optional<VoiceSurfaceRevision> asked = surface;
    std::optional<DeliveryOperationReceipt> receipt = DeliveryOperationReceipt{token, {}, surface};
    switch (c.ask) {
      case Ask::BoundSurface:
      case Ask::BoundSurfaceNothingStored:
        break;
      case Ask::SurfaceNotCurrent:
        (void)voice_surface::begin_voice_surface();
        break;
      case Ask::SurfaceNotBound:
        asked = voice_surface::begin_voice_surface();
        break;
      case Ask::Token:
        asked.reset();
        break;
      case Ask::StaleToken:
        asked.reset();
        runtime->clear_gate();
        (void)begin(action);
        break;
      case Ask::NoToken:
        asked.reset();
        receipt = DeliveryOperationReceipt{{}, {}, surface};
        break;
    }
    (void)slots().take_active();
    if (c.ask != Ask::BoundSurfaceNothingStored) {
      VoiceShortcutTarget stored = targets::floater_voice_shortcut_target();
      stored.id = "stored";
      slots().store_active(stored);
    }
    slots().store_active_mode(VoiceShortcutActivationMode::LongPress);

    const auto taken = take_active_voice_shortcut_target_for_surface(app, asked, receipt);
    const bool cleared = clear_active_voice_shortcut_activation_mode_for_surface(app, asked, receipt);

    EXPECT_EQ(taken ? std::optional(taken->id) : std::nullopt, c.taken);
    EXPECT_EQ(cleared, c.taken.has_value());
    EXPECT_EQ(slots().active_mode().has_value(), !c.taken.has_value());
    if (c.ask != Ask::BoundSurfaceNothingStored) {
      EXPECT_EQ(slots().active().has_value(), !c.taken.has_value());
    }
  }
}

// A second press whose turn has already ended (its surface no longer current, a newer
// press running) ends quietly and leaves the newer press alone.
TEST_F(StopCancel, AStaleStopOrCancelEndsSilently) {
  for (const bool use_cancel : {false, true}) {
    SCOPED_TRACE(use_cancel ? "cancel" : "stop");
    runtime->clear_gate();
    logs.clear();
    const auto action = action_of(kAction, VoiceInputTarget{}, VoiceShortcutActivationMode::ShortPress);
    const auto old_receipt = running_turn(action);
    // The turn ended; a newer press of another action runs on its own surface and lease.
    script().active.reset();
    runtime->clear_gate();
    const auto newer = running_turn(action_of("newer", VoiceInputTarget{}, VoiceShortcutActivationMode::ShortPress));
    script().calls.clear();

    if (use_cancel) {
      cancel(action, old_receipt.surface_generation, old_receipt);
    } else {
      stop(action, old_receipt.surface_generation, old_receipt);
    }

    EXPECT_EQ(current_shortcut_gate_token(), newer.gate_token);
    EXPECT_TRUE(lease_held());
    EXPECT_TRUE(script().calls.empty());
    EXPECT_TRUE(manager->cancel_calls().empty());
    EXPECT_FALSE(logs.contains("Shortcut action stopping voice target"));
    EXPECT_FALSE(logs.contains("Shortcut action cancelling voice target"));
    EXPECT_TRUE(fake_windows->emitted().empty());
  }
}

// A stop and a cancel of the same turn in each order: exactly one of them ends the turn,
// the gate and the lease end with it, and the later one releases nothing of a newer press.
TEST_F(StopCancel, StopRacingCancelActsOnce) {
  enum class Order { StopFirst, CancelFirst, CancelWhileTheStopWaits };
  const std::vector<std::pair<const char*, Order>> orders{
      {"stop first", Order::StopFirst},
      {"cancel first", Order::CancelFirst},
      {"cancel while the stop waits for the session", Order::CancelWhileTheStopWaits},
  };
  for (const auto& [name, order] : orders) {
    SCOPED_TRACE(name);
    runtime->clear_gate();
    logs.clear();
    (void)fake_windows->take_emitted();
    *manager->script = flow_test::ScriptedSessionManager{};
    const auto action = action_of(kAction, VoiceInputTarget{}, VoiceShortcutActivationMode::ShortPress);
    const auto receipt = running_turn(action);
    const auto s = *receipt.surface_generation;

    if (order == Order::CancelWhileTheStopWaits) {
      script().before = [&](std::string_view call) {
        if (call != "stop") return;
        auto cancelling = rt.spawn(cancel_shortcut_action_async(app, action, s, receipt));
        (void)cancelling.blocking_join();
        script().stop_error = VoiceInputOperationError::cancelled();
      };
      stop(action, s, receipt);
      settle([&] { return logs.contains("[Shortcut] Voice stop completed after cancellation"); });
    } else if (order == Order::StopFirst) {
      stop(action, s, receipt);
      settle([&] { return !events("voice-input-done").empty() && !current_shortcut_gate_token(); });
    } else {
      cancel(action, s, receipt);
    }
    script().before = nullptr;

    // The later party against a newer press: it must release nothing.
    const auto newer = running_turn(action_of("newer", VoiceInputTarget{}, VoiceShortcutActivationMode::ShortPress));
    if (order == Order::StopFirst) {
      cancel(action, s, receipt);
    } else if (order == Order::CancelFirst) {
      stop(action, s, receipt);
    }
    EXPECT_EQ(current_shortcut_gate_token(), newer.gate_token);
    EXPECT_TRUE(lease_held());

    const auto done = events("voice-input-done");
    ASSERT_EQ(done.size(), 1u);
    const bool stopped = order == Order::StopFirst;
    EXPECT_EQ(done[0]["committedToTarget"], stopped);
    EXPECT_EQ(done[0]["text"], stopped ? "hello world" : "");
    EXPECT_EQ(manager->cancel_calls().size(), stopped ? 0u : 1u);
    manager->clear_cancel_calls();
  }
}

// The voice-turn cancel on its own: nothing to cancel releases the caller's receipt; the
// floater is hidden only when asked and the target shows it.
TEST_F(StopCancel, CancelActiveVoiceTurnCases) {
  base::log::set_level(base::log::Level::debug);
  struct Case {
    const char* name;
    bool active;
    bool window_target;
    bool hide;
    bool hidden;
  };
  const std::vector<Case> cases{
      // The start had not installed its turn yet, or it had just ended: the floater goes.
      {"nothing to cancel", false, false, true, true},
      {"nothing to cancel, hide not asked", false, false, false, false},
      {"nothing to cancel for a window target", false, true, true, false},
      {"floater, hide asked", true, false, true, true},
      {"floater, hide not asked", true, false, false, false},
      {"window target never hides the floater", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime->clear_gate();
    logs.clear();
    (void)fake_windows->take_emitted();
    const auto action = action_of(kAction, VoiceInputTarget{}, VoiceShortcutActivationMode::ShortPress);
    const std::string window = c.window_target ? "notes-input" : "floater";
    const auto receipt = running_turn(action, window);
    const auto s = *receipt.surface_generation;
    if (!c.active) script().active.reset();
    std::optional<VoiceShortcutTarget> target;
    if (c.window_target) target = window_target(app);

    drive(cancel_active_voice_turn(app, s, receipt, target, "floater", c.hide));

    EXPECT_FALSE(current_shortcut_gate_token());
    EXPECT_FALSE(lease_held());
    EXPECT_EQ(companion->take(), c.hidden ? std::vector<std::string>{"hide " + s.as_wire()}
                                          : std::vector<std::string>{});
    const auto done = events("voice-input-done");
    if (!c.active) {
      EXPECT_TRUE(done.empty());
      EXPECT_TRUE(logs.contains("[Drevan] Shortcut cancel found no active voice turn source_window=" + window +
                                ": No active voice session for source_window: " + window));
      continue;
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["sourceWindow"], window);
  }
  base::log::set_level(base::log::Level::info);
}

}  // namespace
}  // namespace app_lib::shortcut::stop_cancel
