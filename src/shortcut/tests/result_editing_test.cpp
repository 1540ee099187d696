// Editing a pending floater result by voice, over the real shortcut runtime (fake key
// state, manual clock), the real delivery runtime with a staged pending result, a
// scripted voice session manager and a recording Smart Assistant: admission and each of
// its refusals, the recording's start and stop, and the revision's outcomes, including a
// pending result that changes while the assistant answers and the product's assistant,
// which is not available.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/result_editing.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app_lib/delivery/staging.h"
#include "app_lib/local_agent/activity.h"
#include "app_lib/run.h"
#include "app_lib/shortcut/ask_flows.h"
#include "app_lib/shortcut_core/registry.h"
#include "flow_fixture.h"

namespace app_lib::shortcut::result_editing {
namespace {

using namespace std::chrono_literals;
using ask_flows::PendingSmartAssistantTurn;
using ask_flows::SmartAssistantAppContext;
using ask_flows::SmartAssistantResultPresentation;
using delivery::PendingDeliveryState;
using flow_test::FlowTest;
using voice_input::VoiceInputOperationError;

constexpr const char* kAction = "edit-key";
constexpr const char* kTemplate = "voice_input_cleanup";
constexpr const char* kDraft = "Draft text for the team.";
const SmartAssistantResultPresentation kPreview{local_agent::ResultPreview{}};
// A staged revision is finished as applied with the answer.
const SmartAssistantResultPresentation kReplacement{
    local_agent::ResultSelectionReplacement{local_agent::SmartAssistantSelectionReplacementOutcome::Applied}};

// What the next answer holds; each answer is a fresh turn that owns a session guard.
struct ScriptedAnswer {
  std::string content = "Short draft.";
  bool staged_flash_note = false;
  bool staged_personalization = false;
};

// A turn as the assistant gives it, on a session of its own (the guard frees it when the
// turn is dropped).
inline PendingSmartAssistantTurn make_turn(const ScriptedAnswer& scripted) {
  static std::atomic<int> next{0};
  const std::string session = "smart-assistant-test-" + std::to_string(next.fetch_add(1));
  auto guard = local_agent::begin_session_turn(session);
  EXPECT_TRUE(guard) << guard.error();
  PendingSmartAssistantTurn turn(std::move(*guard));
  turn.content = scripted.content;
  turn.session_id = session;
  turn.turn_id = "turn-1";
  if (scripted.staged_flash_note) turn.staged_flash_note = local_agent::flash_note::StagedFlashNote{};
  if (scripted.staged_personalization) {
    turn.staged_personalization = local_agent::personalization::StagedPersonalization{};
  }
  return turn;
}

// The Smart Assistant as a recorder: every answer and finish with its arguments, a
// scripted answer, and a hook that runs while the answer is being made.
class RecordingAssistant final : public ask_flows::AskAnythingFlows {
 public:
  struct Asked {
    std::optional<SmartAssistantAppContext> app_context;
    std::string question;
    std::optional<std::string> selected_text;
    VoiceSurfaceRevision revision;
    bool result_revision = false;
  };
  struct Finished {
    SmartAssistantResultPresentation presentation;
    std::string text;
    friend bool operator==(const Finished&, const Finished&) = default;
  };

  using Scripted = ScriptedAnswer;
  base::Result<Scripted> answer{Scripted{}};
  base::Status finish_answer{};
  std::function<void()> while_answering;
  std::vector<Asked> asked;
  std::vector<Finished> finished;

