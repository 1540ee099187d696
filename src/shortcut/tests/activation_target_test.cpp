// Activation target resolution against the real shortcut runtime and a scripted agent
// session location that asks the still-wanted test as the real one does between waits.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/activation_target.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <mutex>

#include "base/runtime/clock.h"
#include "app_lib/platform_window_host.h"
#include "base/runtime/runtime.h"
#include "platform/fake/windows.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::shortcut {
namespace {

std::shared_ptr<WindowHost> activation_windows() {
  return std::make_shared<PlatformWindowHost>(std::make_shared<platform::fake::FakeWindows>());
}

using Mode = VoiceShortcutActivationMode;
using Trigger = ShortcutStartTrigger;

// Runs `during` (what happens while the terminal is activated), then asks the
// still-wanted test; a press that no longer wants the session ends as cancelled.
class ScriptedSessionLocation final : public AgentSessionLocation {
 public:
  boost::asio::awaitable<SessionVoiceTargetPreparation> prepare_session_voice_target(
      const AppHandle&, SessionVoiceTarget target, std::function<bool()> still_wanted) override {
    {
      std::lock_guard lock(mu);
      targets.push_back(std::move(target));
    }
    if (during) during();
    if (!still_wanted()) co_return SessionPreparationCancelled{};
    co_return outcome;
  }
  std::mutex mu;
  std::vector<SessionVoiceTarget> targets;
  std::function<void()> during;
  SessionVoiceTargetPreparation outcome = SessionPrepared{delivery::SessionDeliveryLease{"route-1"}, std::nullopt};
};

// Cmd+Shift+Space: Command is Control on Linux (59), Shift 56, Space 49.
constexpr std::array<std::uint16_t, 3> kKeys{59, 56, 49};

class ActivationTargets : public ::testing::Test {
 public:
  ActivationTargets() {
    install_shortcut_runtime(shortcuts);
    (void)app.manage<AgentSessionLocationState>(std::make_shared<AgentSessionLocationState>(
        AgentSessionLocationState{sessions}));
  }
  ~ActivationTargets() override { install_shortcut_runtime(nullptr); }

  // Presses the action's keys and starts its process the way `trigger` does; the receipt.
  delivery::DeliveryOperationReceipt start(Mode mode, Trigger trigger) {
    const ShortcutAction action{"reply", "Cmd+Shift+Space", mode, {VoiceInputTarget{}}, std::nullopt};
    for (auto k : kKeys) keys->set_down(k, true);
    shortcuts->press(action);
    GestureKind kind = GestureKind::Hold;
    if (trigger == Trigger::DoubleTap) kind = GestureKind::DoubleTap;
    if (mode == Mode::ShortPress) kind = GestureKind::Tap;
    const auto decision = shortcuts->handle_gesture(ShortcutGesture{kind, "reply", mode});
    EXPECT_TRUE(decision.kind == DecisionKind::Start || decision.kind == DecisionKind::StartFromDoubleTap);
    return delivery::DeliveryOperationReceipt{decision.token, std::nullopt, std::nullopt};
  }

  ActivationTargetResolution resolve(std::optional<ShortcutActivationTarget> target, Mode mode = Mode::LongPress,
                                     Trigger trigger = Trigger::ConfiguredGesture) {
    shortcuts->clear_gate();  // the previous press, if any
    const auto receipt = start(mode, trigger);
    return rt.block_on(resolve_activation_target(app, std::move(target), "reply", receipt, mode, trigger));
  }

