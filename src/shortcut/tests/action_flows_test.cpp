// The decision hand-over over the real shortcut runtime (fake key state, manual clock)
// with the action flows installed in its slot: presses reach the start, stop and cancel
// flows, a cancel reaches a live agent-conversation delivery first, and a tap or layer key
// on a shown terminal dismisses it, on a staged result confirms or cancels it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/action_flows.h"

#include <algorithm>

#include <fmt/format.h>

#include "app_lib/delivery/agent_attempt.h"
#include "app_lib/delivery/staging.h"
#include "app_lib/run.h"
#include "app_lib/shortcut/ask_anything.h"
#include "app_lib/shortcut_core/pre_actions.h"
#include "stop_cancel_fixture.h"

namespace app_lib::shortcut::action_flows {
namespace {

using namespace std::chrono_literals;
using stop_cancel_test::action_of;

class ActionFlows : public stop_cancel_test::StopCancelFixture {
 protected:
  explicit ActionFlows(bool product_ask = false) : StopCancelFixture(true, product_ask, true) {
    app.manage<ExitHooks>(std::make_shared<ExitHooks>());
    app.manage<PreparationServices>(std::make_shared<PreparationServices>());
    AppOptions options;
    register_shortcut_action_flows_module(options);
    for (const auto& module : options.modules) module(app);
  }