  boost::asio::awaitable<base::Status> start_ask_anything_async(AppHandle, std::string, DeliveryOperationReceipt,
                                                                VoiceShortcutActivationMode,
                                                                ShortcutStartTrigger) override {
    co_return base::fail("not scripted");
  }
  boost::asio::awaitable<void> stop_ask_anything_async(std::optional<VoiceSurfaceRevision>, AppHandle) override {
    co_return;
  }
  boost::asio::awaitable<void> cancel_ask_anything_async(std::optional<VoiceSurfaceRevision>, AppHandle) override {
    co_return;
  }
  boost::asio::awaitable<base::Status> begin_screenshot(AppHandle, std::string, DeliveryOperationReceipt) override {
    co_return base::fail("not scripted");
  }
  boost::asio::awaitable<base::Result<PendingSmartAssistantTurn>> answer_ask_anything(
      std::optional<SmartAssistantAppContext> app_context, AppHandle, std::string question,
      std::optional<std::string> selected_text, VoiceSurfaceRevision revision, bool result_revision) override {
    asked.push_back({std::move(app_context), std::move(question), std::move(selected_text), revision, result_revision});
    if (while_answering) while_answering();
    if (!answer) co_return std::unexpected(answer.error());
    co_return make_turn(*answer);
  }
  boost::asio::awaitable<base::Status> finalize_ask_anything_turn(PendingSmartAssistantTurn,
                                                                  SmartAssistantResultPresentation presentation,
                                                                  AppHandle, std::string text) override {
    finished.push_back({presentation, std::move(text)});
    co_return finish_answer;
  }
};

class EditingBench : public FlowTest {
 protected:
  explicit EditingBench(bool product_assistant) {
    AppOptions options;
    register_shortcut_flows_module(options, manager, product_assistant ? nullptr : assistant);
    for (auto& module : options.modules) module(app);
    registry = std::make_shared<ShortcutRegistry>(shortcuts, runtime);
    app.manage<ShortcutRegistry>(registry);
  }
  ~EditingBench() override { testing::set_admission_observer({}); }

  // A held press whose turn left `text` pending on surface S (the process in its editable
  // result-ready phase), released, then the same shortcut held again: the edit's hold.
  void stage_and_hold_again(std::string text = kDraft) {
    token = hold(kAction);
    const auto begun = begin_and_bind_shortcut_voice_surface(kAction, token);
    ASSERT_TRUE(begun);
    s = *begun;
    delivery::StagingRequest staging;
    staging.source_text = "draft text for the team";
    staging.text = std::move(text);
    staging.template_id = kTemplate;
    staging.source_window = "floater";
    staging.focused_app = delivery::FocusedAppProfileContext{"com.apple.TextEdit", "TextEdit", 42, std::nullopt};
    const auto staged =
        delivery::stage_pending_delivery(app, std::move(staging), DeliveryOperationReceipt{token, {}, s});
    ASSERT_EQ(staged.kind(), delivery::TextDeliveryOutcome::Kind::StagedOnFloater);
    lift();
    runtime->tick();  // the release of the first press
    EXPECT_EQ(hold(kAction), token);
    ASSERT_TRUE(runtime->process());
    ASSERT_EQ(runtime->process()->phase, VoiceProcessPhase::ResultReady);
    ASSERT_TRUE(runtime->process()->editable);
    (void)fake_windows->take_emitted();
    (void)companion->take();
  }
  // The edit's key is tracked as pressed again (its keys are still down).
  void press_again() {
    runtime->press(ShortcutAction{kAction, "Cmd+Shift+Space", VoiceShortcutActivationMode::LongPress, {}, {}});
  }
  void start() { drive(start_ready_result_editing_async(DeliveryOperationReceipt{token, {}, s}, app, kAction)); }
  void stop(std::optional<VoiceSurfaceRevision> expected) { drive(stop_ready_result_editing_async(expected, app)); }
  // The surface the recording started on (the edit's surface N).
  [[nodiscard]] VoiceSurfaceRevision n() const {
    EXPECT_EQ(manager->starts.size(), 1u);
    return manager->starts.empty() ? VoiceSurfaceRevision{} : *manager->starts[0].existing_surface_generation;
  }
  [[nodiscard]] std::optional<delivery::PendingPolishConfirmation> pending() const {
    auto& state = delivery::delivery_runtime();
    std::lock_guard lock(state.pending_mu);
    return state.pending;
  }
  void set_pending_state(PendingDeliveryState state) {
    auto& delivery_state = delivery::delivery_runtime();
    std::lock_guard lock(delivery_state.pending_mu);
    delivery_state.pending->state = state;
  }
  // How often the floater was shown the pending result again, and on which surfaces.
  [[nodiscard]] std::vector<std::string> refreshes() const {
    std::vector<std::string> out;
    for (const auto& e : events("manual-delivery-ready")) out.push_back(e["surfaceGeneration"].get<std::string>());
    return out;
  }
  [[nodiscard]] bool editable_ready() const {
    const auto p = runtime->process();
    return p && p->token == token && p->phase == VoiceProcessPhase::ResultReady && p->editable;
  }
  [[nodiscard]] std::size_t started() const {
    return static_cast<std::size_t>(std::count_if(manager->calls.begin(), manager->calls.end(),
                                                  [](const std::string& c) { return c.starts_with("start"); }));
  }

