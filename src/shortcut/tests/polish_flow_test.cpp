// The polish turn of a shortcut over the real shortcut runtime (fake key state, manual
// clock), the real delivery runtime and a scripted voice session manager: staging for
// confirmation, the pipeline and synchronous stops with their three outcomes, a release at
// each stage of the start, readiness terminals and stale stops.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/polish_flow.h"

#include <algorithm>

#include "app_lib/delivery/staging.h"
#include "flow_fixture.h"

namespace app_lib::shortcut::polish_flow {
namespace {

using namespace std::chrono_literals;
using flow_test::FlowTest;
using voice_input::ShortcutVoiceStartAdmission;
using voice_input::VoiceInputOperationError;

constexpr const char* kAction = "polish-key";
constexpr const char* kTemplate = "voice_input_cleanup";

class PolishFlow : public FlowTest {
 protected:
  void start(ShortcutGateToken token, std::optional<DeliveryTargetLease> lease = std::nullopt,
             ShortcutStartTrigger trigger = ShortcutStartTrigger::ConfiguredGesture) {
    drive(start_polish_input_async(app, kAction, kTemplate, std::nullopt, std::move(lease),
                                   DeliveryOperationReceipt{token, {}, {}}, VoiceShortcutActivationMode::LongPress,
                                   trigger, false));
  }
  void stop(std::optional<VoiceSurfaceRevision> expected, std::string template_id = kTemplate) {
    drive(stop_polish_input_async(expected, app, std::move(template_id)));
  }
  [[nodiscard]] VoiceSurfaceRevision started_surface() const {
    EXPECT_EQ(manager->starts.size(), 1u);
    return manager->starts.empty() ? VoiceSurfaceRevision{} : *manager->starts[0].existing_surface_generation;
  }
  [[nodiscard]] std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : voice_events()) names.push_back(e.substr(0, e.find(' ')));
    return names;
  }
};

TEST_F(PolishFlow, AHeldPolishPressIsStagedForConfirmationOnItsFloater) {
  manager->asr_text = "um so the plan is";
  manager->text = "The plan is:";
  const auto token = hold(kAction);
  start(token);

  const auto s = started_surface();
  const auto& request = manager->starts[0];
  EXPECT_EQ(request.mode, "polish");
  EXPECT_EQ(request.activation, "ptt");
  EXPECT_EQ(request.source_window, "floater");
  ASSERT_TRUE(request.polish);
  EXPECT_EQ(request.polish->template_id, kTemplate);
  EXPECT_EQ(request.receipt.gate_token, token);
  EXPECT_TRUE(request.receipt.lease_revision);
  const auto starting = events("voice-input-starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0], *base::json::parse(fmt::format(
                             R"({{"surfaceGeneration":"{}","mode":"polish","sourceWindow":"floater",)"
                             R"("sourceActionId":"polish-key","templateId":"voice_input_cleanup",)"
                             R"("targetLanguage":null,"resultRevision":false}})",
                             s.as_wire())));
  EXPECT_EQ(companion->take(), std::vector<std::string>{"show " + s.as_wire()});
  EXPECT_TRUE(logs.contains("[Drevan] start_polish_input_async called action_id=polish-key "
                            "template_id=voice_input_cleanup activation_mode=long_press "
                            "start_trigger=ConfiguredGesture"));

  lift();
  stop(s);
  EXPECT_EQ(manager->calls.back(), "stop floater " + s.as_wire());  // the synchronous path
  EXPECT_EQ(event_names(), (std::vector<std::string>{"voice-input-starting", "voice-input-processing"}));
  EXPECT_EQ(delivery::pending_floater_surface_revision(), s);
  EXPECT_EQ(delivery::pending_polish_template_id(), kTemplate);
  {
    auto& state = delivery::delivery_runtime();
    std::lock_guard lock(state.pending_mu);
    ASSERT_TRUE(state.pending);
    EXPECT_EQ(state.pending->text, "The plan is:");
    EXPECT_EQ(state.pending->source_text, "um so the plan is");
    EXPECT_EQ(state.pending->focused_app->platform_identity, "com.apple.TextEdit");
  }
  // The pending result keeps the gate, in its editable result-ready phase; nothing typed.
  EXPECT_EQ(current_shortcut_gate_token(), token);
  EXPECT_EQ(runtime->process()->phase, VoiceProcessPhase::ResultReady);
  EXPECT_TRUE(runtime->process()->editable);
  EXPECT_TRUE(keys->posted().empty());
  EXPECT_EQ(events("manual-delivery-ready").size(), 1u);
}