  // The physical press of `action` held past the hold threshold (the watchdog looks).
  void hold(const ShortcutAction& action) {
    runtime->press(action);
    const auto press = runtime->tracked_press();
    ASSERT_TRUE(press);
    for (const auto& part : press->keys) key_state->set_down(part.front(), true);
    clock->advance(400ms);
    runtime->tick();
  }
  // The keys go up and the watchdog sees it.
  void lift() {
    key_state->release_all();
    runtime->tick();
  }
  void tap(const ShortcutAction& action) {
    runtime->press(action);
    runtime->release(action.id);
  }
  [[nodiscard]] VoiceSurfaceRevision recording_surface() {
    settle([&] { return script().active_starts() > 0; });
    return script().starts.empty() ? VoiceSurfaceRevision{} : *script().starts[0].existing_surface_generation;
  }
  // The first clipboard text written after the first `from` changes.
  [[nodiscard]] std::string pasted(std::size_t from = 0) const {
    const auto changes = clipboard->changes();
    return changes.size() <= from ? std::string() : changes[from].content.text().value_or("");
  }
};

ShortcutAction voice_shortcut_press() {
  return voice_shortcut_action("Cmd+Shift+Space", VoiceShortcutActivationMode::LongPress);
}

TEST_F(ActionFlows, AHoldOfTheVoiceShortcutStartsAndItsReleaseStopsIntoTheFocusedInput) {
  hold(voice_shortcut_press());
  const auto s = recording_surface();
  EXPECT_EQ(script().calls, (std::vector<std::string>{"admit floater", "engine", "start voice floater"}));
  EXPECT_EQ(runtime->process()->phase, VoiceProcessPhase::RuntimeStarted);

  lift();
  settle([&] { return !current_shortcut_gate_token() && !events("voice-input-done").empty() && !lease_held(); });
  EXPECT_EQ(script().calls.back(), "stop floater " + s.as_wire());
  // The release's stop decision; a stop the start itself makes for a key that went up
  // just as the session started may come first, and then the decision finds no session.
  EXPECT_TRUE(logs.contains("[Shortcut] Voice process decision=stop action_id=voice"));
  const auto done = events("voice-input-done");
  EXPECT_EQ(done[0]["committedToTarget"], true);
  EXPECT_EQ(pasted(), "hello world");
  EXPECT_FALSE(lease_held());
}

// Escape, as the desktop's shortcut service delivers it to the registry: the voice process
// took Enter and Escape when it started and gives them back when it ends.
TEST_F(ActionFlows, EscapeWhileRecordingCancelsTheTurn) {
  hold(voice_shortcut_press());
  const auto s = recording_surface();
  settle([&] { return shortcuts->is_registered("Escape") && shortcuts->is_registered("Enter"); });
  ASSERT_TRUE(shortcuts->trigger("Escape", platform::ShortcutState::pressed));
  settle([&] { return !current_shortcut_gate_token() && logs.contains("[Shortcut] Voice process decision=cancel") &&
                      !events("voice-input-done").empty(); });
  lift();  // the hold's release after the cancel does nothing more
  EXPECT_FALSE(shortcuts->is_registered("Escape"));
  EXPECT_FALSE(shortcuts->is_registered("Enter"));

  EXPECT_EQ(manager->cancel_calls(), std::vector<std::string>{"floater " + s.as_wire()});
  const auto done = events("voice-input-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text"], "");
  EXPECT_EQ(done[0]["committedToTarget"], false);
  EXPECT_TRUE(pasted().empty());
}

// Escape during a 30 s wait step: the gate goes at once and the start never records.
TEST_F(ActionFlows, EscapeDuringAWaitStepCancelsThePreparation) {
  ShortcutAction action;
  action.id = "prep";
  action.shortcut = "Cmd+Shift+K";
  action.activation_mode = VoiceShortcutActivationMode::ShortPress;
  action.steps = {WaitStep{30'000}, VoiceInputTarget{}};
  actions->replace({action});
  tap(action);
  settle([&] { return clock->pending() > 0; });  // the wait step waits
  settle([&] { return shortcuts->is_registered("Escape"); }, false);

  ASSERT_TRUE(shortcuts->trigger("Escape", platform::ShortcutState::pressed));
  // Time stands still: the gate goes without the wait running out.
  settle([&] { return !current_shortcut_gate_token(); }, false);
  EXPECT_TRUE(logs.contains("[Drevan] Shortcut workflow preparation cancelled: action_id=prep"));
  EXPECT_FALSE(shortcuts->is_registered("Escape"));
  clock->advance(30s);
  settle([&] { return clock->pending() == 0; });
  EXPECT_TRUE(script().calls.empty());
  EXPECT_TRUE(manager->cancel_calls().empty());
}

// Enter and Escape stay with the applications while actions other than a voice process
// run, and while a preparation step that posts keys runs (the Enter it posts would come
// back here): such a workflow takes them once its preparation is done.
TEST_F(ActionFlows, OnlyAVoiceProcessTakesEnterAndEscape) {
  auto keyflow = action_of("kf-key", KeyflowTarget{"kf"}, VoiceShortcutActivationMode::ShortPress);
  keyflow.steps.insert(keyflow.steps.begin(), WaitStep{30'000});
  actions->replace({keyflow});
  tap(keyflow);
  settle([&] { return clock->pending() > 0; }, false);
  EXPECT_TRUE(current_shortcut_gate_token());
  EXPECT_TRUE(shortcuts->registered().empty());
  clear_shortcut_gate();
  runtime->clear_gesture();

  ShortcutAction dictate = action_of("after-keys", VoiceInputTarget{}, VoiceShortcutActivationMode::ShortPress);
  dictate.steps = {WaitStep{30'000}, RunKeyflowStep{"kf"}, VoiceInputTarget{}};
  actions->replace({dictate});
  tap(dictate);
  settle([&] { return clock->pending() > 0; }, false);  // the wait step waits
  EXPECT_TRUE(shortcuts->registered().empty());
  clear_shortcut_gate();
}

// A second tap during a 30 s wait step finds nothing recording: the start carries the
// stop out the moment it records, so the dictation ends and its text is delivered rather
// than recording on until Escape. The same for a long press started by a double tap.
TEST_F(ActionFlows, AStopDuringThePreparationEndsTheStartWhenItRecords) {
  for (const auto mode : {VoiceShortcutActivationMode::ShortPress, VoiceShortcutActivationMode::LongPress}) {
    const bool short_press = mode == VoiceShortcutActivationMode::ShortPress;
    SCOPED_TRACE(short_press ? "short press" : "long press by double tap");
    ShortcutAction action;
    action.id = short_press ? "prep" : "prep-long";
    action.shortcut = "Cmd+Shift+K";
    action.activation_mode = mode;
    action.steps = {WaitStep{30'000}, VoiceInputTarget{}};
    actions->replace({action});
    const auto count = [&](std::string_view text) {
      std::size_t n = 0;
      for (const auto& line : logs.lines()) n += line.message.find(text) != std::string::npos ? 1 : 0;
      return n;
    };
    const auto starts = script().starts.size();
    const auto stops = count("[Drevan] Voice shortcut stop requested during preparation");
    const auto left = count("[Drevan] Shortcut action stop left to its start: action_id=" + action.id);
    tap(action);
    if (!short_press) tap(action);  // the double tap starts it
    settle([&] { return clock->pending() > 0; }, false);  // the wait step waits
    ASSERT_TRUE(current_shortcut_gate_token());

    tap(action);  // stop, while the start still prepares (time stands still)
    settle([&] { return count("[Drevan] Shortcut action stop left to its start: action_id=" + action.id) > left; },
           false);
    settle([&] { return !current_shortcut_gate_token(); });
    EXPECT_EQ(script().starts.size(), starts + 1) << "it recorded";
    EXPECT_EQ(count("[Drevan] Voice shortcut stop requested during preparation"), stops + 1);
    const auto calls = script().calls_so_far();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().starts_with("stop ")) << calls.back();
    runtime->clear_gesture();
  }

  // A polish template's start, the same.
  ShortcutAction polish;
  polish.id = "prep-polish";
  polish.shortcut = "Cmd+Shift+K";
  polish.activation_mode = VoiceShortcutActivationMode::ShortPress;
  VoiceInputTarget cleanup;
  cleanup.template_id = "voice_input_cleanup";
  polish.steps = {WaitStep{30'000}, cleanup};
  actions->replace({polish});
  const auto committed = [&] {
    return std::ranges::count_if(script().calls_so_far(),
                                 [](const std::string& c) { return c.starts_with("commit "); });
  };
  const auto commits = committed();
  tap(polish);
  settle([&] { return clock->pending() > 0; }, false);
  tap(polish);
  settle([&] { return logs.contains("[Drevan] Shortcut action stop left to its start: action_id=prep-polish"); }, false);
  settle([&] { return committed() > commits; });
  EXPECT_TRUE(logs.contains("[Drevan] Polish shortcut stop requested during preparation: action_id=prep-polish"));
  EXPECT_EQ(committed(), commits + 1) << "stopped once";
}

// The product's Smart Assistant flows over the scripted session (its context slots
// emptied around each test).
class AskAnythingActionFlows : public ActionFlows {
 protected:
  AskAnythingActionFlows() : ActionFlows(true) { ask_anything::testing::reset_ask_slots(); }
  ~AskAnythingActionFlows() override { ask_anything::testing::reset_ask_slots(); }
};

// The ask-anything start, as the dictation's: a stop during a 30 s wait step is carried out
// the moment it records, so the turn stops (a blank question here: no answer is asked for)
// rather than recording on until Escape.
TEST_F(AskAnythingActionFlows, AStopDuringThePreparationEndsTheStartWhenItRecords) {
  script().text = "";
  for (const auto mode : {VoiceShortcutActivationMode::ShortPress, VoiceShortcutActivationMode::LongPress}) {
    const bool short_press = mode == VoiceShortcutActivationMode::ShortPress;
    SCOPED_TRACE(short_press ? "short press" : "long press by double tap");
    ShortcutAction action;
    action.id = short_press ? "ask" : "ask-long";
    action.shortcut = "Cmd+Shift+K";
    action.activation_mode = mode;
    action.steps = {WaitStep{30'000}, AskAnythingTarget{}};
    actions->replace({action});
    const auto starts = script().starts.size();
    const auto done = events("ask-anything-done").size();
    tap(action);
    if (!short_press) tap(action);  // the double tap starts it
    settle([&] { return clock->pending() > 0; }, false);  // the wait step waits
    ASSERT_TRUE(current_shortcut_gate_token());

    tap(action);  // stop, while the start still prepares (time stands still)
    settle([&] { return logs.contains("[Drevan] Shortcut action stop left to its start: action_id=" + action.id); },
           false);
    settle([&] { return events("ask-anything-done").size() > done; });
    EXPECT_EQ(script().starts.size(), starts + 1) << "it recorded";
    EXPECT_TRUE(
        logs.contains("[Drevan] Smart Assistant shortcut stop requested during preparation: action_id=" + action.id));
    ASSERT_FALSE(script().calls.empty());
    EXPECT_TRUE(script().calls.back().starts_with("stop ")) << script().calls.back();
    EXPECT_EQ(events("ask-anything-done").back()["mode"], "invalid");

    runtime->layer_key(GestureKind::Escape);  // the blank question's message is dismissed
    settle([&] { return !current_shortcut_gate_token(); });
    runtime->clear_gesture();
  }
}

// A stop that fails (the pipeline's queue had closed) ends the turn with its error: the
// session and its context go with the gate, the error is shown and the floater hidden
// after its time, and the next press starts a new turn. Before, the session stayed: the
// manager refused every later press as busy.
TEST_F(AskAnythingActionFlows, AFailedStopEndsTheTurnAndTheNextPressStarts) {
  const auto action = action_of("ask", AskAnythingTarget{}, VoiceShortcutActivationMode::ShortPress);
  actions->replace({action});
  script().stop_error = voice_input::VoiceInputOperationError("Failed to stop voice turn: channel closed");
  script().cancel_text = "open the";
  tap(action);
  const auto s = recording_surface();
  (void)companion->take();

  tap(action);
  // The gate and the lease may go before the error reaches the page: both are waited for.
  settle([&] {
    return !script().active_view() && !current_shortcut_gate_token() && !lease_held() &&
           !events("ask-anything-error").empty();
  });
  const auto errors = events("ask-anything-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "Failed to stop voice turn: channel closed");
  EXPECT_FALSE(floater_terminal::pending_floater_terminal(app));
  // The error stands on the floater until its time has run out (the clock moves meanwhile).
  std::vector<std::string> shown;
  settle([&] {
    for (auto& call : companion->take()) shown.push_back(std::move(call));
    return shown.size() >= 2;
  });
  EXPECT_EQ(shown, (std::vector<std::string>{"show " + s.as_wire(), "hide " + s.as_wire()}));

  // The start looks for a session still recording first, as the manager's admission does.
  script().stop_error.reset();
  tap(action);
  settle([&] { return script().active_starts() == 2; });
}

// A start of an id no longer configured, and a cancel of a running action removed from
// the list meanwhile: nothing runs, and the gate and lease go back at once.
TEST_F(ActionFlows, AnUnknownActionGivesItsGateBack) {
  tap(action_of("ghost", KeyflowTarget{"kf"}, VoiceShortcutActivationMode::ShortPress));
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_TRUE(logs.contains("[Shortcut] Unknown shortcut action for decision=start action_id=ghost"));

  (void)running_turn(action_of("removed", VoiceInputTarget{}, VoiceShortcutActivationMode::ShortPress));
  ASSERT_TRUE(lease_held());
  runtime->layer_key(GestureKind::Escape);
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(lease_held());
  EXPECT_TRUE(logs.contains("[Shortcut] Unknown shortcut action for decision=cancel action_id=removed"));
  EXPECT_TRUE(manager->cancel_calls().empty());
}

// An action turned into another kind during its turn is cancelled as the kind it started
// as: the voice session it started is cancelled, not left recording with no owner.
TEST_F(ActionFlows, AnActionEditedDuringItsTurnIsCancelledAsTheKindItStartedAs) {
  const auto dictate = action_of("dictate", VoiceInputTarget{}, VoiceShortcutActivationMode::ShortPress);
  actions->replace({dictate});
  tap(dictate);
  const auto s = recording_surface();
  actions->replace({action_of("dictate", KeyflowTarget{"kf"}, VoiceShortcutActivationMode::ShortPress)});

  runtime->layer_key(GestureKind::Escape);
  settle([&] { return !current_shortcut_gate_token() && !manager->cancel_calls().empty(); });
  ASSERT_EQ(manager->cancel_calls().size(), 1u);
  EXPECT_NE(manager->cancel_calls()[0].find(s.as_wire()), std::string::npos) << manager->cancel_calls()[0];
  EXPECT_FALSE(current_shortcut_gate_token());
}

// A cancel of a turn whose text is on its way into an agent's composer ends that delivery
// and does not cancel the voice session.
TEST_F(ActionFlows, ACancelGoesToALiveAgentConversationDeliveryFirst) {
  const auto action = action_of("agent", VoiceInputTarget{}, VoiceShortcutActivationMode::ShortPress);
  actions->replace({action});
  (void)running_turn(action);
  auto attempt = delivery::AgentDeliveryAttempt::try_begin_with(
      [] { return std::optional<delivery::LayerRevision>(std::in_place); });
  ASSERT_TRUE(attempt) << attempt.error();
  ASSERT_TRUE(delivery::agent_conversation_delivery_is_active());

  runtime->layer_key(GestureKind::Escape);
  settle([&] { return !delivery::agent_conversation_delivery_is_active(); });
  EXPECT_TRUE(manager->cancel_calls().empty());
  EXPECT_TRUE(script().active.has_value());
}

// The next tap of the shortcut, Enter or Escape dismisses a shown terminal message and
// gives its gate back; no pending result is touched.
TEST_F(ActionFlows, ATapOrLayerKeyOnAPendingTerminalDismissesIt) {
  const auto action = action_of("fix", KeyflowTarget{"kf"}, VoiceShortcutActivationMode::ShortPress);
  actions->replace({action});
  enum class Input { Tap, Enter, Escape };
  for (const auto& [name, input] : std::vector<std::pair<const char*, Input>>{
           {"tap", Input::Tap}, {"Enter", Input::Enter}, {"Escape", Input::Escape}}) {
    SCOPED_TRACE(name);
    const auto receipt = running_turn(action);
    ASSERT_TRUE(floater_terminal::commit(app, "fix", receipt, floater_terminal::FloaterTerminalKind::Error,
                                         floater_terminal::floater_error_projection("Keyflow not found: kf")));
    const auto terminal = floater_terminal::pending_floater_terminal(app);
    ASSERT_TRUE(terminal);
    (void)companion->take();

    if (input == Input::Tap) tap(action);
    if (input == Input::Enter) runtime->layer_key(GestureKind::Enter);
    if (input == Input::Escape) runtime->layer_key(GestureKind::Escape);
    settle([&] {
      return logs.contains("[Shortcut] Dismissed terminal Voice surface generation=" + terminal->surface.as_wire());
    });

    EXPECT_FALSE(current_shortcut_gate_token());
    EXPECT_FALSE(lease_held());
    EXPECT_EQ(companion->take(), std::vector<std::string>{"hide " + terminal->surface.as_wire()});
    EXPECT_FALSE(floater_terminal::pending_floater_terminal(app));
    EXPECT_TRUE(pasted().empty());
  }
}

// A held polish press is staged for confirmation; the next tap delivers it into the
// focused input, Escape throws it away.
class ActionFlowsStaged : public ActionFlows, public ::testing::WithParamInterface<bool> {};

TEST_P(ActionFlowsStaged, ATapConfirmsAStagedResultAndEscapeCancelsIt) {
  const bool confirm = GetParam();
  VoiceInputTarget polish;
  polish.template_id = "voice_input_cleanup";
  const auto action = action_of("polish-key", polish);
  actions->replace({action});
  hold(action);
  const auto s = recording_surface();
  lift();
  settle([&] {
    const auto process = runtime->process();
    return delivery::has_pending_floater_confirmation() && process && process->phase == VoiceProcessPhase::ResultReady;
  });
  ASSERT_EQ(delivery::pending_floater_surface_revision(), s);

  if (confirm) {
    tap(action);
  } else {
    runtime->layer_key(GestureKind::Escape);
  }
  settle([&] {
    return !delivery::has_pending_floater_confirmation() && !current_shortcut_gate_token() && !lease_held();
  });
  EXPECT_EQ(pasted(), confirm ? "hello world" : "");
}

INSTANTIATE_TEST_SUITE_P(ActionFlows, ActionFlowsStaged, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "Tap" : "Escape");
                         });

// A hold of the same shortcut on a staged, editable result records an instruction on a new
// surface; its release stops that recording and asks for the revision (which the Smart
// Assistant stand-in refuses, so the result stays pending with its gate).
TEST_F(ActionFlows, AHoldAndReleaseOnAStagedResultRunTheEditing) {
  VoiceInputTarget polish;
  polish.template_id = "voice_input_cleanup";
  const auto action = action_of("polish-key", polish);
  actions->replace({action});
  hold(action);
  const auto s = recording_surface();
  lift();
  settle([&] {
    const auto process = runtime->process();
    return delivery::has_pending_floater_confirmation() && process && process->editable;
  });
  const auto token = current_shortcut_gate_token();

  hold(action);
  settle([&] { return script().active_starts() == 2; });
  const auto n = *script().starts[1].existing_surface_generation;
  EXPECT_NE(n, s);
  EXPECT_EQ(delivery::pending_floater_surface_revision(), n);
  const auto starting = events("voice-input-starting");
  ASSERT_EQ(starting.size(), 2u);
  EXPECT_EQ(starting[1]["resultRevision"], true);

  lift();
  settle([&] { return logs.contains("[Shortcut] Failed to apply voice editing instruction: "); });
  EXPECT_EQ(script().calls.back(), "stop floater " + n.as_wire());
  EXPECT_TRUE(delivery::has_pending_floater_confirmation());
  EXPECT_EQ(current_shortcut_gate_token(), token);
}

// Enter and Escape while the held edit records reach that recording, not only the ready
// result: Enter ends it as the release does (the instruction is asked for), Escape drops
// it. Either way the microphone's session is gone, and the pending result stays with its
// gate for the next press; the release afterwards changes nothing.
TEST_F(ActionFlows, EnterOrEscapeDuringAnEditEndsItsRecordingAndKeepsTheResult) {
  VoiceInputTarget polish;
  polish.template_id = "voice_input_cleanup";
  const auto action = action_of("polish-key", polish);
  actions->replace({action});
  hold(action);
  (void)recording_surface();
  lift();
  settle([&] {
    const auto process = runtime->process();
    return delivery::has_pending_floater_confirmation() && process && process->editable;
  });
  const auto token = current_shortcut_gate_token();
  // The stand-in assistant refuses every revision: one such line per instruction asked for.
  const auto asked_for = [&] {
    const auto all = logs.lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& line) {
      return line.message.find("[Shortcut] Failed to apply voice editing instruction: ") != std::string::npos;
    }));
  };

  std::size_t starts = 1;
  for (const auto key : {GestureKind::Enter, GestureKind::Escape}) {
    const bool enter = key == GestureKind::Enter;
    SCOPED_TRACE(enter ? "Enter" : "Escape");
    hold(action);
    ++starts;
    settle([&] { return script().active_starts() == starts; });
    const auto n = *script().starts.back().existing_surface_generation;
    const auto asked = asked_for();

    runtime->layer_key(key);
    settle([&] { return !script().active_view() && asked_for() == asked + (enter ? 1 : 0); });
    EXPECT_EQ(script().calls.back(), "stop floater " + n.as_wire());
    lift();
    settle([&] {
      const auto process = runtime->process();
      return process && process->phase == VoiceProcessPhase::ResultReady && process->editable;
    });
    EXPECT_FALSE(script().active_view()) << "the edit's microphone still records";
    EXPECT_TRUE(delivery::has_pending_floater_confirmation());
    EXPECT_EQ(current_shortcut_gate_token(), token);
    EXPECT_TRUE(pasted().empty()) << "the pending result was confirmed";
  }
  EXPECT_EQ(asked_for(), 1u);
}

}  // namespace
}  // namespace app_lib::shortcut::action_flows