  std::shared_ptr<RecordingAssistant> assistant = std::make_shared<RecordingAssistant>();
  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts =
      std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<ShortcutRegistry> registry;
  ShortcutGateToken token = 0;
  VoiceSurfaceRevision s{};
};

class ResultEditing : public EditingBench {
 protected:
  ResultEditing() : EditingBench(false) {}
};

TEST_F(ResultEditing, AHeldEditRecordsOnANewSurfaceAndStagesTheAnswer) {
  stage_and_hold_again();
  start();

  const auto edit = n();
  EXPECT_NE(edit, s);
  EXPECT_EQ(voice_surface::current_voice_surface(), edit);
  EXPECT_EQ(manager->calls, (std::vector<std::string>{"engine", "start polish floater"}));
  const auto& request = manager->starts[0];
  EXPECT_EQ(request.mode, "polish");
  EXPECT_EQ(request.activation, "ptt");
  EXPECT_FALSE(request.polish);  // the instruction itself is not polished
  EXPECT_EQ(request.receipt, (DeliveryOperationReceipt{token, {}, edit}));
  // The pending result moved with the process onto the new surface; it keeps the gate.
  EXPECT_EQ(delivery::pending_floater_surface_revision(), edit);
  EXPECT_EQ(runtime->process()->surface, edit);
  const auto starting = events("voice-input-starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0], *base::json::parse(fmt::format(
                             R"({{"surfaceGeneration":"{}","mode":"polish","sourceWindow":"floater",)"
                             R"("sourceActionId":"edit-key","templateId":"voice_input_cleanup",)"
                             R"("targetLanguage":null,"resultRevision":true}})",
                             edit.as_wire())));
  EXPECT_EQ(companion->take(), std::vector<std::string>{"show " + edit.as_wire()});
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!shortcuts->is_registered("Escape") && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_TRUE(shortcuts->is_registered("Enter"));
  EXPECT_TRUE(shortcuts->is_registered("Escape"));

  manager->asr_text = "  make it shorter ";
  manager->text = "Make it shorter.";
  assistant->answer->content = "  Short draft.\n";
  lift();
  stop(edit);

  EXPECT_EQ(manager->calls.back(), "stop floater " + edit.as_wire());
  // The revision is announced as the pending result of the same surface.
  EXPECT_EQ(voice_events(), (std::vector<std::string>{"voice-input-starting " + edit.as_wire(),
                                                      "voice-input-processing " + edit.as_wire(),
                                                      "voice-input-done " + edit.as_wire()}));
  ASSERT_EQ(assistant->asked.size(), 1u);
  const auto& asked = assistant->asked[0];
  EXPECT_EQ(asked.question, "make it shorter");
  EXPECT_EQ(asked.selected_text, kDraft);
  EXPECT_EQ(asked.revision, edit);
  EXPECT_TRUE(asked.result_revision);
  EXPECT_EQ(asked.app_context, (SmartAssistantAppContext{std::string("TextEdit"), std::string("com.apple.TextEdit")}));
  EXPECT_EQ(assistant->finished, (std::vector<RecordingAssistant::Finished>{
                                     {kReplacement, "Short draft."}}));
  const auto revised = pending();
  ASSERT_TRUE(revised);
  EXPECT_EQ(revised->text, "Short draft.");
  EXPECT_EQ(revised->state, PendingDeliveryState::AwaitingConfirmation);
  EXPECT_EQ(revised->surface_generation, edit);
  EXPECT_EQ(refreshes(), std::vector<std::string>{edit.as_wire()});
  // Still pending: the gate stays with it, editable again for a further edit.
  EXPECT_EQ(current_shortcut_gate_token(), token);
  EXPECT_TRUE(editable_ready());
}

