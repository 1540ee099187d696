// Plain dictation from a shortcut over the real shortcut runtime (fake key state, manual
// clock), the real delivery runtime typing into the fake focused input, and a scripted
// voice session manager: the held press end to end, a release at each stage of the start,
// the gate races, the stop paths and the affix ownership rule.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/voice_flow.h"

#include "flow_fixture.h"

namespace app_lib::shortcut::voice_flow {
namespace {

using namespace std::chrono_literals;
using flow_test::FlowTest;
using targets::floater_voice_shortcut_target;
using voice_input::ShortcutVoiceStartAdmission;
using voice_input::VoiceInputOperationError;

constexpr const char* kAction = "dictate";

class VoiceFlow : public FlowTest {
 protected:
  void start(ShortcutGateToken token, VoiceShortcutTarget target = floater_voice_shortcut_target(),
             ShortcutStartTrigger trigger = ShortcutStartTrigger::ConfiguredGesture) {
    auto calls = dictation_callbacks(app, target);
    drive(start_voice_input_async(app, kAction, std::move(target), std::move(calls),
                                  DeliveryOperationReceipt{token, {}, {}}, VoiceShortcutActivationMode::LongPress,
                                  trigger, false));
  }
  void stop(std::optional<VoiceSurfaceRevision> surface, VoiceShortcutTarget target = floater_voice_shortcut_target(),
            std::optional<DeliveryOperationReceipt> receipt = std::nullopt) {
    wait(drive(stop_voice_input_async(app, surface, std::move(target), true, receipt)));
  }
  [[nodiscard]] VoiceSurfaceRevision started_surface() const {
    EXPECT_EQ(manager->starts.size(), 1u);
    return manager->starts.empty() ? VoiceSurfaceRevision{} : *manager->starts[0].existing_surface_generation;
  }
};

TEST_F(VoiceFlow, AHeldPressRecordsAndItsReleaseTypesTheTextIntoTheFocusedInput) {
  const auto token = hold(kAction);
  start(token);

  const auto s = started_surface();
  const auto& request = manager->starts[0];
  EXPECT_EQ(request.mode, "voice");
  EXPECT_EQ(request.activation, "ptt");
  EXPECT_EQ(request.source_window, "floater");
  EXPECT_FALSE(request.client_id);
  EXPECT_TRUE(request.commit_to_target);
  // The receipt handed to the session is the one the lease store gave back.
  EXPECT_EQ(request.receipt.gate_token, token);
  EXPECT_TRUE(request.receipt.lease_revision);
  EXPECT_EQ(request.receipt.surface_generation, s);
  EXPECT_EQ(manager->calls, (std::vector<std::string>{"admit floater", "engine", "start voice floater"}));
  EXPECT_EQ(runtime->process()->phase, VoiceProcessPhase::RuntimeStarted);
  EXPECT_EQ(runtime->process()->surface, s);
  EXPECT_EQ(companion->take(), std::vector<std::string>{"show " + s.as_wire()});
  const auto starting = events("voice-input-starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0], *base::json::parse(fmt::format(
                             R"({{"surfaceGeneration":"{}","mode":"voice","sourceWindow":"floater",)"
                             R"("sourceActionId":"dictate","templateId":null,"targetLanguage":null,)"
                             R"("resultRevision":false}})",
                             s.as_wire())));
  EXPECT_TRUE(logs.contains(
      "[Drevan] start_voice_input_async called action_id=dictate target=floater source_window=floater "
      "activation_mode=long_press start_trigger=ConfiguredGesture"));

  lift();
  runtime->release(kAction);
  stop(s, floater_voice_shortcut_target(), process_receipt());

