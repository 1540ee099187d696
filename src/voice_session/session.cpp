// Voice session admission and start. Every manager lock is short and spans no other
// wait, so the gate, the surface generation and the slot are looked at again at each.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/session.h"

#include <utility>
#include <variant>

#include "app_lib/cloud_voice/runtime.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/llm/config.h"
#include "app_lib/polish/polish_context/context.h"
#include "app_lib/polish/storage.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_session/audio_route.h"
#include "app_lib/voice_session/engine.h"
#include "app_lib/voice_session/latency.h"
#include "app_lib/voice_session/neighbours.h"
#include "app_lib/voice_session/pipeline_host.h"
#include "app_lib/voice_session/polish_prompt.h"
#include "app_lib/voice_session/recognition_context.h"
#include "app_lib/voice_session/stop.h"
#include "base/json/codec.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/select.h"
#include "base/uuid.h"
#include "kivo_voice_pipeline/adapters/kivo_polish.h"
#include "kivo_voice_pipeline/pipelines/dictation.h"
#include "kivo_voice_pipeline/pipelines/polish.h"

namespace app_lib::voice_input {
namespace {

constexpr base::log::Target kVoiceSessionSessionLog{"app_lib::voice_input::session"};
constexpr std::size_t kSessionCommandCapacity = 64;

namespace cmd = kivo_voice_pipeline::command;
namespace ms = pipeline_host::managed_source;
using base::json::object_with;
using base::json::Value;
using kivo_voice_pipeline::PipelineCommand;
using kivo_voice_pipeline::PipelineHandle;
using pipeline_host::ManagedShortcutSource;


bool same_owner(const ActiveVoiceSession& session, const std::optional<std::string>& client_id,
                std::string_view source_window) {
  return session.client_id == client_id && session.source_window == source_window;
}

// What a start finds in the slot: free, a session of the same client and window to join,
// or a session it must not touch.
struct SlotLook {
  enum class Kind : std::uint8_t { NoManager, Free, Join, Stopping, Busy } kind;
  std::string join_id{};
};
SlotLook look_at_slot(const VoiceInputManagerSlot& slot, const std::optional<std::string>& client_id,
                      std::string_view source_window) {
  if (!slot.manager) return {SlotLook::Kind::NoManager};
  if (!slot.manager->active) return {SlotLook::Kind::Free};
  const ActiveVoiceSession& session = *slot.manager->active;
  if (same_owner(session, client_id, source_window)) {
    // A session being committed or cancelled, or whose turn a client interrupted, records
    // no more speech: a start does not join it, it waits for it to end.
    if (session.commit_requested || session.interrupted || session.cancel_flag->load(std::memory_order_acquire)) {
      return {SlotLook::Kind::Stopping, session.session_id};
    }
    // Joined even when its pump has ended: the owner's stop then answers "Failed to stop
    // voice turn: channel closed" and its cancel (or, for a client, its disconnection)
    // removes the session.
    return {SlotLook::Kind::Join, session.session_id};
  }
  return {SlotLook::Kind::Busy};
}

// How many stop poll pauses a start waits for its owner's stopping session to end before
// it answers busy (5 s).
constexpr int kStoppingWaitPasses = 100;

// The slot as a start finds it, once a session of the same owner that is being stopped
// has ended; busy when it is still there after the bounded wait.
boost::asio::awaitable<SlotLook> look_past_stopping(const AppHandle& app, VoiceInputManagerSlot& slot,
                                                    const std::optional<std::string>& client_id,
                                                    std::string_view source_window) {
  // Woken by the slot's change reports (the session's end among them), looking again at
  // least every poll pause.
  base::rt::WatchReceiver<std::uint64_t> changes = slot.watch_changes();
  base::rt::Clock& clock = voice_clock(app);
  const base::rt::Clock::TimePoint give_up = clock.now() + kStoppingWaitPasses * kStopPollPause;
  for (;;) {
    auto guard = co_await slot.mutex.lock();
    SlotLook look = look_at_slot(slot, client_id, source_window);
    // An interrupted session that no stop is ending waits for nothing: the start ends it
    // as a stop would, and looks again.
    if (look.kind == SlotLook::Kind::Stopping) {
      const ActiveVoiceSession& session = *slot.manager->active;
      if (session.interrupted && !session.commit_requested && !session.cancel_flag->load(std::memory_order_acquire)) {
        ActiveVoiceSession taken = slot.take_active();
        guard.unlock();
        co_await end_interrupted_session(app, std::move(taken));
        continue;
      }
    }
    guard.unlock();
    if (look.kind != SlotLook::Kind::Stopping) co_return look;
    if (clock.now() >= give_up) {
      kVoiceSessionSessionLog.warn("[VoiceInput] Start found its previous session still stopping session_id={}",
                                   look.join_id);
      co_return SlotLook{SlotLook::Kind::Busy};
    }
    (void)co_await base::rt::select(changes, base::rt::after(clock, kStopPollPause));
  }
}

const char* const kAlreadyActive = "Voice input is already active for another client";
const char* const kNotInitialized = "Voice engine not initialized";

ManagedShortcutSource managed_source_for(const AppHandle& app, const DeliveryOperationReceipt& receipt) {
  std::optional<std::string> action_id;
  ManagedShortcutSource source = ms::Unmanaged{};
  if (receipt.gate_token) {
    action_id = shortcut::shortcut_action_id_for_gate_token(*receipt.gate_token);
    if (action_id) source = managed_voice_shortcut_source(app, *action_id);
  }
  std::string device = "-";
  if (const auto* profile = std::get_if<ms::KeyboardProfile>(&source)) {
    if (profile->lighting_device_id) device = *profile->lighting_device_id;
  }
  kVoiceSessionSessionLog.debug("[VoiceInput] Managed shortcut source action_id={} source={} lighting_device_id={}",
             action_id.value_or("-"), managed_source_log_name(source), device);
  return source;
}

bool client_still_present(const AppHandle& app, const std::string& client_id) {
  auto bus = app.try_state<EventBus>();
  return !bus || !bus->hub || bus->hub->client_present(client_id);
}

bool generation_current(VoiceSurfaceRevision generation) { return voice_surface::is_current_voice_surface(generation); }

// Removes the slot's session when it is `session_id`.
void remove_if_same(VoiceInputManagerSlot& slot, std::string_view session_id) {
  if (slot.manager && slot.manager->matching(session_id) != nullptr) (void)slot.take_active();
}

// What a start that failed after the install returns, once the slot was tidied.
boost::asio::awaitable<VoiceInputOperationError> fail_after_install(VoiceInputManagerSlot& slot,
                                                                    const DeliveryOperationReceipt& receipt,
                                                                    VoiceSurfaceRevision generation,
                                                                    std::string session_id,
                                                                    const std::shared_ptr<std::atomic<bool>>& cancel_flag,
                                                                    std::string message) {
  auto guard = co_await slot.mutex.lock();
  const bool cancelled = cancel_flag->load(std::memory_order_acquire);
  if (!cancelled) remove_if_same(slot, session_id);
  const bool gate = belongs_to_current_key_press(receipt);
  const bool current = generation_current(generation);
  guard.unlock();
  if (!gate || cancelled) co_return VoiceInputOperationError::cancelled();
  if (!current) co_return VoiceInputOperationError::superseded();
  co_return VoiceInputOperationError(std::move(message));
}

}  // namespace

std::string_view debug_name(ShortcutVoiceStartAdmission admission) noexcept {
  switch (admission) {
    case ShortcutVoiceStartAdmission::NoActiveSession:
      return "no_active_session";
    case ShortcutVoiceStartAdmission::ClearedTerminalSession:
      return "cleared_terminal_session";
    case ShortcutVoiceStartAdmission::SameOperationActive:
      return "same_operation_active";
    case ShortcutVoiceStartAdmission::VoiceAlreadyRecording:
      return "voice_already_recording";
  }
  return "no_active_session";
}

bool belongs_to_current_key_press(const DeliveryOperationReceipt& receipt) {
  return receipt.gate_token == shortcut::current_shortcut_gate_token();
}

bool is_keyword_activation(std::string_view activation) noexcept { return activation == "kws"; }

bool command_queue_closed(const ActiveVoiceSession& session) {
  return session.command_sender && session.command_sender->is_closed();
}

bool session_finished(const ActiveVoiceSession& session) {
  return session.error.has_value() || command_queue_closed(session);
}

boost::asio::awaitable<ShortcutVoiceStartAdmission> admit_shortcut_voice_start(DeliveryOperationReceipt receipt,
                                                                               AppHandle app,
                                                                               std::string source_window) {
  auto& slot = manager_slot(app);
  auto guard = co_await slot.mutex.lock();
  if (!slot.manager || !slot.manager->active) co_return ShortcutVoiceStartAdmission::NoActiveSession;
  ActiveVoiceSession& session = *slot.manager->active;
  if (session.receipt.gate_token != receipt.gate_token) co_return ShortcutVoiceStartAdmission::VoiceAlreadyRecording;
  const bool clearable = !session.client_id && session.audio_source == AudioSource::Local &&
                         session.source_window == source_window && session_finished(session);
  if (!clearable) co_return ShortcutVoiceStartAdmission::SameOperationActive;

  ActiveVoiceSession old = slot.take_active();
  guard.unlock();
  const bool closed = command_queue_closed(old);
  kVoiceSessionSessionLog.warn(
      "[VoiceInput] Cleared terminal local voice session before same-operation shortcut retry session_id={} "
      "source_window={} prepared_polish={} had_error={} pipeline_closed={}",
      old.session_id, old.source_window, old.polish_context.has_value(), old.error.has_value(), closed);
  (void)delivery::take_active_delivery_target_lease(old.receipt);  // the taken lease is released here
  if (old.command_sender) {
    PipelineCommand shutdown = cmd::Shutdown{};
    (void)co_await old.command_sender->send(std::move(shutdown));  // a closed queue is fine
  }
  co_return ShortcutVoiceStartAdmission::ClearedTerminalSession;
}

boost::asio::awaitable<VoiceStartResult> start_voice_input_internal(AppHandle app, VoiceInputManagerSlot& slot,
                                                                     VoiceStartRequest request) {
  using Unexpected = std::unexpected<VoiceInputOperationError>;
  const DeliveryOperationReceipt receipt = request.receipt;

  // 1. The key press that asked must still be the current one.
  if (!belongs_to_current_key_press(receipt)) co_return Unexpected(VoiceInputOperationError::cancelled());

  // 2. What the managed shortcut asked for.
  ManagedShortcutSource managed_source = managed_source_for(app, receipt);

  // 3. The surface generation: the caller's, or a reservation held open until step 11.
  std::optional<voice_surface::VoiceSurfaceReservation> reservation;
  VoiceSurfaceRevision generation{};
  if (request.existing_surface_generation) {
    generation = *request.existing_surface_generation;
  } else {
    const SlotLook look = co_await look_past_stopping(app, slot, request.client_id, request.source_window);
    if (look.kind == SlotLook::Kind::Join) co_return look.join_id;
    if (look.kind == SlotLook::Kind::Busy) co_return Unexpected(VoiceInputOperationError(kAlreadyActive));
    reservation.emplace(voice_surface::reserve_voice_surface());
    generation = reservation->revision();
  }

  // 4.
  if (!generation_current(generation)) co_return Unexpected(VoiceInputOperationError::superseded());

  // 5.
  if (auto ready = co_await ensure_voice_engine_ready(app); !ready) {
    co_return Unexpected(VoiceInputOperationError(ready.error()));
  }

  // 6.
  const std::string session_id = base::Uuid::new_v4().to_string();
  const bool keyword = is_keyword_activation(request.activation);
  const std::string activation_name = keyword ? "kws" : "ptt";

  // 7. The polish context, from copies of the language-model and polish settings.
  std::optional<PreparedPolishContext> polish_context;
  std::optional<llm::LlmConfig> llm_copy;
  if (request.polish) {
    llm_copy = app.state<llm::LlmConfigState>().get();
    // A start-up hydration that failed is tried again, as the polish procedures do, so a
    // user template is found once the database answers (off this loop: it blocks).
    if (auto guard = app.try_state<polish::PolishHydrationGuard>(); guard && !guard->outcome()) {
      const AppHandle hydrating = app;
      // A named job: g++ 12 destroys a lambda temporary of a co_await expression twice.
      auto hydrate = [hydrating] { return polish::hydrate_polish_templates(hydrating); };
      auto hydrated = co_await app.runtime().spawn_blocking(std::move(hydrate));
      if (!hydrated || !*hydrated) {
        kVoiceSessionSessionLog.warn("[VoiceInput] Polish templates not loaded: {}", hydrated ? hydrated->error() : hydrated.error());
      }
    }
    polish::PolishConfig polish_copy = app.state<polish::PolishConfigState>().get();
    llm::LlmConfig llm_arg = *llm_copy;
    std::string template_id = request.polish->template_id;
    std::optional<std::string> target_language = request.polish->target_language;
    const bool include_selected_text = request.polish->include_selected_text;
    auto prepared = co_await polish_context::prepare_from_config(app, std::move(llm_arg), std::move(polish_copy),
                                                                  std::move(template_id), std::move(target_language),
                                                                  include_selected_text);
    if (!prepared) co_return Unexpected(VoiceInputOperationError(prepared.error()));
    polish_context = std::move(*prepared);
  }

  // 8. The recognition context; it cannot fail.
  std::string context_window = request.source_window;
  std::string context_mode = request.mode;
  kivo_voice_pipeline::AsrContext asr_context =
      co_await voice_context::current_asr_context(app, std::move(context_window), std::move(context_mode));
  const std::size_t hotword_count = asr_context.hotwords ? asr_context.hotwords->items.size() : 0;
  const std::size_t hint_count = asr_context.text_hints.size();

  // 9.
  auto asr_config = cloud_voice::build_asr_config_for_ref(app, request.asr_model);
  if (!asr_config) co_return Unexpected(VoiceInputOperationError("Failed to build ASR config: " + asr_config.error()));

  // 10.
  auto cancel_flag = std::make_shared<std::atomic<bool>>(false);

  // 11. Second admission, then the reservation's commit.
  {
    const SlotLook look = co_await look_past_stopping(app, slot, request.client_id, request.source_window);
    if (look.kind == SlotLook::Kind::NoManager) co_return Unexpected(VoiceInputOperationError(kNotInitialized));
    if (look.kind == SlotLook::Kind::Join) co_return look.join_id;
    if (look.kind == SlotLook::Kind::Busy) co_return Unexpected(VoiceInputOperationError(kAlreadyActive));
    if (reservation) {
      const bool still_current = std::move(*reservation).commit();
      reservation.reset();
      if (!still_current) co_return Unexpected(VoiceInputOperationError::superseded());
    }
  }

  // 12. Install the session without a command sender.
  {
    auto guard = co_await slot.mutex.lock();
    if (!slot.manager) co_return Unexpected(VoiceInputOperationError(kNotInitialized));
    if (!belongs_to_current_key_press(receipt)) co_return Unexpected(VoiceInputOperationError::cancelled());
    if (!generation_current(generation)) co_return Unexpected(VoiceInputOperationError::superseded());
    if (slot.manager->active) co_return Unexpected(VoiceInputOperationError(kAlreadyActive));
    // A client that left while the start ran has had its leaving's cancel already: its
    // session would record on with nobody to stop it. Checked under the lock the
    // leaving's cancel takes, so a client that leaves after this finds the session.
    // A page's window keeps its client after the page has gone: the page itself is asked.
    if ((request.client_id && !client_still_present(app, *request.client_id)) ||
        (request.owner_connected && !request.owner_connected())) {
      kVoiceSessionSessionLog.info("[VoiceInput] Start cancelled: its client has gone session_id={} source_window={}",
                                   session_id, request.source_window);
      co_return Unexpected(VoiceInputOperationError::cancelled());
    }
    ActiveVoiceSession session;
    session.receipt = receipt;
    session.surface_generation = generation;
    session.session_id = session_id;
    session.source_window = request.source_window;
    session.client_id = request.client_id;
    if (request.auto_complete) session.confirmation_text = request.confirmation_text;
    session.polish_context = polish_context;
    session.cancel_flag = cancel_flag;
    session.audio_source = request.audio_source;
    session.auto_complete = request.auto_complete;
    session.commit_requested = false;
    session.commit_to_target = request.commit_to_target;
    slot.install_active(std::move(session));
  }

  // 13.
  auto [command_tx, command_rx] = base::rt::channel<PipelineCommand>(kSessionCommandCapacity);

  // 14. The pipeline.
  const kivo_voice_pipeline::PipelineTurnSettings settings{std::nullopt, std::nullopt, 700};
  std::optional<PipelineHandle> pipeline;
  if (polish_context) {
    auto chat_config = llm::murmex_cloud_kivo_llm_config(app, *llm_copy);
    if (!chat_config) {
      co_return Unexpected(
          co_await fail_after_install(slot, receipt, generation, session_id, cancel_flag, chat_config.error()));
    }
    auto builder = polish_prompt::murmex_polish_prompt_builder(*polish_context);
    if (!builder) {
      co_return Unexpected(
          co_await fail_after_install(slot, receipt, generation, session_id, cancel_flag, builder.error()));
    }
    kivo_voice_pipeline::adapters::kivo_polish::PolishNodeSetup setup{
        std::move(*chat_config), std::move(*builder), polish_prompt::murmex_polish_prompt_variables(*polish_context)};
    pipeline.emplace(kivo_voice_pipeline::pipelines::DictationPolishPipeline::spawn_configured(
        app.runtime(), settings, *asr_config, std::move(setup)));
  } else {
    pipeline.emplace(
        kivo_voice_pipeline::pipelines::DictationPipeline::spawn_configured(app.runtime(), settings, *asr_config));
  }

  // 15. Seed the recognition context.
  {
    PipelineCommand update = cmd::UpdateContext{std::nullopt, std::move(asr_context)};
    auto seeded = co_await pipeline->send(std::move(update));
    if (!seeded) {
      pipeline.reset();
      std::string message = "update dictation ASR context: " + seeded.error().display();
      co_return Unexpected(
          co_await fail_after_install(slot, receipt, generation, session_id, cancel_flag, std::move(message)));
    }
  }
  kVoiceSessionSessionLog.info("[VoiceInput] {} pipeline seeded session_id={} hotwords={} hints={}",
            polish_context ? "Polish" : "Dictation", session_id, hotword_count, hint_count);

  // 16. The audio path.
  pipeline_host::SessionPumpContext pump{app,
                                         session_id,
                                         request.client_id,
                                         request.source_window,
                                         request.mode,
                                         keyword,
                                         request.audio_source == AudioSource::Remote,
                                         generation,
                                         polish_context,
                                         cloud_voice::account_bearer_token(*asr_config)};
  if (request.audio_source == AudioSource::Remote) {
    PipelineCommand start = cmd::StartTurn{};
    auto started = co_await pipeline->send(std::move(start));
    if (!started) {
      pipeline.reset();
      std::string message = "start remote dictation pipeline: " + started.error().display();
      co_return Unexpected(
          co_await fail_after_install(slot, receipt, generation, session_id, cancel_flag, std::move(message)));
    }
    pipeline_host::spawn_dictation_pipeline_host(std::move(pump), std::move(*pipeline), std::move(command_rx));
    pipeline.reset();
  } else {
    ManagedShortcutSource route_source = managed_source;
    PipelineHandle route_pipeline = std::move(*pipeline);
    pipeline.reset();
    std::string host_session = session_id;
    keyboard_audio::StartCancelFlag host_cancel = cancel_flag;
    auto host = co_await pipeline_host::create_audio_host(std::move(route_source), app, std::move(route_pipeline),
                                                          std::move(host_session), std::move(host_cancel));
    if (!host) {
      co_return Unexpected(
          co_await fail_after_install(slot, receipt, generation, session_id, cancel_flag, host.error()));
    }
    PipelineCommand start = cmd::StartTurn{};
    auto started = co_await host->send(std::move(start));
    if (!started) {
      std::string message = "start local audio pipeline host: " + started.error().display();
      host = std::unexpected(std::string());  // the host is released before the slot is tidied
      co_return Unexpected(co_await fail_after_install(slot, receipt, generation, session_id, cancel_flag,
                                                       std::move(message)));
    }
    pipeline_host::spawn_local_audio_event_loop(std::move(pump), std::move(*host), std::move(command_rx));
  }

  // 17. The latency trace.
  voice_latency::start_trace(app, session_id, generation, request.source_window, request.mode, activation_name);
  if (polish_context) {
    voice_latency::emit_mark(app, session_id, "polish_context_prepared", polish_context->detail(), false, false);
  }
  {
    Value detail = Value::object();
    detail["hotwordCount"] = static_cast<std::uint64_t>(hotword_count);
    detail["hintCount"] = static_cast<std::uint64_t>(hint_count);
    voice_latency::emit_mark(app, session_id, "asr_context_ready", std::move(detail), false, false);
  }

  if (auto hook = app.try_state<VoiceStartPauseBeforeAttach>(); hook && hook->pause) {
    std::string paused_session = session_id;
    auto paused = hook->pause(std::move(paused_session));
    co_await std::move(paused);
  }

  // 18. Attach the command sender.
  std::optional<VoiceInputOperationError> failure;
  {
    auto guard = co_await slot.mutex.lock();
    if (!slot.manager) {
      failure.emplace(kNotInitialized);
    } else if (cancel_flag->load(std::memory_order_acquire)) {
      failure = VoiceInputOperationError::cancelled();
    } else if (belongs_to_current_key_press(receipt)) {
      if (generation_current(generation)) {
        if (!slot.manager->attach_pipeline_command(session_id, command_tx)) {
          failure = VoiceInputOperationError::cancelled();
        }
      } else {
        remove_if_same(slot, session_id);
        failure = VoiceInputOperationError::superseded();
      }
    } else {
      remove_if_same(slot, session_id);
      failure = VoiceInputOperationError::cancelled();
    }
  }

  // 19.
  if (failure) {
    (void)command_tx.try_send(cmd::Shutdown{});  // a full or closed queue is ignored
    voice_latency::emit_mark(app, session_id, "voice_start_error", object_with("message", failure->into_message()),
                             false, true);
    co_return Unexpected(std::move(*failure));
  }

  // 20.
  const std::string_view audio = display_name(request.audio_source);
  voice_latency::emit_mark(app, session_id, "recording_started", object_with("audioSource", std::string(audio)), false,
                           false);
  kVoiceSessionSessionLog.info("[VoiceInput] ASR session started id={} source_window={} mode={} activation={} audio_source={} asr_model={}",
            session_id, request.source_window, request.mode, activation_name, audio, request.asr_model.value_or("-"));
  kVoiceSessionSessionLog.info("[VoiceInput] Recording started (mode: {}, activation: {}, source: {}, audio={})", request.mode,
            activation_name, request.source_window, audio);
  co_return session_id;
}

void register_voice_session_start_commands(ipc::CommandTable& table) { (void)table; }

}  // namespace app_lib::voice_input