// Every refusal before the recording starts leaves the pending result as it was; each
// either shows it again, puts the process back into its editable result-ready phase, or
// (when the gate went to someone else) does nothing at all.
TEST_F(ResultEditing, AdmissionRefusals) {
  enum class Way { Nothing, Restore, Refresh };
  struct Case {
    const char* name;
    std::function<void()> before;  // before the start
    std::function<void(std::string_view)> during;  // the session manager's calls and the admission steps
    Way way;
    const char* log;
    bool rolled_back;  // the reserved surface was given up: the one before is current again
    bool moved_back;   // the pending result is back on its own surface
  };
  const std::vector<Case> cases{
      {"released before the start", [this] { lift(); }, {}, Way::Refresh, nullptr, false, false},
      {"the gate went to a newer press",
       [this] {
         (void)steal_gate();
         press_again();  // finishing the gate forgot the press; the key is still down
       },
       {}, Way::Nothing, nullptr, false, false},
      {"no pending result", [this] { set_pending_state(PendingDeliveryState::Delivering); }, {}, Way::Restore,
       "[Shortcut] Voice result-editing admission rejected without editable pending result action_id=edit-key", false,
       false},
      {"its surface is not current", [] { (void)voice_surface::begin_voice_surface(); }, {}, Way::Restore,
       "[Shortcut] Voice result-editing admission rejected without editable pending result action_id=edit-key", false,
       false},
      {"a voice session is active", [this] { manager->active = flow_test::ActiveSessionView{VoiceSurfaceRevision{9}}; },
       {}, Way::Refresh, nullptr, false, false},
      {"the engine is not ready", [this] { manager->engine = base::fail("Voice engine is loading"); }, {}, Way::Refresh,
       "[Shortcut] Voice editing engine is not ready: Voice engine is loading", false, false},
      {"the gate was taken while the engine got ready", {},
       [this](std::string_view step) {
         if (step == "engine") (void)steal_gate();
       },
       Way::Nothing, nullptr, false, false},
      {"the language model is not ready", [this] { account->set_access_token(std::nullopt); }, {}, Way::Refresh,
       "[Shortcut] Voice editing LLM is not ready: ", false, false},
      {"the pending result is taken during admission", {},
       [](std::string_view step) {
         if (step == "reserved") (void)delivery::take_pending_awaiting_confirmation(std::nullopt);
       },
       Way::Restore, "[Shortcut] Voice result-editing admission lost pending result action_id=edit-key", true, false},
      {"ownership is lost during admission", {},
       [this](std::string_view step) {
         if (step == "rebound") (void)finish_shortcut_gate_if_token(token);
       },
       Way::Nothing, "[Shortcut] Voice result-editing admission lost shortcut ownership action_id=edit-key", true,
       true},
      {"a newer surface is begun during admission", {},
       [](std::string_view step) {
         if (step == "bound") (void)voice_surface::begin_voice_surface();
       },
       Way::Nothing, "[Shortcut] Voice result-editing surface was superseded during admission action_id=edit-key",
       false, false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery::testing::reset_delivery_runtime();
    clear_shortcut_gate();
    runtime->clear_gesture();
    *manager = flow_test::ScriptedSessionManager{};
    account->set_access_token("token-for-tests");
    logs.clear();
    stage_and_hold_again();
    (void)mark_shortcut_result_ready_if_token(token, false);  // so that a restore shows
    if (c.before) c.before();
    manager->before = c.during;
    testing::set_admission_observer(c.during);
    const auto surface_before = voice_surface::current_voice_surface();
    start();
    testing::set_admission_observer({});

    EXPECT_EQ(started(), 0u);
    EXPECT_TRUE(events("voice-input-starting").empty());
    EXPECT_EQ(refreshes(), c.way == Way::Refresh ? std::vector<std::string>{s.as_wire()} : std::vector<std::string>{});
    if (runtime->process() && runtime->process()->token == token) {
      EXPECT_EQ(runtime->process()->editable, c.way != Way::Nothing);
    }
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    if (c.rolled_back) {
      EXPECT_EQ(voice_surface::current_voice_surface(), surface_before);
    }
    if (c.moved_back) {
      EXPECT_EQ(delivery::pending_floater_surface_revision(), s);
    }
    (void)fake_windows->take_emitted();
  }
}

// After admission: a release before the recording starts shows the pending result again
// on the new surface; a failed start does the same; a release while the start ran stops
// the recording at once.
TEST_F(ResultEditing, RecordingStart) {
  struct Case {
    const char* name;
    std::function<void(std::string_view)> during;
    std::optional<VoiceInputOperationError> start_error;
    bool started;
    bool stopped;
    const char* log;
  };
  const std::vector<Case> cases{
      {"released before the recording starts",
       [this](std::string_view step) {
         if (step == "bound") lift();
       },
       std::nullopt, false, false, nullptr},
      {"start overtaken", {}, VoiceInputOperationError::superseded(), true, false,
       "[Shortcut] Voice result-editing startup cancelled"},
      {"start fails", {}, VoiceInputOperationError("Microphone is unavailable"), true, false,
       "[Shortcut] Failed to start voice editing capture: Microphone is unavailable"},
      {"released while the start runs",
       [this](std::string_view step) {
         if (step == "start") lift();
       },
       std::nullopt, true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery::testing::reset_delivery_runtime();
    clear_shortcut_gate();
    runtime->clear_gesture();
    *manager = flow_test::ScriptedSessionManager{};
    assistant->asked.clear();
    logs.clear();
    stage_and_hold_again();
    manager->start_error = c.start_error;
    manager->before = c.during;
    testing::set_admission_observer(c.during);
    start();
    testing::set_admission_observer({});

    const auto edit = voice_surface::current_voice_surface();
    ASSERT_TRUE(edit);
    EXPECT_NE(*edit, s);
    EXPECT_EQ(events("voice-input-starting").size(), 1u);
    EXPECT_EQ(started(), c.started ? 1u : 0u);
    EXPECT_EQ(manager->calls.back() == "stop floater " + edit->as_wire(), c.stopped);
    if (c.stopped) {
      EXPECT_EQ(assistant->asked.size(), 1u);  // the stop went on to the revision
    } else {
      EXPECT_EQ(refreshes(), std::vector<std::string>{edit->as_wire()});
      EXPECT_EQ(delivery::pending_floater_surface_revision(), edit);
      EXPECT_TRUE(editable_ready());
    }
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    (void)fake_windows->take_emitted();
  }
}

// The stop by what the session manager answers, before any revision is asked for.
TEST_F(ResultEditing, StopOutcomes) {
  struct Case {
    const char* name;
    std::function<void()> script;
    bool stale;  // the stop names an older surface
    bool refreshed;
    bool gate_kept;
    const char* log;
  };
  const std::vector<Case> cases{
      {"no session", [this] { manager->active.reset(); }, false, true, true, nullptr},
      {"a stale stop", [] {}, true, false, true, "[VoicePolish] Ignoring stale result-editing stop command"},
      {"stop overtaken", [this] { manager->stop_error = VoiceInputOperationError::cancelled(); }, false, true, true,
       "[Shortcut] Voice result-editing stop completed after cancellation"},
      {"stop fails", [this] { manager->stop_error = VoiceInputOperationError("Not recording"); }, false, true, true,
       "[Shortcut] Failed to stop voice editing capture: Not recording"},
      {"the stopped turn lost its surface", [this] { manager->drop_surface_on_stop = true; }, false, false, false,
       nullptr},
      {"nothing was said", [this] { manager->asr_text = " "; manager->text = "\n"; }, false, true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery::testing::reset_delivery_runtime();
    clear_shortcut_gate();
    runtime->clear_gesture();
    *manager = flow_test::ScriptedSessionManager{};
    assistant->asked.clear();
    logs.clear();
    stage_and_hold_again();
    start();
    const auto edit = n();
    c.script();
    lift();
    (void)fake_windows->take_emitted();
    stop(c.stale ? s : edit);

    EXPECT_TRUE(assistant->asked.empty());
    EXPECT_EQ(refreshes(), c.refreshed ? std::vector<std::string>{edit.as_wire()} : std::vector<std::string>{});
    EXPECT_EQ(current_shortcut_gate_token().has_value(), c.gate_kept);
    EXPECT_EQ(pending()->text, kDraft);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
  }
}

// The edit's stop could not reach the pipeline: the capture's session is cancelled (its
// words dropped, the pending result kept), so a later press finds no session still
// recording.
TEST_F(ResultEditing, AFailedStopEndsTheCaptureAndTheNextHoldEditsAgain) {
  stage_and_hold_again();
  start();
  const auto edit = n();
  manager->stop_error = VoiceInputOperationError("Failed to stop voice turn: channel closed");
  manager->cancel_text = "make it shorter";
  lift();
  stop(edit);

  EXPECT_EQ(manager->calls.back().substr(0, 6), "cancel");
  EXPECT_FALSE(manager->active_view());
  EXPECT_TRUE(assistant->asked.empty());
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->text, kDraft);
  EXPECT_TRUE(logs.contains("[Shortcut] Ended the editing capture a failed stop left surface=" + edit.as_wire()));
}

// Escape while the edit's capture stops, before or after the key's release: the capture
// is stopped once, its words are dropped and the pending result is shown again as it
// was, whichever of the two reached the capture first. The first stop is held in the
// session manager until the other has come.
TEST_F(ResultEditing, EscapeDropsTheInstructionWhicheverOfItAndTheReleaseComesFirst) {
  for (const bool escape_first : {true, false}) {
    SCOPED_TRACE(escape_first ? "Escape, then the release" : "the release, then Escape");
    delivery::testing::reset_delivery_runtime();
    clear_shortcut_gate();
    runtime->clear_gesture();
    *manager = flow_test::ScriptedSessionManager{};
    assistant->asked.clear();
    stage_and_hold_again();
    start();
    const auto edit = n();
    (void)fake_windows->take_emitted();

    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int stops = 0;
    manager->before = [&](std::string_view call) {
      if (call != "stop") return;
      std::unique_lock lock(mu);
      ++stops;
      cv.notify_all();
      if (stops == 1) cv.wait(lock, [&] { return open; });
    };
    lift();
    const std::optional<VoiceSurfaceRevision> expected = edit;
    auto escape = [&]() -> boost::asio::awaitable<void> {
      (void)co_await end_ready_result_editing_by_key(expected, app, false);
    };
    auto first = escape_first ? rt.spawn(escape()) : rt.spawn(stop_ready_result_editing_async(expected, app));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return stops == 1; })) << "the first stop never came";
    }
    if (escape_first) {
      stop(expected);
    } else {
      drive(escape());
    }
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!first.is_finished() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_TRUE(first.is_finished());
    ASSERT_TRUE(first.blocking_join());
    manager->before = {};

    EXPECT_TRUE(assistant->asked.empty()) << "the instruction was applied";
    EXPECT_EQ(std::count_if(manager->calls.begin(), manager->calls.end(),
                            [](const std::string& c) { return c.starts_with("stop"); }),
              1);
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->text, kDraft);
    EXPECT_EQ(refreshes(), std::vector<std::string>{edit.as_wire()});
    EXPECT_EQ(current_shortcut_gate_token(), token);
  }
}