  base::rt::ManualClock gesture_clock;
  std::shared_ptr<platform::fake::FakeKeyState> keys = std::make_shared<platform::fake::FakeKeyState>();
  std::shared_ptr<ShortcutRuntime> shortcuts =
      std::make_shared<ShortcutRuntime>(gesture_clock, keys, nullptr, [] { return base::Status{}; });
  base::rt::Runtime rt{base::rt::RuntimeOptions{.worker_threads = 2}};
  AppHandle app{AppParts{.windows = activation_windows(), .runtime = &rt}};
  std::shared_ptr<ScriptedSessionLocation> sessions = std::make_shared<ScriptedSessionLocation>();
};

TEST_F(ActivationTargets, FocusedInputAndComposerTargetsResolveWithoutTouchingASession) {
  auto none = resolve(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ActivationTargetResolved>(none));
  EXPECT_FALSE(std::get<ActivationTargetResolved>(none).lease);

  auto focused = resolve(FocusedInputTarget{});
  ASSERT_TRUE(std::holds_alternative<ActivationTargetResolved>(focused));
  EXPECT_FALSE(std::get<ActivationTargetResolved>(focused).lease);

  for (const auto& [written, provider] : {std::pair{"codex", "codex"}, std::pair{" Claude ", "claude-code"}}) {
    SCOPED_TRACE(written);
    auto composer = resolve(AgentConversationTarget{written, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<ActivationTargetResolved>(composer));
    const auto& lease = std::get<ActivationTargetResolved>(composer).lease;
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->agent_conversation, delivery::AgentConversationDelivery{provider});
    EXPECT_FALSE(lease->session_lease);
  }

  auto unsupported = resolve(AgentConversationTarget{"gemini", std::nullopt});
  ASSERT_TRUE(std::holds_alternative<ActivationTargetFailure>(unsupported));
  EXPECT_EQ(std::get<ActivationTargetFailure>(unsupported).display(),
            "Unsupported Agent Desktop conversation provider: gemini");
  EXPECT_TRUE(sessions->targets.empty());
}

TEST_F(ActivationTargets, AnExactSessionMapsEachPreparationOutcome) {
  using Kind = ActivationTargetFailure::Kind;
  struct Case {
    const char* name;
    SessionVoiceTargetPreparation outcome;
    std::optional<ActivationTargetFailure> failure;
    const char* display;
  };
  const Case cases[] = {
      {"navigated", SessionNavigatedOnly{"Tmux"}, ActivationTargetFailure{Kind::NavigatedOnly, {}},
       "Exact Agent session opened without a verified delivery target"},
      {"setup", SessionSetupRequired{"claude-code", "Claude Code"}, ActivationTargetFailure{Kind::SetupRequired, "Claude Code"},
       "Exact Agent session requires the Claude Code integration"},
      {"unavailable", SessionUnavailable{}, ActivationTargetFailure{Kind::Unavailable, {}},
       "Exact Agent session is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions->outcome = c.outcome;
    auto resolved = resolve(AgentConversationTarget{"claude_code", "s-1"});
    ASSERT_TRUE(std::holds_alternative<ActivationTargetFailure>(resolved));
    EXPECT_EQ(std::get<ActivationTargetFailure>(resolved), *c.failure);
    EXPECT_EQ(std::get<ActivationTargetFailure>(resolved).display(), c.display);
  }

  // Prepared: the session lease with the profile of the application the session runs in.
  delivery::FocusedAppProfileContext notes{"com.apple.Notes", "Notes", 42, std::nullopt};
  sessions->outcome = SessionPrepared{delivery::SessionDeliveryLease{"route-7"}, notes};
  auto prepared = resolve(AgentConversationTarget{"codex", "s-2"});
  ASSERT_TRUE(std::holds_alternative<ActivationTargetResolved>(prepared));
  const auto& lease = std::get<ActivationTargetResolved>(prepared).lease;
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->session_lease, delivery::SessionDeliveryLease{"route-7"});
  ASSERT_TRUE(lease->delivery_profile);
  EXPECT_EQ(lease->delivery_profile->id, "apple_notes");
  EXPECT_FALSE(lease->agent_conversation);

  ASSERT_EQ(sessions->targets.size(), 4u);
  EXPECT_EQ(sessions->targets[0], SessionVoiceTarget::configured("claude-code", "s-1", "reply"));
  EXPECT_EQ(sessions->targets[3], SessionVoiceTarget::configured("codex", "s-2", "reply"));
}

TEST_F(ActivationTargets, ThePressDecidesWhetherTheSessionIsStillWanted) {
  struct Case {
    const char* name;
    Mode mode;
    Trigger trigger;
    std::function<void(ActivationTargets&)> during;
    bool cancelled;
  };
  const Case cases[] = {
      {"held long press", Mode::LongPress, Trigger::ConfiguredGesture, nullptr, false},
      {"released long press", Mode::LongPress, Trigger::ConfiguredGesture,
       [](ActivationTargets& t) { t.keys->release_all(); }, true},
      {"released double tap", Mode::LongPress, Trigger::DoubleTap, [](ActivationTargets& t) { t.keys->release_all(); },
       false},
      {"released short press", Mode::ShortPress, Trigger::ConfiguredGesture,
       [](ActivationTargets& t) { t.keys->release_all(); }, false},
      {"gate finished", Mode::ShortPress, Trigger::ConfiguredGesture,
       [](ActivationTargets& t) { t.shortcuts->clear_gate(); }, true},
      {"a newer press", Mode::ShortPress, Trigger::ConfiguredGesture,
       [](ActivationTargets& t) {
         t.shortcuts->clear_gate();
         (void)t.start(Mode::ShortPress, Trigger::ConfiguredGesture);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions->during = c.during ? std::function<void()>([this, &c] { c.during(*this); }) : nullptr;
    auto resolved = resolve(AgentConversationTarget{"codex", "s-1"}, c.mode, c.trigger);
    EXPECT_EQ(std::holds_alternative<ActivationTargetCancelled>(resolved), c.cancelled);
    EXPECT_EQ(std::holds_alternative<ActivationTargetResolved>(resolved), !c.cancelled);
    shortcuts->clear_gate();
    shortcuts->clear_gesture();
  }
}

}  // namespace
}  // namespace app_lib::shortcut