TEST_F(PolishFlow, AnAgentComposerTargetIsDeliveredAtOnce) {
  // A Codex composer that shows the prompt from 300 ms after its deep link was opened.
  const auto codex = delivery::test::mac_app("com.openai.codex", 88, "Codex");
  auto opened_at = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  auto opened_mu = std::make_shared<std::mutex>();
  focus->set_frontmost(codex);
  urls->on_open([this, opened_at, opened_mu](const std::string&) {
    std::lock_guard lock(*opened_mu);
    *opened_at = clock->now();
  });
  focus->set_focus_script([this, codex, opened_at,
                           opened_mu]() -> platform::FocusResult<platform::TextInputFocusSnapshot> {
    std::lock_guard lock(*opened_mu);
    if (!*opened_at || clock->now() - **opened_at < 300ms) {
      return std::unexpected(platform::FocusError{false, "AXError -25212"});
    }
    return delivery::test::focused_input(codex, true, "Fix the test.");
  });
  manager->asr_text = "fix the test";
  manager->text = "Fix the test.";
  const auto token = hold(kAction);
  auto lease = delivery::AgentConversationDelivery::create("codex");
  ASSERT_TRUE(lease);
  start(token, DeliveryTargetLease{.agent_conversation = *lease});
  const auto s = started_surface();
  lift();
  (void)fake_windows->take_emitted();
  stop(s);

  EXPECT_FALSE(delivery::has_pending_floater_confirmation());
  ASSERT_EQ(urls->opened().size(), 1u);
  EXPECT_TRUE(urls->opened()[0].starts_with("codex://threads/new?prompt=Fix%20the%20test")) << urls->opened()[0];
  const auto done = events("voice-input-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text"], "Fix the test.");
  EXPECT_EQ(done[0]["sourceWindow"], "floater");
  EXPECT_EQ(done[0]["committedToTarget"], true);
  EXPECT_EQ(done[0]["surfaceGeneration"], s.as_wire());
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(lease_held());
}

