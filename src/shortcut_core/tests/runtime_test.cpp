// Gestures with an injected clock and a scripted key state, the decisions and gate
// tokens they give, and the gate operations.
#include "app_lib/shortcut_core/runtime.h"

#include <gtest/gtest.h>

#include <variant>

#include "base/log.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/clock.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::shortcut {
namespace {

using namespace std::chrono_literals;
using enum DecisionKind;

struct Recorded {
  DecisionKind kind;
  std::optional<ShortcutGateToken> token;
  friend bool operator==(const Recorded&, const Recorded&) = default;
};

void PrintTo(const Recorded& r, std::ostream* os) {
  *os << decision_name(r.kind) << "#" << (r.token ? std::to_string(*r.token) : "none");
}

class RecordingHandler final : public ProcessDecisionHandler {
 public:
  void handle_process_decision(const ShortcutProcessDecision& d, std::optional<ShortcutGateToken> token,
                               std::optional<VoiceSurfaceRevision>) override {
    std::lock_guard lock(mu);
    seen.push_back({d.kind, token});
  }
  std::mutex mu;
  std::vector<Recorded> seen;
};

// Cmd+Shift+Space: Command is Control on Linux, 59 (or 62), Shift 56 (or 60), Space 49.
constexpr std::array<std::uint16_t, 3> kVoiceKeys{59, 56, 49};

ShortcutAction action(VoiceShortcutActivationMode mode) {
  return ShortcutAction{"dictate", "Cmd+Shift+Space", mode, {VoiceInputTarget{}}, std::nullopt};
}

struct Step {
  // ResultReady: an editable result; Message: a message on the floater (not editable).
  enum Op { Press, Release, KeysUp, Advance, Tick, Unreadable, Enter, Escape, RuntimeStarted, ResultReady, Message } op;
  int ms = 0;
};

struct Case {
  std::string name;
  VoiceShortcutActivationMode mode;
  std::vector<Step> steps;
  std::vector<Recorded> expected;
  std::optional<ShortcutGateToken> token_after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GestureFixture : public ::testing::Test {
 protected:
  void run(const std::vector<Step>& steps, VoiceShortcutActivationMode mode) {
    const auto a = action(mode);
    for (const auto& s : steps) {
      switch (s.op) {
        case Step::Press:
          for (auto k : kVoiceKeys) keys->set_down(k, true);
          runtime.press(a);
          break;
        case Step::Release:
          keys->release_all();
          runtime.release(a.id);
          break;
        case Step::KeysUp: keys->release_all(); break;
        case Step::Advance:
          // The watchdog looks every 25 ms while time passes.
          for (int t = 0; t < s.ms; t += 25) {
            clock.advance(std::min(25, s.ms - t) * 1ms);
            runtime.tick();
          }
          break;
        case Step::Tick: runtime.tick(); break;
        case Step::Unreadable: keys->set_unreadable("key state: not permitted"); break;
        case Step::Enter: runtime.layer_key(GestureKind::Enter); break;
        case Step::Escape: runtime.layer_key(GestureKind::Escape); break;
        case Step::RuntimeStarted:
          ASSERT_TRUE(runtime.mark_runtime_started_if_token(a.id, *runtime.current_gate_token()));
          break;
        case Step::ResultReady: ASSERT_TRUE(runtime.mark_result_ready_if_token(*runtime.current_gate_token(), true)); break;
        case Step::Message: ASSERT_TRUE(runtime.mark_result_ready_if_token(*runtime.current_gate_token(), false)); break;
      }
    }
  }

  base::rt::ManualClock clock;
  std::shared_ptr<platform::fake::FakeKeyState> keys = std::make_shared<platform::fake::FakeKeyState>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  int layer_releases = 0;
  ShortcutRuntime runtime{clock, keys, handler, [this]() -> base::Status {
                            ++layer_releases;
                            return {};
                          }};
};

class GestureTable : public GestureFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(GestureTable, GivesDecisionsAndTokens) {
  const auto& c = GetParam();
  run(c.steps, c.mode);
  EXPECT_EQ(handler->seen, c.expected);
  EXPECT_EQ(runtime.current_gate_token(), c.token_after);
}

constexpr auto kLong = VoiceShortcutActivationMode::LongPress;
constexpr auto kShort = VoiceShortcutActivationMode::ShortPress;
using S = Step;

INSTANTIATE_TEST_SUITE_P(
    Gestures, GestureTable,
    ::testing::ValuesIn(std::vector<Case>{
        {"TapOnHoldToTalkDoesNothing", kLong, {{S::Press}, {S::Advance, 100}, {S::Release}}, {}, std::nullopt},
        {"TapTogglesShortPress",
         kShort,
         {{S::Press}, {S::Advance, 100}, {S::Release}, {S::Advance, 2000}, {S::Press}, {S::Advance, 100}, {S::Release}},
         {{Start, 1}, {Stop, 1}},
         1},
        {"DoubleTapInsideWindowStartsWithoutHold",
         kLong,
         {{S::Press}, {S::Advance, 100}, {S::Release}, {S::Advance, 350}, {S::Press}, {S::Advance, 100}, {S::Release},
          {S::Advance, 3000}, {S::Press}, {S::Advance, 100}, {S::Release}},
         {{StartFromDoubleTap, 1}, {Stop, 1}},
         1},
        {"DoubleTapOutsideWindowIsTwoTaps",
         kLong,
         {{S::Press}, {S::Advance, 100}, {S::Release}, {S::Advance, 351}, {S::Press}, {S::Advance, 100}, {S::Release}},
         {},
         std::nullopt},
        {"HoldOf399IsATap", kLong, {{S::Press}, {S::Advance, 399}, {S::Release}}, {}, std::nullopt},
        {"HoldOf400StartsAndReleaseStops",
         kLong,
         {{S::Press}, {S::Advance, 400}, {S::Advance, 1000}, {S::Release}},
         {{Start, 1}, {Stop, 1}},
         1},
        {"ReleaseSeenByWatchdogDuringStartStops",
         kLong,
         {{S::Press}, {S::Advance, 400}, {S::KeysUp}, {S::Advance, 25}},
         {{Start, 1}, {Stop, 1}},
         1},
        {"UnreadableKeyStateCountsAsHeld",
         kLong,
         {{S::Press}, {S::Unreadable}, {S::KeysUp}, {S::Advance, 400}, {S::Advance, 500}, {S::Release}},
         {{Start, 1}, {Stop, 1}},
         1},
        {"EscapeWhilePreparingCancelsPreparation",
         kLong,
         {{S::Press}, {S::Advance, 400}, {S::Escape}, {S::Escape}, {S::Release}},
         {{Start, 1}, {CancelPreparation, 1}},
         1},
        {"EscapeAfterStartCancels",
         kLong,
         {{S::Press}, {S::Advance, 400}, {S::RuntimeStarted}, {S::Escape}},
         {{Start, 1}, {Cancel, 1}},
         1},
        {"ReadyResultEnterConfirmsAndEscapeCancels",
         kShort,
         {{S::Press}, {S::Release}, {S::RuntimeStarted}, {S::Enter}, {S::ResultReady}, {S::Escape}, {S::Enter}},
         {{Start, 1}, {Stop, 1}, {CancelReadyResult, 1}, {ConfirmReadyResult, 1}},
         1},
        {"HoldOnEditableReadyResultEdits",
         kLong,
         {{S::Press}, {S::Advance, 400}, {S::RuntimeStarted}, {S::Release}, {S::ResultReady}, {S::Press},
          {S::Advance, 450}, {S::Release}},
         {{Start, 1}, {Stop, 1}, {BeginReadyResultEdit, 1}, {EndReadyResultEdit, 1}},
         1},
        // A message stands: a hold starts anew under a new token (its release stops that
        // turn); a tap only dismisses the message. For a short-press action the start is
        // the held press's release.
        {"HoldOverAMessageStartsAnewAndItsReleaseStops",
         kLong,
         {{S::Press}, {S::Advance, 400}, {S::Release}, {S::Message}, {S::Press}, {S::Advance, 450}, {S::Release}},
         {{Start, 1}, {Stop, 1}, {ReplaceReadyMessage, 2}, {Stop, 2}},
         2},
        {"TapOverAMessageOnlyDismissesIt",
         kLong,
         {{S::Press}, {S::Advance, 400}, {S::Release}, {S::Message}, {S::Press}, {S::Advance, 100}, {S::Release}},
         {{Start, 1}, {Stop, 1}, {ConfirmReadyResult, 1}},
         1},
        {"HeldReleaseOverAMessageStartsAShortPressAction",
         kShort,
         {{S::Press}, {S::Release}, {S::Message}, {S::Press}, {S::Advance, 450}, {S::Release}, {S::Advance, 2000},
          {S::Press}, {S::Release}},
         {{Start, 1}, {ReplaceReadyMessage, 2}, {Stop, 2}},
         2},
    }),
    [](const auto& test_info) { return test_info.param.name; });

TEST_F(GestureFixture, EachStartIssuesANewTokenAndStaleTokensDoNothing) {
  run({{S::Press}, {S::Advance, 400}, {S::Release}}, kLong);
  ASSERT_EQ(runtime.current_gate_token(), 1u);
  EXPECT_FALSE(runtime.finish_gate_if_token(7));
  EXPECT_EQ(layer_releases, 0);
  EXPECT_TRUE(runtime.finish_gate_if_token(1));
  EXPECT_EQ(layer_releases, 1);
  EXPECT_EQ(runtime.current_gate_token(), std::nullopt);
  run({{S::Press}, {S::Advance, 400}, {S::Release}}, kLong);
  EXPECT_EQ(handler->seen, (std::vector<Recorded>{{Start, 1}, {Stop, 1}, {Start, 2}, {Stop, 2}}));
  EXPECT_FALSE(runtime.finish_gate_if_token(1));
  EXPECT_EQ(runtime.current_gate_token(), 2u);
}

TEST_F(GestureFixture, GestureIsHeldFollowsThePhysicalKeys) {
  EXPECT_FALSE(runtime.gesture_is_held());
  runtime.press(action(kLong));
  EXPECT_FALSE(runtime.gesture_is_held());  // keys not down
  keys->set_down(62, true);                 // right Control counts for Cmd (Control on Linux)
  keys->set_down(60, true);
  keys->set_down(49, true);
  EXPECT_TRUE(runtime.gesture_is_held());
  keys->set_down(49, false);
  EXPECT_FALSE(runtime.gesture_is_held());
  keys->set_unreadable("no access");
  EXPECT_TRUE(runtime.gesture_is_held());
}

TEST_F(GestureFixture, PhaseMarksNeedTheCurrentTokenAndAction) {
  base::log::testing::CaptureSink sink;
  run({{S::Press}, {S::Advance, 400}}, kLong);
  const auto token = *runtime.current_gate_token();
  EXPECT_EQ(runtime.action_id_for_gate_token(token), "dictate");
  EXPECT_EQ(runtime.action_id_for_gate_token(token + 1), std::nullopt);
  EXPECT_TRUE(runtime.action_is_preparing("dictate"));
  EXPECT_FALSE(runtime.mark_target_preparing_if_token("other", token));
  EXPECT_FALSE(runtime.mark_target_preparing_if_token("dictate", token + 1));
  EXPECT_TRUE(runtime.mark_target_preparing_if_token("dictate", token));
  EXPECT_EQ(runtime.process()->phase, VoiceProcessPhase::TargetPreparing);
  EXPECT_TRUE(runtime.mark_runtime_started_if_token("dictate", token));
  EXPECT_FALSE(runtime.mark_runtime_started_if_token("dictate", token));  // only from a preparing phase
  EXPECT_FALSE(runtime.action_is_preparing("dictate"));
  EXPECT_TRUE(runtime.action_is_active("dictate"));
  EXPECT_FALSE(runtime.mark_result_confirmation_started(token));  // no result yet
  clock.advance(1500ms);
  EXPECT_TRUE(runtime.mark_result_ready_if_token(token, false));
  EXPECT_TRUE(sink.contains("[Shortcut] Voice process result ready action_id=dictate lifetime_ms=1500"));
  EXPECT_TRUE(runtime.mark_result_confirmation_started(token));
  EXPECT_EQ(runtime.process()->phase, VoiceProcessPhase::ConfirmationStarted);
}

TEST_F(GestureFixture, SurfaceBindsOnlyToTheCurrentProcessAndReleasesItsGate) {
  run({{S::Press}, {S::Advance, 400}}, kLong);
  const auto token = *runtime.current_gate_token();
  const auto before = voice_surface::current_voice_surface();
  EXPECT_EQ(runtime.begin_and_bind_voice_surface("dictate", token + 1), std::nullopt);
  EXPECT_EQ(voice_surface::current_voice_surface(), before);
  const auto bound = runtime.begin_and_bind_voice_surface("dictate", token);
  ASSERT_TRUE(bound);
  EXPECT_EQ(runtime.process()->surface, bound);
  EXPECT_EQ(voice_surface::current_voice_surface(), bound);

  EXPECT_EQ(runtime.release_gate_for_surface(VoiceSurfaceRevision{bound->value + 100}), false);
  EXPECT_EQ(runtime.current_gate_token(), token);
  EXPECT_EQ(runtime.release_gate_for_surface(*bound), true);
  EXPECT_EQ(runtime.current_gate_token(), std::nullopt);
  EXPECT_EQ(runtime.tracked_press(), std::nullopt);  // gesture state cleared with the gate
}

// The gate of a finished process clears the press that process was started by, but a
// press that arrives while the gate is ending is the next process's and stays tracked.
TEST(ShortcutGate, PressArrivingWhileTheGateEndsIsKept) {
  base::rt::ManualClock clock;
  auto keys = std::make_shared<platform::fake::FakeKeyState>();
  std::weak_ptr<ShortcutRuntime> weak;
  bool press_during_release = false;
  const auto hold = action(VoiceShortcutActivationMode::LongPress);
  auto runtime = std::make_shared<ShortcutRuntime>(clock, keys, nullptr, [&]() -> base::Status {
    if (press_during_release) weak.lock()->press(hold);
    return {};
  });
  weak = runtime;
  for (auto k : kVoiceKeys) keys->set_down(k, true);

  runtime->press(hold);
  const auto first = runtime->handle_gesture({GestureKind::Hold, hold.id, hold.activation_mode});
  ASSERT_EQ(first.kind, Start);
  EXPECT_TRUE(runtime->finish_gate_if_token(*first.token));
  EXPECT_EQ(runtime->tracked_press(), std::nullopt) << "the finished process's own press is cleared";

  auto second = runtime->handle_gesture({GestureKind::Tap, hold.id, VoiceShortcutActivationMode::ShortPress});
  ASSERT_EQ(second.kind, Start);
  press_during_release = true;
  EXPECT_TRUE(runtime->finish_gate_if_token(*second.token));
  ASSERT_TRUE(runtime->tracked_press()) << "the press that came in while the gate ended";
  clock.advance(kHoldThreshold);
  runtime->tick();
  EXPECT_EQ(runtime->current_gate_token(), 3u) << "its hold starts the next process";

  runtime->release(hold.id);
  press_during_release = true;
  runtime->clear_gate();
  EXPECT_TRUE(runtime->tracked_press()) << "clearing the gate keeps a press that came in meanwhile";
}

TEST(ShortcutGate, LayerFailuresAreLoggedOrReturned) {
  base::rt::ManualClock clock;
  auto keys = std::make_shared<platform::fake::FakeKeyState>();
  auto runtime = std::make_shared<ShortcutRuntime>(clock, keys, nullptr, []() -> base::Status {
    return std::unexpected(std::string("Enter still registered"));
  });
  install_shortcut_runtime(runtime);
  base::log::testing::CaptureSink sink;
  auto start = runtime->handle_gesture({GestureKind::Tap, "toggle", VoiceShortcutActivationMode::ShortPress});
  ASSERT_EQ(start.kind, Start);
  EXPECT_EQ(current_shortcut_gate_token(), start.token);
  const auto surface = begin_and_bind_shortcut_voice_surface("toggle", *start.token);
  ASSERT_TRUE(surface);
  EXPECT_EQ(release_shortcut_gate_for_surface(*surface),
            base::Result<bool>(std::unexpected(std::string("Enter still registered"))));
  EXPECT_TRUE(finish_shortcut_gate_if_token(*start.token));
  EXPECT_TRUE(sink.contains(
      "[Shortcut] Failed to release temporary Voice shortcuts before gate completion: Enter still registered"));
  EXPECT_EQ(current_shortcut_gate_token(), std::nullopt);
  ASSERT_EQ(runtime->handle_gesture({GestureKind::Tap, "toggle", VoiceShortcutActivationMode::ShortPress}).token, 2u);
  clear_shortcut_gate();
  EXPECT_TRUE(sink.contains(
      "[Shortcut] Failed to release temporary Voice shortcuts while clearing gate: Enter still registered"));
  EXPECT_FALSE(shortcut_action_is_active("toggle"));
  install_shortcut_runtime(nullptr);
}

}  // namespace
}  // namespace app_lib::shortcut
