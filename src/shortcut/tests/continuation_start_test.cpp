// The completion continuation attempt over the real shortcut runtime, the real
// continuation store on the manual clock and a journal agent session location: which
// presses claim, every preparation outcome with its events and releases, and presses
// that lose interest while the session comes forward.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/continuation_start.h"

#include "start_fixture.h"

namespace app_lib::shortcut::continuation_start {
namespace {

using namespace std::chrono_literals;
using delivery::DeliveryOperationReceipt;
using start_test::kTerminal;
using start_test::StartTest;
using Mode = VoiceShortcutActivationMode;
using Scenario = SystemVoiceActionScenario;
using Steps = std::vector<ShortcutWorkflowStep>;

constexpr const char* kAction = "vibe";

class ContinuationStart : public StartTest {
 protected:
  void arm() {
    const auto armed = store->arm(true, ArmCompletionContinuationRequest{"done-1", "feed-1", "codex", "sess-1", "12"});
    ASSERT_TRUE(armed && armed->armed);
  }
  [[nodiscard]] static ShortcutAction system_voice(Scenario scenario, Mode mode = Mode::LongPress,
                                                   std::optional<std::string> language = std::nullopt) {
    return action(kAction, Steps{SystemVoiceActionTarget{scenario, std::move(language), std::nullopt}}, mode);
  }
  ContinuationAttempt attempt(const ShortcutAction& a, const DeliveryOperationReceipt& receipt,
                              ShortcutStartTrigger trigger = ShortcutStartTrigger::ConfiguredGesture) {
    return drive(try_start(app, a, trigger, receipt));
  }
  [[nodiscard]] bool armed_unclaimed() const {
    const auto intent = store->peek();
    return intent && !intent->claimed;
  }
};

TEST_F(ContinuationStart, OnlyALongPressVibeCodingPressClaimsALiveContinuation) {
  struct Case {
    const char* name;
    ShortcutAction action;
    std::function<void()> before;
    ContinuationAttempt expected;
  };
  const std::vector<Case> cases{
      {"short press vibe coding", system_voice(Scenario::VibeCoding, Mode::ShortPress), {},
       ContinuationAttempt::NotApplicable},
      {"dictation", system_voice(Scenario::Dictation), {}, ContinuationAttempt::NotApplicable},
      {"translate", system_voice(Scenario::Translate), {}, ContinuationAttempt::NotApplicable},
      {"text assistant", system_voice(Scenario::TextAssistant), {}, ContinuationAttempt::NotApplicable},
      {"plain dictation", action(kAction, Steps{VoiceInputTarget{}}), {}, ContinuationAttempt::NotApplicable},
      {"expired", system_voice(Scenario::VibeCoding), [this] { clock->advance(kCompletionContinuationLifetime); },
       ContinuationAttempt::NotApplicable},
      {"cleared by the companion window", system_voice(Scenario::VibeCoding),
       [this] { ASSERT_TRUE(store->clear("done-1", "12")); }, ContinuationAttempt::NotApplicable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_shortcut_gate();
    arm();
    if (c.before) c.before();
    const auto receipt = press(c.action);
    EXPECT_EQ(attempt(c.action, receipt), c.expected);
    // Nothing was claimed or announced, and the press still owns its gate.
    EXPECT_FALSE(store->peek() && store->peek()->claimed);
    EXPECT_TRUE(sessions->targets.empty());
    EXPECT_TRUE(continuation_events().empty());
    EXPECT_EQ(current_shortcut_gate_token(), receipt.gate_token);
  }
}

TEST_F(ContinuationStart, AStalePressLeavesTheContinuationArmed) {
  arm();
  const auto a = system_voice(Scenario::VibeCoding);
  const auto receipt = press(a);
  const auto newer = steal_gate();
  EXPECT_EQ(attempt(a, receipt), ContinuationAttempt::Stale);
  EXPECT_TRUE(armed_unclaimed());
  EXPECT_EQ(current_shortcut_gate_token(), newer);
  EXPECT_TRUE(continuation_events().empty());
}

TEST_F(ContinuationStart, APreparedSessionRunsTheTurnAsAVibeCodingPolishIntoIt) {
  arm();
  sessions->outcome = SessionPrepared{delivery::SessionDeliveryLease{"route-7"}, std::nullopt};
  const auto a = system_voice(Scenario::VibeCoding, Mode::LongPress, "en");
  const auto receipt = press(a);
  EXPECT_EQ(attempt(a, receipt), ContinuationAttempt::Consumed);

  ASSERT_EQ(sessions->targets.size(), 1u);
  EXPECT_EQ(sessions->targets[0], SessionVoiceTarget::from_completion(
                                      ClaimedCompletionContinuation{"done-1", "feed-1", "codex", "sess-1", "12"}));
  EXPECT_EQ(continuation_events(), (std::vector<std::string>{"preparing", "ready ready_for_voice"}));
  for (const auto& e : events(kCompletionContinuationStateEvent)) {
    EXPECT_EQ(e["completionKey"], "done-1");
    EXPECT_EQ(e["surfaceGeneration"], "12");
  }
  EXPECT_FALSE(store->peek());  // finished
  ASSERT_EQ(manager->starts.size(), 1u);
  const auto& request = manager->starts[0];
  EXPECT_EQ(request.mode, "polish");
  ASSERT_TRUE(request.polish);
  EXPECT_EQ(request.polish->template_id, "vibe_coding");
  EXPECT_EQ(request.polish->target_language, "en");
  EXPECT_EQ(request.receipt.gate_token, receipt.gate_token);
  // The prepared session is the turn's delivery target, never the frontmost application.
  auto& state = delivery::delivery_runtime();
  std::lock_guard lock(state.active_lease_mu);
  ASSERT_TRUE(state.active_lease.lease);
  EXPECT_EQ(state.active_lease.lease->session_lease, delivery::SessionDeliveryLease{"route-7"});
  EXPECT_FALSE(state.active_lease.lease->allow_frontmost);
}

TEST_F(ContinuationStart, EveryOtherEndAnnouncesItselfAndReleasesThePress) {
  struct Case {
    const char* name;
    SessionVoiceTargetPreparation outcome;
    std::function<void()> during;
    bool asks;
    std::vector<std::string> events;
    bool finished;  // else re-armed (or left unwanted)
    std::string log;
  };
  std::optional<ShortcutGateToken> newer;
  const std::vector<Case> cases{
      {"navigated only", SessionNavigatedOnly{"AppleScript"}, {}, true, {"preparing", "failed navigated_only"}, true,
       "[SessionVoice] exact session opened without delivery readiness method=AppleScript"},
      {"setup required", SessionSetupRequired{"iterm2", "iTerm2"}, {}, true,
       {"preparing", "failed setup_required applications"}, true,
       "[SessionVoice] setup required integration_id=iterm2 display_name=iTerm2"},
      {"unavailable", SessionUnavailable{}, {}, true, {"preparing", "failed unavailable"}, true, ""},
      {"trigger released while the terminal comes forward", SessionPrepared{}, [this] { lift(); }, true,
       {"preparing", "armed cancelled"}, false, ""},
      {"cleared while claimed, then released", SessionPrepared{},
       [this] {
         (void)store->clear("done-1", "12");
         lift();
       },
       true, {"preparing", "failed cancelled"}, false, ""},
      {"a second press while the session is prepared", SessionPrepared{}, [&] { newer = steal_gate(); }, true,
       {"preparing", "armed cancelled"}, false, ""},
      {"prepared after the press moved on", SessionPrepared{}, [&] { newer = steal_gate(); }, false,
       {"preparing", "armed cancelled"}, false,
       "[SessionVoice] ready continuation cancelled before voice delivery transition action_id=vibe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_shortcut_gate();
    (void)fake_windows->take_emitted();
    logs.clear();
    newer.reset();
    clock->advance(kCompletionContinuationLifetime);  // whatever the last case left expires
    arm();
    sessions->outcome = c.outcome;
    sessions->during = c.during;
    sessions->asks = c.asks;

    const auto a = system_voice(Scenario::VibeCoding);
    const auto receipt = press(a);
    EXPECT_EQ(attempt(a, receipt), ContinuationAttempt::Consumed);
    EXPECT_EQ(continuation_events(), c.events);
    if (c.finished) {
      EXPECT_FALSE(store->peek());
    } else if (c.events.back() == "armed cancelled") {
      EXPECT_TRUE(armed_unclaimed());
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    // The press's gate is given back; a newer press keeps its own.
    EXPECT_EQ(current_shortcut_gate_token(), newer);
    EXPECT_TRUE(manager->calls.empty());
  }
}

TEST_F(ContinuationStart, ARefusedTargetPreparingMarkReArmsWithoutReleasingAnything) {
  arm();
  // The receipt's token is current but belongs to another action's process.
  const auto token = hold("other");
  EXPECT_EQ(attempt(system_voice(Scenario::VibeCoding), DeliveryOperationReceipt{token, {}, {}}),
            ContinuationAttempt::Consumed);
  EXPECT_EQ(continuation_events(), std::vector<std::string>{"preparing"});
  EXPECT_TRUE(armed_unclaimed());
  EXPECT_TRUE(sessions->targets.empty());
  EXPECT_EQ(current_shortcut_gate_token(), token);
}

TEST_F(ContinuationStart, TheStartFlowTriesTheContinuationBeforeItsWorkflow) {
  // A claimed press never runs the action's own steps; without a continuation it does.
  const auto a = action(kAction, Steps{SendSystemHotkeyStep{"Cmd+1", {}, false, 0, std::nullopt, 100},
                                       SystemVoiceActionTarget{Scenario::VibeCoding, std::nullopt, std::nullopt}});
  sessions->outcome = SessionUnavailable{};
  arm();
  run(a);
  EXPECT_EQ(journal->lines(), std::vector<std::string>{"prepare codex sess-1"});
  EXPECT_TRUE(manager->starts.empty());

  clear_shortcut_gate();
  run(a);
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"prepare codex sess-1", "hotkey Cmd+1 wait=0 timeout=100 debounce=0"}));
  ASSERT_EQ(manager->starts.size(), 1u);
  EXPECT_EQ(manager->starts[0].polish->template_id, "vibe_coding");
}

}  // namespace
}  // namespace app_lib::shortcut::continuation_start