// The stop by what the session manager answers.
TEST_F(PolishFlow, StopOutcomes) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string template_id;
    std::vector<std::string> events;
    const char* log;
    bool released;  // gate and lease given back
    bool hidden;
    bool stopped;  // the synchronous stop ran
  };
  const std::vector<Case> cases{
      {"nothing recognised", [this] { manager->asr_text = "  "; manager->text = ""; }, kTemplate,
       {"voice-input-processing", "voice-input-done"}, nullptr, true, true, true},
      {"no polish result", [this] { manager->asr_text = "héllo"; manager->text = " "; }, kTemplate,
       {"voice-input-processing", "voice-input-no-result"},
       "[Polish] Polish produced no result for recognized speech asr_chars=5", true, false, true},
      {"no template selected", [] {}, "", {"voice-input-processing"}, "[Polish] No active template selected", true,
       true, true},
      {"the pipeline takes the commit", [this] { manager->pipeline_session = "session-9"; }, kTemplate,
       {"voice-input-processing"},
       "[Drevan] Shortcut polish capture committed; waiting for pipeline result session_id=session-9 "
       "template_id=voice_input_cleanup",
       false, false, false},
      {"commit after a cancel", [this] { manager->commit_error = VoiceInputOperationError::cancelled(); }, kTemplate,
       {"voice-input-processing"}, "[Drevan] Polish commit completed after cancellation", false, false, false},
      {"commit fails", [this] { manager->commit_error = VoiceInputOperationError("Failed to stop voice turn: gone"); },
       kTemplate, {"voice-input-processing", "voice-input-error"},
       "[Drevan] Failed to commit polish input: Failed to stop voice turn: gone", false, false, false},
      {"stop superseded", [this] { manager->stop_error = VoiceInputOperationError::superseded(); }, kTemplate,
       {"voice-input-processing"}, "[Drevan] Polish stop completed after cancellation", false, false, true},
      {"stop fails", [this] { manager->stop_error = VoiceInputOperationError("Not recording"); }, kTemplate,
       {"voice-input-processing", "voice-input-error"}, "[Drevan] Failed to stop voice input for polish: Not recording",
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery::testing::reset_delivery_runtime();
    clear_shortcut_gate();
    runtime->clear_gesture();
    *manager = flow_test::ScriptedSessionManager{};
    const auto token = hold(kAction);
    start(token);
    const auto s = started_surface();
    c.script();
    (void)fake_windows->take_emitted();
    (void)companion->take();
    lift();
    stop(s, c.template_id);

    EXPECT_EQ(event_names(), c.events);
    for (const auto& e : voice_events()) {
      if (!e.starts_with("voice-input-no-result")) {
        EXPECT_EQ(e.substr(e.find(' ') + 1), s.as_wire());
      }
    }
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    EXPECT_EQ(std::any_of(manager->calls.begin(), manager->calls.end(),
                          [](const std::string& call) { return call.starts_with("stop"); }),
              c.stopped);
    EXPECT_EQ(current_shortcut_gate_token().has_value(), !c.released);
    if (c.released) {
      EXPECT_FALSE(lease_held());
    }
    EXPECT_EQ(companion->take(), c.hidden ? std::vector<std::string>{"hide " + s.as_wire()} : std::vector<std::string>{});
    EXPECT_FALSE(delivery::has_pending_floater_confirmation());
    if (!c.events.empty() && c.events.back() == "voice-input-done") {
      const auto done = events("voice-input-done").at(0);
      EXPECT_EQ(done["text"], "");
      EXPECT_EQ(done["committedToTarget"], false);
    }
    if (!c.events.empty() && c.events.back() == "voice-input-error") {
      EXPECT_EQ(events("voice-input-error").at(0)["sourceWindow"], "floater");
    }
  }
}

// The synchronous stop could not reach the pipeline: the session it leaves would hold the
// shortcut. It is cancelled, its text kept on the floater for copying, and the next press
// records.
TEST_F(PolishFlow, AFailedSynchronousStopEndsItsSessionAndTheNextPressRecords) {
  const auto token = hold(kAction);
  start(token);
  const auto s = started_surface();
  manager->stop_error = VoiceInputOperationError("Failed to stop voice turn: channel closed");
  manager->cancel_text = "ship it";
  lift();
  stop(s);

  EXPECT_EQ(manager->calls.back().substr(0, 6), "cancel");
  EXPECT_FALSE(manager->active_view());
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(lease_held());
  {
    std::lock_guard lock(delivery::delivery_runtime().pending_mu);
    ASSERT_TRUE(delivery::delivery_runtime().pending.has_value());
    EXPECT_EQ(delivery::delivery_runtime().pending->text, "ship it");
    EXPECT_EQ(delivery::delivery_runtime().pending->state, delivery::PendingDeliveryState::DeliveryFailed);
  }
  EXPECT_TRUE(logs.contains("[Shortcut] Ended the voice session a failed stop left surface=" + s.as_wire()));

  manager->stop_error.reset();
  runtime->clear_gesture();
  start(hold(kAction));
  EXPECT_EQ(manager->starts.size(), 2u);
  EXPECT_TRUE(manager->active_view());
}

