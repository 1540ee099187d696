// The start of shortcut actions over the real shortcut runtime (fake key state, manual
// clock), the real delivery runtime and floater terminals, with recording fakes for the
// voice session manager, the Smart Assistant, keyflows, agent session activation and the
// desktop: dispatch by kind, the walk through preparation steps, gate losses at each
// await, and the workflow error on the floater.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/start_flow.h"

#include "app_lib/run.h"
#include "app_lib/shortcut_core/system_input.h"
#include "start_fixture.h"

namespace app_lib::shortcut::start_flow {
namespace {

using namespace std::chrono_literals;
using delivery::DeliveryOperationReceipt;
using start_test::kTerminal;
using start_test::StartTest;
using Mode = VoiceShortcutActivationMode;
using Steps = std::vector<ShortcutWorkflowStep>;

constexpr const char* kAction = "key-1";

class StartFlow : public StartTest {
 protected:
  // The manager's start as "<mode> <template> <language>" ("voice - -").
  [[nodiscard]] std::vector<std::string> voice_starts() const {
    std::vector<std::string> out;
    for (const auto& s : manager->starts) {
      out.push_back(s.mode + " " + (s.polish ? s.polish->template_id : "-") + " " +
                    (s.polish ? s.polish->target_language.value_or("-") : "-"));
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> error_messages() const {
    std::vector<std::string> out;
    for (const auto& e : events("voice-input-error")) {
      EXPECT_EQ(e["sourceWindow"], "floater");
      out.push_back(e["message"].get<std::string>());
    }
    return out;
  }
};

TEST_F(StartFlow, DispatchReachesTheFlowOfEachTargetKind) {
  struct Case {
    const char* name;
    ShortcutActionTarget target;
    std::vector<std::string> journal;
    std::vector<std::string> voice;  // the manager's starts
    std::string log;
    bool gate_released;
  };
  const std::vector<Case> cases{
      {"dictation", VoiceInputTarget{}, {}, {"voice - -"},
       "[Drevan] Shortcut action dispatching to voice target: action_id=key-1 target_id=floater window=floater "
       "source_window=floater activation_mode=long_press",
       false},
      {"polish template", VoiceInputTarget{"my_template", "en", FocusedInputTarget{}}, {}, {"polish my_template en"},
       "[Drevan] Shortcut action dispatching to polish template: action_id=key-1 template_id=my_template "
       "activation_mode=long_press",
       false},
      {"system dictation", SystemVoiceActionTarget{SystemVoiceActionScenario::Dictation, std::nullopt, std::nullopt},
       {}, {"polish voice_input_cleanup -"},
       "[Drevan] Shortcut action dispatching to system voice action: action_id=key-1 scenario=Dictation "
       "template_id=voice_input_cleanup activation_mode=long_press",
       false},
      {"system translate", SystemVoiceActionTarget{SystemVoiceActionScenario::Translate, "ja", std::nullopt}, {},
       {"polish translate ja"},
       "[Drevan] Shortcut action dispatching to system voice action: action_id=key-1 scenario=Translate "
       "template_id=translate activation_mode=long_press",
       false},
      {"system vibe coding", SystemVoiceActionTarget{SystemVoiceActionScenario::VibeCoding, std::nullopt, std::nullopt},
       {}, {"polish vibe_coding -"},
       "[Drevan] Shortcut action dispatching to system voice action: action_id=key-1 scenario=VibeCoding "
       "template_id=vibe_coding activation_mode=long_press",
       false},
      {"text assistant",
       SystemVoiceActionTarget{SystemVoiceActionScenario::TextAssistant, std::nullopt, std::nullopt},
       {"ask-start key-1 long_press ConfiguredGesture"}, {},
       "[Drevan] Shortcut action dispatching to Smart Assistant: action_id=key-1 activation_mode=long_press", false},
      {"ask anything", AskAnythingTarget{}, {"ask-start key-1 long_press ConfiguredGesture"}, {},
       "[Drevan] Shortcut action dispatching to Smart Assistant: action_id=key-1 activation_mode=long_press", false},
      {"screenshot", ScreenshotTarget{}, {"screenshot key-1"}, {},
       "[MurmexCapture] Shortcut action dispatching to screenshot: action_id=key-1", false},
      {"keyflow", KeyflowTarget{"flow-9"}, {"keyflow flow-9 plain"}, {},
       "[Drevan] Shortcut keyflow target completed: action_id=key-1 keyflow_id=flow-9", true},
      {"ordinary key", SendKeyTarget{"Cmd+V"}, {"hotkey Cmd+V wait=1 timeout=3000 debounce=40"}, {},
       "[Shortcut] Dispatching ordinary key: action_id=key-1 shortcut=Cmd+V", true},
      {"activation of the focused input", ActivateTarget{FocusedInputTarget{}}, {}, {},
       "[Drevan] Standalone activation completed: action_id=key-1", true},
      {"activation of an exact session", ActivateTarget{AgentConversationTarget{"Claude", "s-7"}},
       {"activate claude-code s-7"}, {}, "[Drevan] Standalone activation completed: action_id=key-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_shortcut_gate();
    delivery::testing::reset_delivery_runtime();
    manager->starts.clear();
    manager->active.reset();
    const auto before = journal->lines().size();
    logs.clear();

    const auto receipt = run(action(kAction, Steps{from_target(c.target)}));
    auto lines = journal->lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lines, c.journal);
    EXPECT_EQ(voice_starts(), c.voice);
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    EXPECT_EQ(current_shortcut_gate_token() != receipt.gate_token, c.gate_released);
    EXPECT_TRUE(error_messages().empty());
    if (!c.voice.empty()) {
      EXPECT_EQ(manager->starts[0].receipt.gate_token, receipt.gate_token);
    }
  }
  // The text assistant scenario never runs as a system voice action.
  EXPECT_FALSE(logs.contains("scenario=TextAssistant"));
}

TEST_F(StartFlow, APlainDictationRecordsItsTargetAndTheDeliveryStepIsReachedTargetPreparing) {
  run(action(kAction, Steps{VoiceInputTarget{}}, Mode::ShortPress));
  auto& registry = app.state<targets::VoiceShortcutTargets>();
  ASSERT_TRUE(registry.active());
  EXPECT_EQ(registry.active()->id, "floater");
  EXPECT_EQ(registry.active_mode(), Mode::ShortPress);

  // A keyflow delivery step runs with the process target-preparing.
  clear_shortcut_gate();
  run(action(kAction, Steps{KeyflowTarget{"k"}}));
  EXPECT_EQ(keyflows->phases, std::vector<VoiceProcessPhase>{VoiceProcessPhase::TargetPreparing});
}

TEST_F(StartFlow, PreparationStepsRunInOrderAndNothingAfterTheDeliveryStep) {
  const Steps steps{
      WakeAppStep{kTerminal, 30000, std::nullopt},
      SendSystemHotkeyStep{"Cmd+T", SystemHotkeyBehavior::SinglePress, true, 5, std::nullopt, 1000},
      WaitStep{120},
      RunKeyflowStep{"pre"},
      SendKeyTarget{"Cmd+V"},
      KeyflowTarget{"after"},
      WaitStep{30000},
      VoiceInputTarget{},
  };
  const auto a = action(kAction, steps);
  const auto receipt = press(a);
  // The clock only moves once the desktop step is over, so its time limit cannot run out
  // while its job is on the pool.
  drive_when(spawn_start(a, receipt), [&] { return journal->lines().size() >= 3; });
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{
                                  "wake Terminal", "verify Terminal",
                                  // a held action never waits for its own trigger keys here
                                  "hotkey Cmd+T wait=0 timeout=1000 debounce=5",
                                  "keyflow pre preflight long_press=1",
                                  "hotkey Cmd+V wait=1 timeout=3000 debounce=40",
                              }));
  EXPECT_GE(clock->now() - start, 120ms);
  EXPECT_LT(clock->now() - start, 30s);
  EXPECT_TRUE(manager->starts.empty());
  EXPECT_NE(current_shortcut_gate_token(), receipt.gate_token);
}

TEST_F(StartFlow, AnOrdinaryKeyIsPressedOnlyOnceTheTriggerKeysAreUp) {
  // The product's hotkey service, watching the tracked press on the runtime clock, over
  // the fixture's input synthesis (trusted for Accessibility).
  app.state<PreparationServices>().hotkeys = system_input::make_system_hotkey_service({synthesis, keys});
  const auto a = action(kAction, Steps{SendKeyTarget{"Cmd+V"}});
  const auto receipt = press(a);
  auto task = spawn_start(a, receipt);
  while (clock->now() - start < 1000ms) {
    if (clock->pending() > 0) {
      clock->advance(1ms);
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(synthesis->events().empty());
  lift();
  wait(std::move(task));
  const auto posted = synthesis->events();
  ASSERT_FALSE(posted.empty());
  EXPECT_GE(posted.front().at - start, 1040ms);  // released, then the 40 ms debounce
  EXPECT_NE(current_shortcut_gate_token(), receipt.gate_token);
  EXPECT_TRUE(fake_windows->emitted().empty());
}

TEST_F(StartFlow, FrontmostDeliveryIsAllowedOnlyAfterADesktopPreparationStep) {
  struct Case {
    const char* name;
    Steps steps;
    std::optional<ShortcutActionTarget> legacy;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"delivery only", {VoiceInputTarget{}}, std::nullopt, false},
      {"wait only", {WaitStep{10}, VoiceInputTarget{}}, std::nullopt, false},
      {"wake app", {WaitStep{10}, WakeAppStep{kTerminal, 100, std::nullopt}, VoiceInputTarget{}}, std::nullopt, true},
      {"verify", {VerifyFrontmostStep{kTerminal, {"zsh"}, 100}, VoiceInputTarget{}}, std::nullopt, true},
      {"hotkey", {SendSystemHotkeyStep{"Cmd+1", {}, false, 0, std::nullopt, 100}, VoiceInputTarget{}}, std::nullopt,
       true},
      {"keyflow", {RunKeyflowStep{"k"}, VoiceInputTarget{}}, std::nullopt, true},
      {"after the delivery step", {VoiceInputTarget{}, WakeAppStep{kTerminal, 100, std::nullopt}}, std::nullopt, false},
      {"before a folded legacy target", {WakeAppStep{kTerminal, 100, std::nullopt}}, VoiceInputTarget{}, true},
      {"no delivery step at all", {WaitStep{1}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = action(kAction, c.steps);
    a.target = c.legacy;
    EXPECT_EQ(action_allows_frontmost_focused_delivery(a), c.allowed);
  }
}

TEST_F(StartFlow, FailuresAreShownAsAWorkflowErrorOnTheFloater) {
  struct Case {
    const char* name;
    Steps steps;
    std::function<void()> script;
    std::string message;
    std::string log;
  };
  const std::vector<Case> cases{
      {"no delivery step", {WaitStep{0}, WaitStep{5}}, {}, "Shortcut workflow did not contain a delivery step",
       "[Drevan] Shortcut workflow failed: action_id=key-1 error=Shortcut workflow did not contain a delivery step"},
      {"a failing step", {WaitStep{30001}, VoiceInputTarget{}}, {}, "wait step must be 30000ms or less",
       "[Drevan] Shortcut workflow failed: action_id=key-1 error=wait step must be 30000ms or less"},
      {"a failing keyflow preflight", {RunKeyflowStep{"pre"}, VoiceInputTarget{}},
       [this] { keyflows->results["pre"] = base::fail("Keyflow not found: pre"); }, "Keyflow not found: pre",
       "[Drevan] Shortcut workflow failed: action_id=key-1 error=Keyflow not found: pre"},
      {"activation without a session", {ActivateTarget{AgentConversationTarget{"codex", std::nullopt}}}, {},
       "Standalone activation requires an exact Agent session: provider=codex",
       "[Drevan] Standalone activation failed: action_id=key-1 error=Standalone activation requires an exact Agent "
       "session: provider=codex"},
      {"activation unavailable", {ActivateTarget{AgentConversationTarget{"codex", "s1"}}},
       [this] { activation->result = SessionActivationResult{"", SessionActivationStatus::Unavailable}; },
       "Agent session is unavailable: provider=codex session_id=s1",
       "[Drevan] Standalone activation failed: action_id=key-1 error=Agent session is unavailable"},
      {"activation needs setup", {ActivateTarget{AgentConversationTarget{"codex", "s1"}}},
       [this] { activation->result = SessionActivationResult{"", SessionActivationStatus::SetupRequired}; },
       "Agent session activation requires setup: provider=codex session_id=s1",
       "[Drevan] Standalone activation failed: action_id=key-1 error=Agent session activation requires setup"},
      {"activation error", {ActivateTarget{AgentConversationTarget{"codex", "s1"}}},
       [this] { activation->result = std::unexpected(std::string("tmux is not running")); }, "tmux is not running",
       "[Drevan] Standalone activation failed: action_id=key-1 error=tmux is not running"},
      {"keyflow target", {KeyflowTarget{"k2"}}, [this] { keyflows->results["k2"] = base::fail("step 2 failed"); },
       "step 2 failed",
       "[Drevan] Shortcut Keyflow target failed: action_id=key-1 keyflow_id=k2 error=step 2 failed"},
      {"ordinary key", {SendKeyTarget{"Cmd+V"}},
       [this] { hotkeys->result = base::fail("Timed out waiting for shortcut trigger release"); },
       "Timed out waiting for shortcut trigger release",
       "[Shortcut] Ordinary key delivery failed: action_id=key-1 error=Timed out waiting for shortcut trigger release"},
      {"activation target", {VoiceInputTarget{std::nullopt, std::nullopt, AgentConversationTarget{"gemini", {}}}}, {},
       "Unsupported Agent Desktop conversation provider: gemini",
       "[Drevan] Shortcut activation target failed: action_id=key-1 error=Unsupported Agent Desktop conversation "
       "provider: gemini"},
      {"polish activation target",
       {VoiceInputTarget{"t", std::nullopt, AgentConversationTarget{"codex", "s1"}}},
       [this] { sessions->outcome = SessionSetupRequired{"ghostty", "Ghostty"}; },
       "Exact Agent session requires the Ghostty integration",
       "[Drevan] Shortcut polish activation target failed: action_id=key-1 error=Exact Agent session requires the "
       "Ghostty integration"},
      {"system voice activation target",
       {SystemVoiceActionTarget{SystemVoiceActionScenario::Translate, std::nullopt,
                                AgentConversationTarget{"codex", "s1"}}},
       [this] { sessions->outcome = SessionUnavailable{}; }, "Exact Agent session is unavailable",
       "[Drevan] Shortcut system voice activation target failed: action_id=key-1 error=Exact Agent session is "
       "unavailable"},
      {"smart assistant refused", {AskAnythingTarget{}}, [this] { ask->start_result = base::fail("not ready"); },
       "not ready", "not ready"},
      {"screenshot refused", {ScreenshotTarget{}}, [this] { ask->screenshot_result = base::fail("no display"); },
       "no display", "[MurmexCapture] Shortcut screenshot failed: action_id=key-1 error=no display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)floater_terminal::dismiss_with_reason(app, std::nullopt, delivery::CompanionSurfaceDismissReason::Lifecycle);
    clear_shortcut_gate();
    (void)fake_windows->take_emitted();
    logs.clear();
    if (c.script) c.script();

    const auto receipt = run(action(kAction, c.steps));
    EXPECT_EQ(error_messages(), std::vector<std::string>{c.message});
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    // The terminal holds the gate until it is dismissed.
    const auto terminal = floater_terminal::pending_floater_terminal(app);
    ASSERT_TRUE(terminal);
    EXPECT_EQ(terminal->kind, floater_terminal::FloaterTerminalKind::Error);
    EXPECT_EQ(terminal->receipt.gate_token, receipt.gate_token);
    EXPECT_EQ(current_shortcut_gate_token(), receipt.gate_token);
    EXPECT_TRUE(manager->starts.empty());
  }
}

TEST_F(StartFlow, AWorkflowErrorThatCannotBeShownReleasesTheGateAndLease) {
  fake_windows->fail_emits("window gone");
  const auto receipt = run(action(kAction, Steps{WaitStep{1}}));
  EXPECT_TRUE(logs.contains("[Drevan] Shortcut workflow error was not committed"));
  EXPECT_FALSE(floater_terminal::pending_floater_terminal(app));
  EXPECT_FALSE(current_shortcut_gate_token());

  EXPECT_NE(current_shortcut_gate_token(), receipt.gate_token);

  // Shown directly for a lease the receipt owns: both are given back.
  const auto token = hold(kAction);
  const auto surface = begin_and_bind_shortcut_voice_surface(kAction, token);
  ASSERT_TRUE(surface);
  auto owner = delivery::set_active_delivery_target_lease(delivery::DeliveryTargetLease{},
                                                          DeliveryOperationReceipt{token, {}, surface});
  ASSERT_TRUE(owner);
  ASSERT_TRUE(lease_held());
  show_workflow_error(app, kAction, "boom", *owner);
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(lease_held());
}

TEST_F(StartFlow, AStaleStartEndsWithoutTouchingAnything) {
  // The press lost its gate before the task first ran.
  const auto stale = press(action(kAction, {}));
  const auto newer = steal_gate();
  drive(start_shortcut_action_async(app, action(kAction, Steps{WaitStep{0}, VoiceInputTarget{}}),
                                    ShortcutStartTrigger::ConfiguredGesture, stale));
  EXPECT_EQ(current_shortcut_gate_token(), newer);
  EXPECT_TRUE(own_logs().empty());
  EXPECT_TRUE(manager->calls.empty());
  EXPECT_TRUE(fake_windows->emitted().empty());
}

// A second press or a cancel while a preparation step runs: the step is dropped at once
// (a 30 s wait does not run out) and the task ends at its next gate check, silently.
TEST_F(StartFlow, LosingTheGateInsideAPreparationStepDropsItAndEndsSilently) {
  struct Case {
    const char* name;
    Steps steps;
    bool newer_press;  // else the cancel's receipt release
  };
  const std::vector<Case> cases{
      {"wait, second press", {WaitStep{30000}, VoiceInputTarget{}}, true},
      {"wait, cancelled", {WaitStep{30000}, VoiceInputTarget{}}, false},
      {"last step of a workflow without delivery step", {WaitStep{0}, WaitStep{30000}}, true},
      {"blocking wake, cancelled", {WakeAppStep{kTerminal, 30000, std::nullopt}, VoiceInputTarget{}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_shortcut_gate();
    logs.clear();
    (void)fake_windows->take_emitted();
    desktop->hold();
    const auto entered = desktop->entered();

    const auto a = action(kAction, c.steps, Mode::ShortPress);
    const auto receipt = press(a);
    const auto began = clock->now();
    auto task = spawn_start(a, receipt);
    // The step is under way: its timer (or blocking job) and the gate watch are waiting.
    ASSERT_TRUE(spin_until([&] { return clock->pending() >= 2 || desktop->entered() > entered; }));
    std::optional<ShortcutGateToken> newer;
    if (c.newer_press) {
      newer = steal_gate();
    } else {
      (void)delivery::finish_delivery_operation(receipt);
    }
    settle(std::move(task), 50ms);
    desktop->release();
    lift();

    EXPECT_LT(clock->now() - began, 1s);
    EXPECT_EQ(current_shortcut_gate_token(), newer);
    EXPECT_TRUE(own_logs().empty()) << own_logs().front();
    EXPECT_TRUE(manager->calls.empty());
    EXPECT_TRUE(fake_windows->emitted().empty());
  }
  // The blocking job was left to end on the pool.
  EXPECT_EQ(ledger->abandoned(), 1u);
}

TEST_F(StartFlow, TheGateIsCheckedAfterEveryLongerAwait) {
  struct Case {
    const char* name;
    Steps steps;
    std::function<void()> disturb;
  };
  std::optional<ShortcutGateToken> newer;
  auto steal = [&] { newer = steal_gate(); };
  const std::vector<Case> cases{
      {"keyflow preflight", {RunKeyflowStep{"pre"}, VoiceInputTarget{}}, [&] { keyflows->during = steal; }},
      {"keyflow preflight failing", {RunKeyflowStep{"bad"}, VoiceInputTarget{}},
       [&] {
         keyflows->during = steal;
         keyflows->results["bad"] = base::fail("bad keyflow");
       }},
      {"keyflow target", {KeyflowTarget{"k"}}, [&] { keyflows->during = steal; }},
      {"activation target resolution", {VoiceInputTarget{std::nullopt, std::nullopt, AgentConversationTarget{"codex", "s"}}},
       [&] { sessions->during = steal; }},
      {"polish resolution", {VoiceInputTarget{"t", std::nullopt, AgentConversationTarget{"codex", "s"}}},
       [&] { sessions->during = steal; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_shortcut_gate();
    logs.clear();
    (void)fake_windows->take_emitted();
    keyflows->during = {};
    sessions->during = {};
    newer.reset();
    c.disturb();

    run(action(kAction, c.steps));
    ASSERT_TRUE(newer);
    EXPECT_EQ(current_shortcut_gate_token(), newer);
    // At most the dispatch line logged before the await that lost the gate.
    for (const auto& line : own_logs()) EXPECT_TRUE(line.find("dispatching to") != std::string::npos) << line;
    EXPECT_TRUE(manager->calls.empty());
    EXPECT_TRUE(fake_windows->emitted().empty());
  }
}

TEST_F(StartFlow, AResolutionCancelledByTheUserReleasesTheGate) {
  struct Case {
    const char* name;
    ShortcutActionTarget target;
    std::string log;
  };
  const AgentConversationTarget session{"codex", "s-1"};
  const std::vector<Case> cases{
      {"dictation", VoiceInputTarget{std::nullopt, std::nullopt, session},
       "[Drevan] Shortcut activation target cancelled by user: action_id=key-1"},
      {"polish", VoiceInputTarget{"t", std::nullopt, session},
       "[Drevan] Shortcut polish activation target cancelled by user: action_id=key-1"},
      {"system voice", SystemVoiceActionTarget{SystemVoiceActionScenario::Dictation, std::nullopt, session},
       "[Drevan] Shortcut system voice activation target cancelled by user: action_id=key-1"},
  };
  // The long-press trigger is released while the session's terminal comes forward.
  sessions->during = [this] { lift(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_shortcut_gate();
    logs.clear();
    const auto receipt = run(action(kAction, Steps{from_target(c.target)}));
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_NE(current_shortcut_gate_token(), receipt.gate_token);
    EXPECT_FALSE(current_shortcut_gate_token());
    EXPECT_TRUE(manager->calls.empty());
  }
  // A double-tap start of the same action keeps the session and records.
  clear_shortcut_gate();
  const auto a = action(kAction, Steps{VoiceInputTarget{std::nullopt, std::nullopt, session}});
  const auto receipt = press(a);
  drive(start_shortcut_action_async(app, a, ShortcutStartTrigger::DoubleTap, receipt));
  EXPECT_EQ(manager->starts.size(), 1u);
}

}  // namespace
}  // namespace app_lib::shortcut::start_flow

namespace app_lib::shortcut::start_flow {
namespace {

// The module in the product: the stored keyflows run (an unknown id is not found), the
// session location's activation refuses a provider that is never routed.
TEST_F(StartFlow, TheProductNeighboursRunStoredKeyflowsAndRefuseActivation) {
  AppOptions options;
  register_shortcut_start_module(options);
  ASSERT_EQ(options.modules.size(), 1u);
  AppHandle product{AppParts{.paths = home.paths(), .paths_error = {}, .windows = windows, .runtime = &rt,
                             .main_thread = main_loop.loop()}};
  options.modules[0](product);
  const auto& installed = product.state<StartFlowNeighbours>();
  ASSERT_TRUE(installed.keyflows && installed.sessions);

  const auto ran = drive(installed.keyflows->run_keyflow_by_id_with_context(
      product, "k", KeyflowExecutionContext::voice_preflight(true)));
  EXPECT_EQ(ran, base::fail("Keyflow not found: k"));
  const auto activated = drive(installed.sessions->activate(product, "opencode", "s1"));
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->status, SessionActivationStatus::Unavailable);
}

}  // namespace
}  // namespace app_lib::shortcut::start_flow
