// The JSON-RPC dispatcher: the method table, the voice route layer over the voice
// session operations, polish, system information and the hook approval answer.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/service/rpc.h"

#include <functional>
#include <utility>

#include "app_lib/commands.h"
#include "app_lib/delivery/immediate.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/pet_activity/active_sessions.h"
#include "app_lib/pet_activity/tracker.h"
#include "app_lib/polish/runtime.h"
#include "app_lib/polish/storage.h"
#include "app_lib/session_store/approval_answers.h"
#include "app_lib/transport/event_bus.h"
#include "app_lib/voice_session/engine.h"
#include "app_lib/voice_session/events.h"
#include "app_lib/voice_session/policy.h"
#include "app_lib/voice_session/session.h"
#include "app_lib/voice_session/stop.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"

namespace app_lib::service::rpc {
namespace {

constexpr base::log::Target kRpcLog{"app_lib::transport::server::routes::voice"};
using base::json::Value;
using protocol::RpcError;

RpcResult fail(std::string message) { return std::unexpected(RpcError::internal(std::move(message))); }

template <class T>
std::expected<T, RpcError> read_params(const Value& params) {
  auto decoded = protocol::read_params<T>(params);
  if (!decoded) return std::unexpected(RpcError::internal(std::move(decoded.error())));
  return std::move(*decoded);
}

Value ok_object() {
  Value out = Value::object();
  out["ok"] = true;
  return out;
}

// A string member of an object, else nothing.
std::optional<std::string> string_member(const Value& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(std::string(key));
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string_view or_dash(const std::optional<std::string>& text) { return text ? std::string_view(*text) : "-"; }

// ---- voice.init ----------------------------------------------------------------

boost::asio::awaitable<RpcResult> voice_init(AppHandle app) {
  auto& slot = voice_input::manager_slot(app);
  {
    auto guard = co_await slot.mutex.lock();
    if (slot.manager) co_return ok_object();
  }
  co_await voice_input::init_voice_engine(app);
  co_return ok_object();
}

// ---- voice.start ---------------------------------------------------------------

boost::asio::awaitable<RpcResult> voice_start(AppHandle app, ClientContext client, Value params) {
  std::string activation = "ptt";
  if (auto given = string_member(params, "activation")) activation = *given;
  if (activation != "ptt" && activation != "kws") co_return fail("Unsupported voice activation: " + activation);
  auto read = read_params<protocol::VoiceStartParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  protocol::VoiceStartParams p = std::move(*read);
  kRpcLog.info(
      "[VoiceRoute] voice.start source_window={} mode={} activation={} audio_source={} format={} rate={} channels={} "
      "asr_model={} interaction={} duplex={}",
      p.source_window, p.mode, p.activation, voice_input::display_name(p.audio_source), p.format.audio_format,
      p.format.sample_rate, p.format.channels, or_dash(p.asr_model), voice_input::log_name(p.interaction.interaction),
      voice_input::log_name(p.interaction.duplex));
  if (auto valid = p.validate_runtime_input(); !valid) co_return fail(std::move(valid.error()));

  voice_input::VoiceStartRequest request;
  request.client_id = client.client_id;
  request.owner_connected = client.connected;
  request.mode = p.mode;
  request.activation = p.activation;
  request.source_window = p.source_window;
  request.asr_model = p.asr_model;
  request.audio_source = p.audio_source;
  auto& slot = voice_input::manager_slot(app);
  auto started = co_await voice_input::start_voice_input_internal(app, slot, std::move(request));
  if (!started) co_return fail(started.error().into_message());
  Value out = Value::object();
  out["ok"] = true;
  out["voiceSessionId"] = *started;
  out["voice_session_id"] = *started;
  co_return out;
}

// ---- voice.stop ----------------------------------------------------------------

Value stop_answer(bool committed, const std::string& text) {
  Value out = Value::object();
  out["committedToTarget"] = committed;
  out["committed_to_target"] = committed;
  out["text"] = text;
  return out;
}

// The stopped session's text into its target; whether the finalised outcome is the
// delivered one.
boost::asio::awaitable<base::Result<bool>> deliver_stopped(AppHandle app, voice_input::StoppedVoiceInput stopped,
                                                           std::string source_window) {
  auto outcome = co_await delivery::deliver_voice_session_text(
      app, stopped.receipt, stopped.text, std::move(source_window), std::move(stopped.delivery_profile),
      std::move(stopped.focused_app), std::move(stopped.delivery_target_lease));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto finalised = std::move(*outcome).finalize_with(app, [](bool) {});
  co_return finalised.kind() == delivery::TextDeliveryOutcome::Kind::Delivered;
}

boost::asio::awaitable<RpcResult> voice_stop(AppHandle app, ClientContext client, Value params) {
  auto read = read_params<protocol::VoiceStopParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  protocol::VoiceStopParams p = std::move(*read);
  std::optional<voice_surface::VoiceSurfaceRevision> expected;
  if (p.expected_surface_generation) {
    auto parsed = voice_surface::VoiceSurfaceRevision::from_wire(*p.expected_surface_generation);
    if (!parsed) co_return fail(std::move(parsed.error()));
    expected = *parsed;
  }
  const bool should_type = p.should_type.value_or(true);
  kRpcLog.info("[VoiceRoute] voice.stop source_window={} should_type={}", p.source_window, should_type);
  auto& slot = voice_input::manager_slot(app);

  bool committed = false;
  std::string text;
  if (p.reason == voice_input::VoiceStopReason::Cancel) {
    auto cancelled =
        co_await voice_input::cancel_voice_input_core_with_metadata(slot, client.client_id, p.source_window, expected);
    if (!cancelled) co_return fail(std::move(cancelled.error()));
    voice_input::finish_cancelled_trace(app, *cancelled);
    text = std::move(cancelled->text);
  } else {
    std::optional<AppHandle> marks(app);
    auto stopped = co_await voice_input::stop_voice_input_core_with_metadata(slot, std::move(marks), client.client_id,
                                                                             p.source_window, expected, p.reason);
    if (!stopped) co_return fail(stopped.error().into_message());
    text = stopped->text;
    if (should_type && !base::text::is_blank(text)) {
      auto delivered = co_await deliver_stopped(app, std::move(*stopped), p.source_window);
      if (!delivered) co_return fail(std::move(delivered.error()));
      committed = *delivered;
    } else {
      delivery::DeliveryTurn{stopped->receipt, delivery::TurnAffixes::Left}.cancelled();
    }
  }
  // Dictated text stays out of info logs; the quoted prefix is for debug only.
  const std::size_t chars = voice_input::events::char_count(text);
  kRpcLog.info("[VoiceRoute] voice.stop done source_window={} committed_to_target={} text_len={} text=<withheld>",
            p.source_window, committed, chars);
  kRpcLog.debug("[VoiceRoute] voice.stop done source_window={} committed_to_target={} text_len={} text=\"{}\"",
             p.source_window, committed, chars, voice_input::events::text_prefix(text));
  co_return stop_answer(committed, text);
}

// ---- voice.interrupt, voice.interaction.update, voice.policy.configure ---------

boost::asio::awaitable<RpcResult> voice_interrupt(AppHandle app, Value params) {
  std::optional<std::string> session_id;
  if (params.is_object()) {
    if (auto it = params.find("session_id"); it != params.end()) {
      if (it->is_string()) session_id = it->get<std::string>();
    } else {
      session_id = string_member(params, "sessionId");
    }
  }
  if (!session_id) {
    co_return std::unexpected(RpcError{protocol::kInvalidParams, "voice.interrupt requires session_id"});
  }
  kRpcLog.info("[VoiceRoute] voice.interrupt session_id={}", *session_id);
  auto done = co_await voice_input::interrupt_voice_input_internal(app, *session_id);
  if (!done) co_return fail(std::move(done.error()));
  co_return ok_object();
}

boost::asio::awaitable<RpcResult> voice_update_interaction(AppHandle app, Value params) {
  auto read = read_params<protocol::VoiceUpdateInteractionParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  protocol::VoiceUpdateInteractionParams p = std::move(*read);
  kRpcLog.info("[VoiceRoute] voice.interaction.update session_id={} source_window={} interaction={} duplex={}",
            or_dash(p.session_id), or_dash(p.source_window), voice_input::log_name(p.interaction.interaction),
            voice_input::log_name(p.interaction.duplex));
  voice_input::VoiceInteractionSettings settings{.interaction = p.interaction.interaction,
                                                 .duplex = p.interaction.duplex};
  auto id = co_await voice_input::update_voice_interaction_internal(app, p.session_id, p.source_window, settings);
  if (!id) co_return fail(std::move(id.error()));
  Value out = Value::object();
  out["ok"] = true;
  out["session_id"] = *id;
  co_return out;
}

boost::asio::awaitable<RpcResult> voice_configure_policy(AppHandle app, ClientContext client, Value params) {
  std::optional<std::string> raw_window = string_member(params, "source_window");
  if (!raw_window && !(params.is_object() && params.contains("source_window"))) {
    raw_window = string_member(params, "sourceWindow");
  }
  auto read = read_params<protocol::VoiceConfigurePolicyParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const protocol::VoiceDevicePolicy policy = read->policy;
  kRpcLog.info("[VoiceRoute] voice.policy.configure source_window={} duplex={} kws_enabled={}", or_dash(raw_window),
            voice_input::log_name(policy.duplex), policy.half_duplex.kws_enabled);
  voice_input::VoiceDevicePolicy device{.duplex = policy.duplex,
                                        .half_duplex_kws_enabled = policy.half_duplex.kws_enabled};
  auto done = co_await voice_input::configure_voice_policy_internal(app, client.client_id, raw_window.value_or(""),
                                                                    device);
  if (!done) co_return fail(std::move(done.error()));
  co_return ok_object();
}

// ---- llm.polish, system.info, hook.resolve_approval ----------------------------

// Built outside the coroutine: g++ 12 destroys coroutine parameters captured by a lambda twice.
std::function<base::Status()> hydrate_job(AppHandle app) {
  return [app = std::move(app)] { return polish::hydrate_polish_templates(app); };
}

boost::asio::awaitable<RpcResult> llm_polish(AppHandle app, Value params) {
  auto read = read_params<protocol::LlmPolishParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  protocol::LlmPolishParams p = std::move(*read);
  std::function<base::Status()> hydrate = hydrate_job(app);
  auto hydrating = app.runtime().spawn_blocking(std::move(hydrate));
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return fail("hydrate polish templates: task failed");
  if (!*hydrated) co_return fail(std::move(hydrated->error()));
  auto polished = co_await polish::polish_text_with_observation(app, std::move(p.text), std::move(p.template_id));
  if (!polished) co_return fail(std::move(polished.error()));
  Value out = Value::object();
  out["text"] = std::move(*polished);
  co_return out;
}

boost::asio::awaitable<RpcResult> system_info(AppHandle app) {
  std::function<Value()> job = [] { return commands::get_system_info(); };
  auto pending = app.runtime().spawn_blocking(std::move(job));
  auto info = co_await std::move(pending);
  if (!info) co_return fail("system information: task failed");
  co_return std::move(*info);
}

boost::asio::awaitable<RpcResult> resolve_approval(AppHandle app, Value params) {
  auto resolved = co_await session_store::resolve_hook_approval(std::move(app), std::move(params));
  if (!resolved) co_return fail(std::move(resolved.error()));
  co_return std::move(*resolved);
}

}  // namespace

boost::asio::awaitable<RpcResult> dispatch_jsonrpc(RpcState state, ClientContext client,
                                                   protocol::JsonRpcRequest request) {
  const std::string& method = request.method;
  AppHandle app = state.app;
  if (method == "voice.init") co_return co_await voice_init(std::move(app));
  if (method == "voice.start") co_return co_await voice_start(std::move(app), std::move(client), std::move(request.params));
  if (method == "voice.stop") co_return co_await voice_stop(std::move(app), std::move(client), std::move(request.params));
  if (method == "voice.interrupt") co_return co_await voice_interrupt(std::move(app), std::move(request.params));
  if (method == "voice.interaction.update") {
    co_return co_await voice_update_interaction(std::move(app), std::move(request.params));
  }
  if (method == "voice.policy.configure") {
    co_return co_await voice_configure_policy(std::move(app), std::move(client), std::move(request.params));
  }
  if (method == "llm.polish") co_return co_await llm_polish(std::move(app), std::move(request.params));
  if (method == "system.info") co_return co_await system_info(std::move(app));
  if (method == "pet.companion_feed") co_return base::json::encode_value(pet_activity::companion_feed(app));
  if (method == "pet.activity_context") {
    auto context = pet_activity::current_context(app);
    co_return context ? base::json::encode_value(*context) : Value(nullptr);
  }
  if (method == "pet.active_sessions") {
    auto sessions = co_await pet_activity::active_sessions(std::move(app));
    co_return base::json::encode_value(sessions);
  }
  if (method == "hook.resolve_approval") co_return co_await resolve_approval(std::move(app), std::move(request.params));
  co_return std::unexpected(RpcError{protocol::kMethodNotFound, "Unknown method: " + method});
}

}  // namespace app_lib::service::rpc
