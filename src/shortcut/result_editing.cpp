// Ready-result editing: admission and recording of a spoken instruction, its stop, and
// the revision of the pending result through the Smart Assistant.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/result_editing.h"

#include <mutex>
#include <utility>

#include "app_lib/delivery/staging.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/ipc/events.h"
#include "app_lib/shortcut/ask_flows.h"
#include "app_lib/shortcut/flow_services.h"
#include "app_lib/shortcut/polish_flow.h"
#include "app_lib/shortcut/targets.h"
#include "app_lib/shortcut/voice_flow.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_session/dictation_stop.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::shortcut::result_editing {
namespace {

constexpr base::log::Target kResultEditingLog{"app_lib::shortcut::result_editing"};

using ask_flows::PendingSmartAssistantTurn;
using ask_flows::SmartAssistantAppContext;
using ask_flows::SmartAssistantResultPresentation;
using delivery::PendingDeliveryState;
using delivery::PendingPolishConfirmation;

const std::string kSourceWindow{polish_flow::kPolishSourceWindow};

// Shows the pending result again on its surface and puts the process back into its
// result-ready phase.
void refresh(const AppHandle& app) { (void)delivery::refresh_pending_floater_confirmation(app); }

// Puts the receipt's process back into its editable result-ready phase.
void restore(const DeliveryOperationReceipt& receipt) {
  if (receipt.gate_token) (void)mark_shortcut_result_ready_if_token(*receipt.gate_token, true);
}

bool owned(std::string_view action_id, const DeliveryOperationReceipt& receipt) {
  return voice_flow::gate_is_current(action_id, receipt);
}

// The tests' view into the admission steps (testing::set_admission_observer); empty in
// the product.
std::mutex& observer_mutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& observer_locked() {
  static std::function<void(std::string_view)> observer;
  return observer;
}
void observe(std::string_view step) {
  std::function<void(std::string_view)> observer;
  {
    std::lock_guard lock(observer_mutex());
    observer = observer_locked();
  }
  if (observer) observer(step);
}

std::optional<PendingPolishConfirmation> pending_copy() {
  auto& rt = delivery::delivery_runtime();
  std::lock_guard lock(rt.pending_mu);
  return rt.pending;
}

boost::asio::awaitable<void> register_process_layer_task(AppHandle app, ShortcutGateToken token) {
  auto registry = app.try_state<ShortcutRegistry>();
  auto runtime = installed_shortcut_runtime();
  if (!registry || !runtime) co_return;
  // Only while the process is still on: a finished gate would leave Enter and Escape taken.
  auto registered = registry->register_voice_process_layer_if([&] {
    const auto process = runtime->process();
    return process && process->token == token && !process->closing;
  });
  if (!registered) {
    kResultEditingLog.warn("[Shortcut] Failed to register voice-process keyboard layer for result editing: {}", registered.error());
  }
  co_return;
}

// The voice-process layer (Enter and Escape) is registered by a task of its own; without
// a shortcut registry there is nothing to register.
void request_voice_process_layer(const AppHandle& app, const DeliveryOperationReceipt& receipt) {
  if (!receipt.gate_token || !app.try_state<ShortcutRegistry>()) return;
  (void)app.runtime().spawn(register_process_layer_task(app, *receipt.gate_token));
}

// A stop that could not reach the pipeline leaves the editing capture's session behind,
// and later presses would find a session recording. It is cancelled; its words were an
// instruction for the pending result, which stays as it was, so they are dropped.
boost::asio::awaitable<void> end_editing_capture_left_by_failed_stop(AppHandle app, VoiceSurfaceRevision surface) {
  auto& services = flows::voice_session_services(app);
  auto ending = voice_input::cancel_session_left_by_failed_stop(app, services, kSourceWindow, surface);
  const auto outcome = co_await std::move(ending);
  if (!outcome) co_return;
  const auto& cancelled = *outcome;
  if (!cancelled) {
    kResultEditingLog.warn("[Shortcut] Could not end the editing capture a failed stop left: {}", cancelled.error());
    co_return;
  }
  kResultEditingLog.warn("[Shortcut] Ended the editing capture a failed stop left surface={}", surface.as_wire());
}

// How an editing capture ends: one stop for it, whichever of the release, Enter and
// Escape asks first, and Escape's word final in either order. A stop that runs when
// Escape comes drops the words it gets back; a stop asked for after Escape finds the
// capture ended already.
struct CaptureEnding {
  std::mutex mu;
  std::optional<VoiceSurfaceRevision> stopping;  // the capture a stop runs for
  std::optional<VoiceSurfaceRevision> dropped;   // the capture Escape dropped
};
CaptureEnding& capture_ending() {
  static CaptureEnding ending;
  return ending;
}
// A new capture on `surface`: nothing of an earlier one with that number is left.
void forget_capture_ending(VoiceSurfaceRevision surface) {
  auto& e = capture_ending();
  std::lock_guard lock(e.mu);
  if (e.stopping == surface) e.stopping.reset();
  if (e.dropped == surface) e.dropped.reset();
}
void drop_capture(VoiceSurfaceRevision surface) {
  auto& e = capture_ending();
  std::lock_guard lock(e.mu);
  e.dropped = surface;
}
bool capture_dropped(VoiceSurfaceRevision surface) {
  auto& e = capture_ending();
  std::lock_guard lock(e.mu);
  return e.dropped == surface;
}
// The claim to run the capture's one stop, released when it goes.
class StopClaim {
 public:
  explicit StopClaim(VoiceSurfaceRevision surface) : surface_(surface) {
    auto& e = capture_ending();
    std::lock_guard lock(e.mu);
    if (e.stopping == surface) return;
    e.stopping = surface;
    held_ = true;
  }
  ~StopClaim() {
    if (!held_) return;
    auto& e = capture_ending();
    std::lock_guard lock(e.mu);
    if (e.stopping == surface_) e.stopping.reset();
  }
  StopClaim(const StopClaim&) = delete;
  StopClaim& operator=(const StopClaim&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  VoiceSurfaceRevision surface_;
  bool held_ = false;
};

}  // namespace

boost::asio::awaitable<void> start_ready_result_editing_async(DeliveryOperationReceipt receipt, AppHandle app,
                                                              std::string action_id) {
  if (!shortcut_gesture_is_held()) {
    refresh(app);
    co_return;
  }
  if (!owned(action_id, receipt)) co_return;
  const auto pending_surface = delivery::pending_floater_surface_revision();
  if (!pending_surface || !voice_surface::is_current_voice_surface(*pending_surface)) {
    restore(receipt);
    kResultEditingLog.info("[Shortcut] Voice result-editing admission rejected without editable pending result action_id={}",
              action_id);
    co_return;
  }

  auto& services = flows::voice_session_services(app);
  auto looking = services.active_session(app);
  const auto active = co_await std::move(looking);
  if (!owned(action_id, receipt)) co_return;
  if (active) {
    refresh(app);
    co_return;
  }

  auto readying = services.ensure_voice_engine_ready(app);
  const auto engine = co_await std::move(readying);
  if (!engine) {
    kResultEditingLog.error("[Shortcut] Voice editing engine is not ready: {}", engine.error());
    refresh(app);
    co_return;
  }
  if (!owned(action_id, receipt)) co_return;
  if (auto llm_ready = polish_flow::validate_polish_llm_ready(app); !llm_ready) {
    kResultEditingLog.warn("[Shortcut] Voice editing LLM is not ready: {}", llm_ready.error());
    refresh(app);
    co_return;
  }

  // Admission: reserve, move the pending result, bind the process, commit. A reservation
  // dropped on the way out rolls the current surface back.
  std::optional<VoiceSurfaceRevision> surface;
  {
    auto reservation = voice_surface::reserve_voice_surface();
    const VoiceSurfaceRevision reserved = reservation.revision();
    observe("reserved");
    const auto previous = delivery::pending_floater_surface_revision();
    if (!previous || !delivery::rebind_pending_voice_surface(reserved)) {
      restore(receipt);
      kResultEditingLog.info("[Shortcut] Voice result-editing admission lost pending result action_id={}", action_id);
      co_return;
    }
    observe("rebound");
    if (!receipt.gate_token || !bind_shortcut_voice_surface(action_id, *receipt.gate_token, reserved)) {
      (void)delivery::rebind_pending_voice_surface(*previous);
      restore(receipt);
      kResultEditingLog.info("[Shortcut] Voice result-editing admission lost shortcut ownership action_id={}", action_id);
      co_return;
    }
    observe("bound");
    if (!std::move(reservation).commit()) {
      kResultEditingLog.info("[Shortcut] Voice result-editing surface was superseded during admission action_id={}", action_id);
      co_return;
    }
    surface = reserved;
  }
  const VoiceSurfaceRevision n = *surface;
  forget_capture_ending(n);

  request_voice_process_layer(app, receipt);
  (void)targets::emit_current_surface_event(
      app, n,
      ipc::event::VoiceInputStarting{n.as_wire(), "polish", kSourceWindow, action_id, delivery::pending_polish_template_id(),
                                     std::nullopt, true});
  voice_flow::show_floater(app, n);

  if (!shortcut_gesture_is_held() || !shortcut_action_is_active(action_id)) {
    refresh(app);
    co_return;
  }

  DeliveryOperationReceipt recording = receipt;
  recording.surface_generation = n;
  voice_input::VoiceStartRequest request;
  request.existing_surface_generation = n;
  request.receipt = recording;
  request.mode = "polish";
  request.activation = "ptt";
  request.source_window = kSourceWindow;
  auto starting = services.start(app, std::move(request));
  const auto started = co_await std::move(starting);
  if (!started) {
    if (voice_input::overtaken(started.error())) {
      kResultEditingLog.info("[Shortcut] Voice result-editing startup cancelled");
    } else {
      kResultEditingLog.error("[Shortcut] Failed to start voice editing capture: {}", started.error().into_message());
    }
    refresh(app);
    co_return;
  }
  if (shortcut_gesture_is_held()) co_return;
  std::optional<VoiceSurfaceRevision> expected = n;
  auto stopping = stop_ready_result_editing_async(expected, app);
  co_await std::move(stopping);
}

boost::asio::awaitable<void> stop_ready_result_editing_async(std::optional<VoiceSurfaceRevision> expected_surface,
                                                             AppHandle app) {
  auto& services = flows::voice_session_services(app);
  auto looking = services.active_session(app);
  const auto active = co_await std::move(looking);
  if (!active || !active->surface) {
    refresh(app);
    co_return;
  }
  if (expected_surface && *expected_surface != *active->surface) {
    kResultEditingLog.info("[VoicePolish] Ignoring stale result-editing stop command");
    co_return;
  }
  const VoiceSurfaceRevision z = *active->surface;
  // Escape dropped the capture: its own stop ends it and shows the result again.
  if (capture_dropped(z)) co_return;
  const StopClaim claim(z);
  if (!claim.held()) {
    kResultEditingLog.info("[Shortcut] Voice result-editing stop already running surface={}", z.as_wire());
    co_return;
  }
  (void)targets::emit_current_surface_event(app, z, ipc::event::VoiceInputProcessing{z.as_wire(), kSourceWindow});

  std::string stop_window = kSourceWindow;
  std::optional<VoiceSurfaceRevision> expected = z;
  auto stopping = services.stop(app, std::move(stop_window), expected);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    if (voice_input::overtaken(stopped.error())) {
      kResultEditingLog.info("[Shortcut] Voice result-editing stop completed after cancellation");
    } else {
      kResultEditingLog.error("[Shortcut] Failed to stop voice editing capture: {}", stopped.error().into_message());
      co_await end_editing_capture_left_by_failed_stop(app, z);
    }
    refresh(app);
    co_return;
  }
  const voice_input::StoppedVoiceInput session = std::move(*stopped);
  if (session.receipt.surface_generation != z) {
    delivery::DeliveryTurn{session.receipt, delivery::TurnAffixes::Left}.cancelled();
    co_return;
  }