// The revision by the assistant's answer and by what happened to the pending result
// meanwhile.
TEST_F(ResultEditing, RevisionOutcomes) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string pending_text;  // afterwards
    std::vector<RecordingAssistant::Finished> finished;
    std::size_t shown;  // "manual-delivery-ready" events: each refresh, and each staged revision
    const char* log;
  };
  const auto turn = [](std::string answer) { return RecordingAssistant::Scripted{std::move(answer)}; };
  const std::vector<Case> cases{
      {"the answer equals the pending text", [&] { assistant->answer = turn(std::string(" ") + kDraft + "\n"); },
       kDraft, {{kPreview, "未更新待确认结果。"}}, 1, nullptr},
      {"confirmed while the assistant answered",
       [this] {
         assistant->while_answering = [] { (void)delivery::take_pending_awaiting_confirmation(std::nullopt); };
       },
       kDraft, {{kPreview, "待确认结果已发生变化，未应用本次修订。"}}, 0, nullptr},
      {"revised elsewhere while the assistant answered an unchanged text",
       [&] {
         assistant->answer = turn(kDraft);
         assistant->while_answering = [this] {
           ASSERT_TRUE(delivery::stage_revised_pending_delivery_if_current(app, *pending(), kDraft));
         };
       },
       kDraft, {{kPreview, "待确认结果已发生变化，未应用本次修订。"}}, 1, nullptr},
      {"a flash note was staged",
       [this] { assistant->answer->staged_flash_note = true; }, kDraft, {}, 1,
       "[Shortcut] Failed to apply voice editing instruction: Smart Assistant result revision cannot stage mutation "
       "tools."},
      {"a personalization was staged",
       [this] { assistant->answer->staged_personalization = true; }, kDraft, {}, 1,
       "[Shortcut] Failed to apply voice editing instruction: Smart Assistant result revision cannot stage mutation "
       "tools."},
      {"the assistant fails", [this] { assistant->answer = base::fail("model overloaded"); }, kDraft, {}, 1,
       "[Shortcut] Failed to apply voice editing instruction: model overloaded"},
      {"finishing the turn fails", [this] { assistant->finish_answer = base::fail("Local agent message is empty"); },
       "Short draft.", {{kReplacement, "Short draft."}}, 2,
       "[Shortcut] Failed to apply voice editing instruction: Local agent message is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery::testing::reset_delivery_runtime();
    clear_shortcut_gate();
    runtime->clear_gesture();
    *manager = flow_test::ScriptedSessionManager{};
    *assistant = RecordingAssistant{};
    manager->asr_text = "make it shorter";
    logs.clear();
    stage_and_hold_again();
    start();
    const auto edit = n();
    c.script();
    lift();
    (void)fake_windows->take_emitted();
    stop(edit);

    EXPECT_EQ(assistant->asked.size(), 1u);
    EXPECT_EQ(assistant->finished, c.finished);
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->text, c.pending_text);
    EXPECT_EQ(refreshes().size(), c.shown);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    // Whatever the outcome, the gate stays with the pending result.
    EXPECT_EQ(current_shortcut_gate_token(), token);
  }
}