TEST_F(PolishFlow, ALongPressReleasedAtEachStageOfTheStart) {
  struct Case {
    const char* name;
    const char* release_at;
    ShortcutVoiceStartAdmission admission;
    const char* log;
    bool announced;
    bool committed;  // the stop ran at once against the new surface
  };
  const std::vector<Case> cases{
      {"entry", "entry", ShortcutVoiceStartAdmission::NoActiveSession, "reason=long_press_not_held stage=entry", false,
       false},
      {"during a recovering admission", "admit", ShortcutVoiceStartAdmission::ClearedTerminalSession,
       "reason=long_press_not_held stage=after_recording_recovery", false, false},
      {"while the engine gets ready", "engine", ShortcutVoiceStartAdmission::NoActiveSession,
       "reason=long_press_not_held stage=before_recording_start", true, false},
      {"while the session starts", "start", ShortcutVoiceStartAdmission::NoActiveSession, nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery::testing::reset_delivery_runtime();
    clear_shortcut_gate();
    runtime->clear_gesture();
    *manager = flow_test::ScriptedSessionManager{};
    manager->admission = c.admission;
    manager->pipeline_session = "session-1";
    manager->before = [this, at = std::string(c.release_at)](std::string_view call) {
      if (call == at) lift();
    };
    (void)fake_windows->take_emitted();
    (void)companion->take();
    const auto token = hold(kAction);
    if (std::string_view(c.release_at) == "entry") lift();
    start(token);

    if (c.log) {
      EXPECT_TRUE(logs.contains(std::string("[Drevan] Polish shortcut start skipped: action_id=polish-key "
                                            "template_id=voice_input_cleanup ") +
                                c.log));
    }
    const auto shown = companion->take();
    if (c.committed) {
      const auto s = started_surface();
      EXPECT_EQ(manager->calls.back(), "commit floater " + s.as_wire());
      EXPECT_EQ(shown, std::vector<std::string>{"show " + s.as_wire()});
      EXPECT_EQ(current_shortcut_gate_token(), token);  // the pipeline owns the turn now
    } else {
      EXPECT_TRUE(manager->starts.empty());
      EXPECT_FALSE(current_shortcut_gate_token());
      EXPECT_FALSE(lease_held());
      if (c.announced) {
        const auto s = voice_surface::current_voice_surface().value_or(VoiceSurfaceRevision{});
        EXPECT_EQ(shown, (std::vector<std::string>{"show " + s.as_wire(), "hide " + s.as_wire()}));
      } else {
        EXPECT_TRUE(shown.empty());
        EXPECT_TRUE(voice_events().empty());
      }
    }
  }
}

TEST_F(PolishFlow, ReadinessFailuresEndAsTerminalsHoldingTheGate) {
  struct Case {
    const char* name;
    std::function<void()> script;
    floater_terminal::FloaterTerminalKind kind;
    std::string message;
    const char* log;
  };
  const std::vector<Case> cases{
      {"engine not ready", [this] { manager->engine = base::fail("Model loading"); },
       floater_terminal::FloaterTerminalKind::Error, "Model loading",
       "[Drevan] Voice engine is not ready for polish input: Model loading"},
      {"signed out", [this] { account->set_access_token(std::nullopt); }, floater_terminal::FloaterTerminalKind::NotReady,
       std::string(kLoginRequiredMessage),
       "[Drevan] Polish shortcut blocked by AI Voice LLM readiness: action_id=polish-key "
       "template_id=voice_input_cleanup error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery::testing::reset_delivery_runtime();
    clear_shortcut_gate();
    runtime->clear_gesture();
    *manager = flow_test::ScriptedSessionManager{};
    account->set_access_token("token-for-tests");
    c.script();
    (void)fake_windows->take_emitted();
    (void)companion->take();
    const auto token = hold(kAction);
    start(token);

    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    EXPECT_TRUE(manager->starts.empty());
    const auto pending = floater_terminal::pending_floater_terminal(app);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->kind, c.kind);
    EXPECT_EQ(current_shortcut_gate_token(), token);
    const auto errors = events("voice-input-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], c.message);
    EXPECT_EQ(errors[0]["sourceWindow"], "floater");
    EXPECT_EQ(errors[0]["surfaceGeneration"], pending->surface.as_wire());
    EXPECT_TRUE(floater_terminal::dismiss_with_reason(app, pending->surface,
                                                      delivery::CompanionSurfaceDismissReason::Escape)
                    .value_or(false));
    EXPECT_FALSE(current_shortcut_gate_token());
  }
}

TEST_F(PolishFlow, NotReadyTextsNeverShowTheRawError) {
  EXPECT_EQ(polish_not_ready_message("Murmex cloud: 请先登录后再使用语音输入 (401)"), kLoginRequiredMessage);
  EXPECT_EQ(polish_not_ready_message("LLM provider openai is not configured"), kLlmNotConfiguredMessage);
}

TEST_F(PolishFlow, GateAndAdmissionCases) {
  // The gate went to a newer press before the start ran: nothing is touched.
  auto token = hold(kAction);
  const auto newer = steal_gate();
  start(token);
  EXPECT_TRUE(logs.contains("reason=shortcut_action_inactive stage=entry"));
  EXPECT_EQ(current_shortcut_gate_token(), newer);
  EXPECT_TRUE(manager->calls.empty());

  // The same operation already records: nothing released.
  clear_shortcut_gate();
  runtime->clear_gesture();
  manager->admission = ShortcutVoiceStartAdmission::SameOperationActive;
  token = hold(kAction);
  start(token);
  EXPECT_TRUE(logs.contains("[Drevan] Polish shortcut start deduplicated: action_id=polish-key "
                            "template_id=voice_input_cleanup reason=same_shortcut_operation_active"));
  EXPECT_EQ(current_shortcut_gate_token(), token);

  // Another session records: the press is given back.
  manager->admission = ShortcutVoiceStartAdmission::VoiceAlreadyRecording;
  start(token);
  EXPECT_TRUE(logs.contains("[Drevan] Polish shortcut start skipped: action_id=polish-key "
                            "template_id=voice_input_cleanup reason=voice_already_recording"));
  EXPECT_FALSE(current_shortcut_gate_token());

  // Superseded while starting: the canceller owns the cleanup.
  runtime->clear_gesture();
  *manager = flow_test::ScriptedSessionManager{};
  manager->start_error = VoiceInputOperationError::cancelled();
  token = hold(kAction);
  start(token);
  EXPECT_TRUE(logs.contains("[Drevan] Polish voice startup cancelled before activation completed"));
  EXPECT_EQ(current_shortcut_gate_token(), token);

  // A start failure is told to the floater and the press given back.
  clear_shortcut_gate();
  runtime->clear_gesture();
  *manager = flow_test::ScriptedSessionManager{};
  manager->start_error = VoiceInputOperationError("Microphone busy");
  (void)fake_windows->take_emitted();
  token = hold(kAction);
  start(token);
  EXPECT_TRUE(logs.contains("[Drevan] Failed to start voice input for polish: Microphone busy"));
  EXPECT_EQ(events("voice-input-error").at(0)["message"], "Microphone busy");
  EXPECT_FALSE(current_shortcut_gate_token());
  EXPECT_FALSE(lease_held());
}

TEST_F(PolishFlow, StaleAndEmptyStopsChangeNothing) {
  // No session: nothing at all.
  stop(std::nullopt);
  EXPECT_TRUE(manager->calls.empty());

  const auto token = hold(kAction);
  start(token);
  const auto s = started_surface();
  (void)fake_windows->take_emitted();
  stop(VoiceSurfaceRevision{s.value + 100});
  EXPECT_TRUE(logs.contains("[VoicePolish] Ignoring stale stop command"));
  EXPECT_EQ(manager->calls.back(), "start polish floater");
  EXPECT_TRUE(voice_events().empty());
  EXPECT_EQ(current_shortcut_gate_token(), token);
}

}  // namespace
}  // namespace app_lib::shortcut::polish_flow