  if (capture_dropped(z)) {
    // Escape came while this stop waited for the words: they are not applied.
    kResultEditingLog.info("[Shortcut] Voice result-editing capture dropped by Escape surface={}", z.as_wire());
    refresh(app);
    co_return;
  }
  std::string instruction = base::text::is_blank(session.asr_text) ? session.text : session.asr_text;
  if (base::text::is_blank(instruction)) {
    refresh(app);
    co_return;
  }
  auto revising = revise_pending_floater_result_with_voice_instruction(app, std::move(instruction));
  const auto revised = co_await std::move(revising);
  if (!revised) {
    kResultEditingLog.error("[Shortcut] Failed to apply voice editing instruction: {}", revised.error());
    refresh(app);
  }
}

boost::asio::awaitable<bool> end_ready_result_editing_by_key(std::optional<VoiceSurfaceRevision> surface,
                                                             AppHandle app, bool apply) {
  if (!surface || delivery::pending_floater_surface_revision() != surface) co_return false;
  auto& services = flows::voice_session_services(app);
  auto looking = services.active_session(app);
  const auto active = co_await std::move(looking);
  if (!active || active->surface != surface) co_return false;
  if (apply) {
    auto stopping = stop_ready_result_editing_async(surface, app);
    co_await std::move(stopping);
    co_return true;
  }
  // The recording ends as a stop, so the process keeps its gate for the pending result
  // (a cancel of the session would give the gate back with it); its words are dropped.
  // A stop already running (the release's, Enter's) ends it and drops them.
  drop_capture(*surface);
  const StopClaim claim(*surface);
  if (!claim.held()) co_return true;
  kResultEditingLog.info("[Shortcut] Voice result-editing capture dropped by Escape surface={}", surface->as_wire());
  std::string stop_window = kSourceWindow;
  auto stopping = services.stop(app, std::move(stop_window), surface);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    if (!voice_input::overtaken(stopped.error())) {
      kResultEditingLog.error("[Shortcut] Failed to stop voice editing capture: {}", stopped.error().into_message());
      co_await end_editing_capture_left_by_failed_stop(app, *surface);
    }
  } else if (stopped->receipt.surface_generation != surface) {
    delivery::DeliveryTurn{stopped->receipt, delivery::TurnAffixes::Left}.cancelled();
    co_return true;
  }
  refresh(app);
  co_return true;
}