// A result being delivered, whose delivery failed, or that waits for a manual send is
// never revised, even when it changed state while the instruction was recorded.
TEST_F(ResultEditing, TerminalResultsAreNeverRevised) {
  for (const auto state : {PendingDeliveryState::Delivering, PendingDeliveryState::DeliveryFailed,
                           PendingDeliveryState::ManualSendRequired}) {
    const std::string name(delivery::debug_name(state));
    SCOPED_TRACE(name);
    delivery::testing::reset_delivery_runtime();
    clear_shortcut_gate();
    runtime->clear_gesture();
    *manager = flow_test::ScriptedSessionManager{};
    *assistant = RecordingAssistant{};
    logs.clear();
    stage_and_hold_again();
    start();
    const auto edit = n();
    set_pending_state(state);
    lift();
    stop(edit);

    EXPECT_TRUE(assistant->asked.empty());
    EXPECT_EQ(pending()->text, kDraft);
    EXPECT_EQ(pending()->state, state);
    EXPECT_TRUE(logs.contains("[VoiceDelivery] Ignored revision for terminal delivery result state=" + name));
  }
}

class ResultEditingProduct : public EditingBench {
 protected:
  ResultEditingProduct() : EditingBench(true) {}
};

// The product's Smart Assistant cannot run here (this bench has no database): the
// revision fails before any request, the failure is logged, and the pending result is
// shown again with its gate kept.
TEST_F(ResultEditingProduct, AFailingAssistantKeepsThePendingResult) {
  stage_and_hold_again();
  start();
  const auto edit = n();
  manager->asr_text = "make it shorter";
  lift();
  stop(edit);

  EXPECT_TRUE(logs.contains("[Shortcut] Failed to apply voice editing instruction: app sqlite pool state is not managed"));
  EXPECT_EQ(refreshes(), std::vector<std::string>{edit.as_wire()});
  EXPECT_EQ(pending()->text, kDraft);
  EXPECT_EQ(current_shortcut_gate_token(), token);
  EXPECT_TRUE(editable_ready());
}

}  // namespace
}  // namespace app_lib::shortcut::result_editing