  EXPECT_EQ(voice_events(), (std::vector<std::string>{"voice-input-starting " + s.as_wire(),
                                                      "voice-input-processing " + s.as_wire(),
                                                      "voice-input-done " + s.as_wire()}));
  const auto done = events("voice-input-done");
  EXPECT_EQ(done[0]["text"], "hello world");
  EXPECT_EQ(done[0]["sourceWindow"], "floater");
  EXPECT_EQ(done[0]["committedToTarget"], true);
  const auto changes = clipboard->changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes[0].content.text(), "hello world");  // pasted into TextEdit
  EXPECT_FALSE(keys->posted().empty());
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(lease_held());
  EXPECT_TRUE(logs.contains("[Shortcut] Voice stop requested target_id=floater source_window=floater "
                            "commit_to_target=true"));
  EXPECT_TRUE(logs.contains("text_chars=11"));
}

// A long press whose keys go up at each stage of the start.
TEST_F(VoiceFlow, ALongPressReleasedAtEachStageOfTheStart) {
  struct Case {
    const char* name;
    const char* release_at;  // "entry" or the name of the manager call
    ShortcutVoiceStartAdmission admission;
    const char* log;
    std::vector<std::string> calls;
    bool announced;  // "voice-input-starting" and the floater shown, then hidden
    bool stopped;    // the session started and was stopped at once
  };
  const std::vector<Case> cases{
      {"entry", "entry", ShortcutVoiceStartAdmission::NoActiveSession, "reason=long_press_not_held stage=entry", {},
       false, false},
      {"during a recovering admission", "admit", ShortcutVoiceStartAdmission::ClearedTerminalSession,
       "reason=long_press_not_held stage=after_recording_recovery", {"admit floater"}, false, false},
      {"while the engine gets ready", "engine", ShortcutVoiceStartAdmission::NoActiveSession,
       "reason=long_press_not_held stage=before_recording_start", {"admit floater", "engine"}, true, false},
      {"while the session starts", "start", ShortcutVoiceStartAdmission::NoActiveSession, nullptr,
       {"admit floater", "engine", "start voice floater", "stop floater"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery::testing::reset_delivery_runtime();
    *manager = flow_test::ScriptedSessionManager{};
    manager->admission = c.admission;
    manager->text = "";  // nothing said: the stop drops the text and hides the floater
    manager->before = [this, at = std::string(c.release_at)](std::string_view call) {
      if (call == at) lift();
    };
    const auto token = hold(kAction);
    if (std::string_view(c.release_at) == "entry") lift();
    (void)fake_windows->take_emitted();
    start(token);
    if (c.stopped) {
      // The stop task runs on its own; wait for its last event.
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while ((events("voice-input-done").empty() || current_shortcut_gate_token()) &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
    }

    std::vector<std::string> calls = manager->calls;
    if (c.stopped && calls.size() == 4) calls[3] = calls[3].substr(0, calls[3].rfind(' '));
    EXPECT_EQ(calls, c.calls);
    if (c.log) {
      EXPECT_TRUE(logs.contains(std::string("[Drevan] Voice shortcut start skipped: action_id=dictate "
                                            "target_id=floater ") +
                                c.log));
    }
    const auto shown = companion->take();
    if (c.announced) {
      const auto s = voice_surface::current_voice_surface().value_or(VoiceSurfaceRevision{});
      EXPECT_EQ(shown, (std::vector<std::string>{"show " + s.as_wire(), "hide " + s.as_wire()}));
      EXPECT_EQ(events("voice-input-starting").size(), 1u);
    } else {
      EXPECT_TRUE(shown.empty());
      EXPECT_TRUE(voice_events().empty());
    }
    if (c.stopped) {
      EXPECT_EQ(manager->calls.back(), "stop floater " + manager->starts[0].existing_surface_generation->as_wire());
      EXPECT_EQ(events("voice-input-done")[0]["committedToTarget"], false);
      EXPECT_TRUE(logs.contains("commit_to_target=false"));
    }
    EXPECT_FALSE(current_shortcut_gate_token());
    EXPECT_FALSE(lease_held());
    runtime->clear_gesture();
  }
}

TEST_F(VoiceFlow, ADoubleTapStartOfALongPressActionNeedsNoHeldKey) {
  const auto token = hold(kAction);
  lift();
  start(token, floater_voice_shortcut_target(), ShortcutStartTrigger::DoubleTap);
  EXPECT_EQ(manager->starts.size(), 1u);
  EXPECT_EQ(runtime->process()->phase, VoiceProcessPhase::RuntimeStarted);
}

// Another press, another session or the engine interfering with a start.
TEST_F(VoiceFlow, StartGateAndAdmissionCases) {
  enum class Gate { Held, Released, Newer };
  enum class Shown { Nothing, Terminal, ShownAndHidden };
  struct Case {
    const char* name;
    std::function<void()> script;
    const char* log;
    Gate gate;
    Shown shown = Shown::Nothing;
    bool steal_first = false;
  };
  auto steal_during = [this](const char* at) {
    return [this, at](std::string_view call) {
      if (call == at) (void)steal_gate();
    };
  };
  const std::vector<Case> cases{
      {"gate lost before the start ran", [] {}, "reason=shortcut_action_inactive stage=entry", Gate::Newer,
       Shown::Nothing, true},
      {"the same operation already records",
       [this] { manager->admission = ShortcutVoiceStartAdmission::SameOperationActive; },
       "[Drevan] Voice shortcut start deduplicated: action_id=dictate target_id=floater source_window=floater "
       "reason=same_shortcut_operation_active",
       Gate::Held},
      {"another session records", [this] { manager->admission = ShortcutVoiceStartAdmission::VoiceAlreadyRecording; },
       "reason=voice_already_recording", Gate::Released},
      {"engine not ready, press still current", [this] { manager->engine = base::fail("Model loading"); },
       "[Drevan] Voice engine is not ready for voice input: Model loading", Gate::Held, Shown::Terminal},
      {"engine not ready, press superseded meanwhile",
       [this, steal_during] {
         manager->engine = base::fail("Model loading");
         manager->before = steal_during("engine");
       },
       "[Drevan] Voice engine readiness failure was not projected: action_id=dictate target_id=floater "
       "reason=shortcut_operation_stale",
       Gate::Newer},
      {"engine ready, press superseded meanwhile", [this, steal_during] { manager->before = steal_during("engine"); },
       "reason=shortcut_operation_stale stage=after_engine_ready", Gate::Newer},
      {"the start fails", [this] { manager->start_error = VoiceInputOperationError("Microphone busy"); },
       "[Drevan] Failed to start voice input: Microphone busy", Gate::Released, Shown::ShownAndHidden},
      {"the start is superseded", [this] { manager->start_error = VoiceInputOperationError::superseded(); },
       "[Drevan] Voice startup cancelled before activation completed", Gate::Held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery::testing::reset_delivery_runtime();
    clear_shortcut_gate();
    runtime->clear_gesture();
    *manager = flow_test::ScriptedSessionManager{};
    c.script();
    (void)fake_windows->take_emitted();
    (void)companion->take();
    const auto token = hold(kAction);
    if (c.steal_first) (void)steal_gate();
    start(token);

    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    const auto gate = current_shortcut_gate_token();
    switch (c.gate) {
      case Gate::Held: EXPECT_EQ(gate, token); break;
      case Gate::Released: EXPECT_FALSE(gate); break;
      case Gate::Newer: EXPECT_TRUE(gate && *gate != token); break;
    }
    const auto pending = floater_terminal::pending_floater_terminal(app);
    EXPECT_EQ(pending.has_value(), c.shown == Shown::Terminal);
    const auto shown = companion->take();
    const auto errors = events("voice-input-error");
    if (c.shown == Shown::Terminal && pending) {
      EXPECT_EQ(pending->kind, floater_terminal::FloaterTerminalKind::Error);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["message"], "Model loading");
      EXPECT_EQ(errors[0]["surfaceGeneration"], pending->surface.as_wire());
      EXPECT_EQ(shown, std::vector<std::string>{"show " + pending->surface.as_wire()});
      auto dismissed =
          floater_terminal::dismiss_with_reason(app, pending->surface, delivery::CompanionSurfaceDismissReason::Timeout);
      EXPECT_TRUE(dismissed.value_or(false));
      EXPECT_FALSE(current_shortcut_gate_token());  // the terminal held the gate until now
    } else if (c.shown == Shown::ShownAndHidden) {
      const auto s = voice_surface::current_voice_surface().value_or(VoiceSurfaceRevision{});
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["message"], "Microphone busy");
      EXPECT_EQ(errors[0]["surfaceGeneration"], s.as_wire());
      EXPECT_EQ(shown, (std::vector<std::string>{"show " + s.as_wire(), "hide " + s.as_wire()}));
      EXPECT_FALSE(lease_held());
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

// What a stop does with each kind of answer of the session manager.
TEST_F(VoiceFlow, StopPaths) {
  const auto window = [] {
    VoiceShortcutTarget t;
    t.id = "notes";
    t.window = "main";
    t.source_window = "main";
    t.active = true;
    return t;
  }();
  struct Case {
    const char* name;
    VoiceShortcutTarget target;
    std::function<void()> script;
    std::vector<std::string> events;  // event names, surface left out (processing from the stop's start)
    const char* log;
    bool gate_left;         // the stop released nothing
    bool hidden = false;    // the floater was hidden
    bool typed = false;
  };
  const auto floater = floater_voice_shortcut_target();
  const std::vector<Case> cases{
      {"floater target with text", floater, [] {},
       {"voice-input-processing", "voice-input-done"}, "[Shortcut] Voice stop completed target_id=floater", false,
       false, true},
      {"floater target, white space only", floater, [this] { manager->text = " \n "; },
       {"voice-input-processing", "voice-input-done"}, "text_chars=3", false, true},
      {"registered window target never types", window, [] {},
       {"voice-input-processing", "voice-input-done"}, "target_id=notes source_window=main", false},
      {"stop raced by a cancel", floater, [this] { manager->stop_error = VoiceInputOperationError::cancelled(); },
       {"voice-input-processing"},
       "[Shortcut] Voice stop completed after cancellation target_id=floater source_window=floater elapsed_ms=", true},
      {"stop fails", floater, [this] { manager->stop_error = VoiceInputOperationError("Not recording"); },
       {"voice-input-processing"},
       "[Drevan] Failed to stop voice input: Not recording", false},
      {"stopped without surface ownership", floater, [this] { manager->drop_surface_on_stop = true; },
       {"voice-input-processing"},
       "[Shortcut] Stopped Voice session is missing surface ownership target_id=floater source_window=floater",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery::testing::reset_delivery_runtime();
    clear_shortcut_gate();
    runtime->clear_gesture();
    *manager = flow_test::ScriptedSessionManager{};
    const auto token = hold(kAction);
    start(token, c.target);
    const auto s = started_surface();
    c.script();
    (void)fake_windows->take_emitted();
    (void)companion->take();
    const auto pastes = clipboard->changes().size();
    lift();
    stop(s, c.target, process_receipt());

    std::vector<std::string> names;
    for (const auto& e : voice_events()) names.push_back(e.substr(0, e.find(' ')));
    EXPECT_EQ(names, c.events);
    for (const auto& e : voice_events()) EXPECT_EQ(e.substr(e.find(' ') + 1), s.as_wire());
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    if (c.gate_left) {
      EXPECT_EQ(current_shortcut_gate_token(), token);
    } else {
      EXPECT_FALSE(current_shortcut_gate_token());
      EXPECT_FALSE(lease_held());
    }
    EXPECT_EQ(companion->take(), c.hidden ? std::vector<std::string>{"hide " + s.as_wire()} : std::vector<std::string>{});
    EXPECT_EQ(clipboard->changes().size() > pastes, c.typed);
    if (c.events.size() > 1) {
      const auto done = events("voice-input-done").at(0);
      EXPECT_EQ(done["text"], manager->text);
      EXPECT_EQ(done["sourceWindow"], c.target.source_window);
      EXPECT_EQ(done["committedToTarget"], c.typed);
    }
  }
}

// The commit could not reach the pipeline ("Failed to stop voice turn: channel closed"):
// the session would stay and hold the shortcut. The flow cancels the session it started,
// keeps its text on the floater for copying, and the next press records.
TEST_F(VoiceFlow, AFailedCommitEndsItsSessionAndTheNextPressRecords) {
  const auto token = hold(kAction);
  start(token);
  const auto s = started_surface();
  manager->stop_error = VoiceInputOperationError("Failed to stop voice turn: channel closed");
  manager->cancel_text = "ship it";
  lift();
  stop(s, floater_voice_shortcut_target(), process_receipt());

  EXPECT_EQ(manager->calls.back(), "cancel");
  EXPECT_FALSE(manager->active_view());
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(lease_held());
  {
    std::lock_guard lock(delivery::delivery_runtime().pending_mu);
    ASSERT_TRUE(delivery::delivery_runtime().pending.has_value());
    EXPECT_EQ(delivery::delivery_runtime().pending->text, "ship it");
    EXPECT_EQ(delivery::delivery_runtime().pending->state, delivery::PendingDeliveryState::DeliveryFailed);
    EXPECT_EQ(delivery::delivery_runtime().pending->surface_generation, s);
  }
  EXPECT_TRUE(logs.contains("[Shortcut] Ended the voice session a failed stop left surface=" + s.as_wire()));

  // The next press is admitted and records.
  manager->stop_error.reset();
  runtime->clear_gesture();
  const auto next = hold(kAction);
  start(next);
  EXPECT_EQ(manager->starts.size(), 2u);
  EXPECT_TRUE(manager->active_view());
}

TEST_F(VoiceFlow, AStopWithNothingToStopReleasesOnlyWhatItsReceiptStillOwns) {
  // No session and no receipt: nothing happens.
  const auto token = hold(kAction);
  stop(std::nullopt);
  EXPECT_EQ(current_shortcut_gate_token(), token);
  EXPECT_TRUE(manager->calls.empty());

  // A stale receipt of an older press leaves the newer press alone.
  const auto newer = steal_gate();
  delivery::append_active_delivery_text_prefix("Re:");
  stop(std::nullopt, floater_voice_shortcut_target(), DeliveryOperationReceipt{token, {}, {}});
  EXPECT_EQ(current_shortcut_gate_token(), newer);
  EXPECT_EQ(delivery::take_active_delivery_text_prefix(), "Re:");

  // The current press's own receipt is released silently: affixes, gate.
  delivery::append_active_delivery_text_prefix("Re:");
  stop(std::nullopt, floater_voice_shortcut_target(), DeliveryOperationReceipt{newer, {}, {}});
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(delivery::take_active_delivery_text_prefix());
  EXPECT_TRUE(voice_events().empty());
  EXPECT_TRUE(manager->calls.empty());
}

TEST_F(VoiceFlow, AffixesAreClearedOnlyByTheirOwner) {
  struct Case {
    const char* name;
    bool process;                       // a press is current
    std::optional<ShortcutGateToken> gate;  // 0 stands for the current token
    bool cleared;
  };
  const std::vector<Case> cases{
      {"current token", true, 0, true},
      {"older token", true, 999, false},
      {"no token, no press", false, std::nullopt, true},
      {"no token while a press runs", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_shortcut_gate();
    auto gate = c.gate;
    if (c.process) {
      const auto token = newer_press(std::string("p-") + c.name);
      if (gate == 0u) gate = token;
    }
    delivery::append_active_delivery_text_prefix("before");
    delivery::append_active_delivery_text_suffix("after");
    delivery::clear_active_delivery_text_affixes_if_owned(gate);
    EXPECT_EQ(delivery::take_active_delivery_text_prefix().has_value(), !c.cleared);
    EXPECT_EQ(delivery::take_active_delivery_text_suffix().has_value(), !c.cleared);
  }
}

}  // namespace
}  // namespace app_lib::shortcut::voice_flow