boost::asio::awaitable<base::Status> revise_pending_floater_result_with_voice_instruction(AppHandle app,
                                                                                          std::string instruction) {
  const auto pending = pending_copy();
  if (!pending) co_return base::Status{};
  if (pending->state != PendingDeliveryState::AwaitingConfirmation) {
    kResultEditingLog.info("[VoiceDelivery] Ignored revision for terminal delivery result state={}",
              delivery::debug_name(pending->state));
    co_return base::Status{};
  }
  std::string question(base::text::trim(instruction));
  if (question.empty()) {
    refresh(app);
    co_return base::Status{};
  }

  auto& assistant = ask_flows::ask_anything_flows(app);
  std::optional<SmartAssistantAppContext> app_context;
  if (pending->focused_app) app_context = SmartAssistantAppContext::from(*pending->focused_app);
  std::optional<std::string> selected_text = pending->text;
  const VoiceSurfaceRevision revision = pending->surface_generation;
  auto answering = assistant.answer_ask_anything(std::move(app_context), app, std::move(question),
                                                 std::move(selected_text), revision, true);
  auto answered = co_await std::move(answering);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  PendingSmartAssistantTurn turn = std::move(*answered);
  if (turn.staged_flash_note || turn.staged_personalization) {
    co_return base::fail(std::string(kMutationToolsRefused));
  }

  std::string answer(base::text::trim(turn.content));
  if (answer != pending->text) {
    const bool staged = delivery::stage_revised_pending_delivery_if_current(app, *pending, answer);
    const SmartAssistantResultPresentation presentation =
        staged ? SmartAssistantResultPresentation{local_agent::ResultSelectionReplacement{
                     local_agent::SmartAssistantSelectionReplacementOutcome::Applied}}
               : SmartAssistantResultPresentation{local_agent::ResultPreview{}};
    std::string text = staged ? std::move(answer) : std::string(kPendingResultChangedNotice);
    auto finishing = assistant.finalize_ask_anything_turn(std::move(turn), presentation, app, std::move(text));
    co_return co_await std::move(finishing);
  }

  if (!delivery::pending_revision_is_current(pending->generation)) {
    std::string text(kPendingResultChangedNotice);
    auto finishing = assistant.finalize_ask_anything_turn(std::move(turn), local_agent::ResultPreview{}, app,
                                                          std::move(text));
    co_return co_await std::move(finishing);
  }
  std::string text(kPendingResultUnchangedNotice);
  auto finishing = assistant.finalize_ask_anything_turn(std::move(turn), local_agent::ResultPreview{}, app,
                                                        std::move(text));
  auto finished = co_await std::move(finishing);
  if (!finished) co_return finished;
  refresh(app);
  co_return base::Status{};
}

namespace testing {
void set_admission_observer(std::function<void(std::string_view step)> observer) {
  std::lock_guard lock(observer_mutex());
  observer_locked() = std::move(observer);
}
}  // namespace testing

}  // namespace app_lib::shortcut::result_editing
