// Voice events: log line, guarded window event, then the client's notification.
// Dictated text stays out of info logs: the info lines keep their fields with the text
// withheld, and the text prefix is logged at debug level only.
#include "app_lib/voice_session/events.h"

#include <cmath>
#include <utility>

#include "app_lib/delivery/services.h"
#include "app_lib/ipc/events.h"
#include "app_lib/voice_session/neighbours.h"
#include "base/log.h"

namespace app_lib::voice_input::events {
namespace {

constexpr base::log::Target kEventsLog{"app_lib::voice_input::events"};
using base::json::Value;

void emit_local_voice_event(const AppHandle& app, VoiceSurfaceRevision generation, const ipc::DrevanEvent& event) {
  base::Status sent;
  (void)voice_surface::with_current_voice_surface(generation, [&] { sent = ipc::emit_event(app, event); });
  if (!sent) kEventsLog.warn("[VoiceInput] Failed to emit local Voice surface event: {}", sent.error());
}

void notify(const AppHandle& app, const ClientId& client, std::string method, Value params) {
  if (!client) return;
  auto event = JsonRpcEvent::make(std::move(method), std::move(params));
  (void)ws_hub(app).send_to_client(*client, event);
}

// The text-carrying event lines: the info line withholds the text, the debug line shows it.
void log_text_event(std::string_view head, std::string_view text) {
  kEventsLog.info("[VoiceInput] EVENT >>> {} len={} text=<withheld>", head, char_count(text));
  kEventsLog.debug("[VoiceInput] EVENT >>> {} len={} text=\"{}\"", head, char_count(text), text_prefix(text));
}

}  // namespace

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string text_prefix(std::string_view text) {
  std::size_t chars = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == 64) break;
      ++chars;
    }
  }
  return std::string(text.substr(0, i));
}

void emit_voice_started(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                        std::string_view source_window, std::string_view mode, std::string_view activation,
                        bool remote_audio) {
  const std::string_view audio_source = remote_audio ? "remote" : "local";
  kEventsLog.info("[VoiceInput] EVENT >>> voice.started source_window={} mode={} activation={} audio_source={}",
            source_window, mode, activation, audio_source);
  emit_local_voice_event(app, generation,
                         ipc::event::VoiceInputStarted{generation.as_wire(), std::string(mode), std::string(activation),
                                                       std::string(source_window)});
  Value params = Value::object();
  params["mode"] = mode;
  params["activation"] = activation;
  params["source_window"] = source_window;
  params["surface_generation"] = generation.as_wire();
  params["audio_source"] = audio_source;
  params["audio_format"] = "pcm_f32le";
  params["sample_rate"] = 16000;
  params["channels"] = 1;
  notify(app, client, "voice.started", std::move(params));
}

void emit_voice_partial(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                        std::string_view source_window, std::string_view text, std::string_view stream_kind) {
  log_text_event(fmt::format("voice.partial source_window={} stream_kind={}", source_window, stream_kind), text);
  emit_local_voice_event(app, generation,
                         ipc::event::VoiceInputPartial{generation.as_wire(), std::string(text),
                                                       std::string(source_window), std::string(stream_kind)});
  Value params = Value::object();
  params["text"] = text;
  params["stream_kind"] = stream_kind;
  params["source_window"] = source_window;
  params["surface_generation"] = generation.as_wire();
  notify(app, client, "voice.partial", std::move(params));
}

void emit_voice_provider_final(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                               std::string_view source_window, std::string_view text) {
  log_text_event(fmt::format("voice.asr_final source_window={}", source_window), text);
  emit_local_voice_event(
      app, generation,
      ipc::event::VoiceInputPartial{generation.as_wire(), std::string(text), std::string(source_window), "asr"});
  Value params = Value::object();
  params["text"] = text;
  params["source_window"] = source_window;
  params["surface_generation"] = generation.as_wire();
  notify(app, client, "voice.asr_final", std::move(params));
}

void emit_voice_processing(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                           std::string_view source_window) {
  kEventsLog.info("[VoiceInput] EVENT >>> voice.processing source_window={}", source_window);
  emit_local_voice_event(app, generation,
                         ipc::event::VoiceInputProcessing{generation.as_wire(), std::string(source_window)});
  Value params = Value::object();
  params["source_window"] = source_window;
  params["surface_generation"] = generation.as_wire();
  notify(app, client, "voice.processing", std::move(params));
}

void emit_voice_done_with_commit(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                                 std::string_view source_window, std::string_view text, bool committed_to_target) {
  log_text_event(fmt::format("voice.done source_window={} committed_to_target={}", source_window,
                             committed_to_target ? "true" : "false"),
                 text);
  emit_local_voice_event(app, generation,
                         ipc::event::VoiceInputDone{generation.as_wire(), std::string(text), std::string(source_window),
                                                    committed_to_target});
  Value params = Value::object();
  params["text"] = text;
  params["source_window"] = source_window;
  params["committed_to_target"] = committed_to_target;
  params["surface_generation"] = generation.as_wire();
  notify(app, client, "voice.done", std::move(params));
  delivery::apply_idle_backlight_after_voice_flow_exit(app, generation);
}

void emit_voice_error(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                      std::string_view source_window, std::string_view message) {
  kEventsLog.error("[VoiceInput] EVENT >>> voice.error source_window={} message={}", source_window, message);
  emit_local_voice_event(app, generation,
                         ipc::event::VoiceInputError{generation.as_wire(), std::string(message),
                                                     std::string(source_window)});
  Value params = Value::object();
  params["message"] = message;
  params["source_window"] = source_window;
  params["surface_generation"] = generation.as_wire();
  notify(app, client, "voice.error", std::move(params));
}

void emit_voice_level(const AppHandle& app, VoiceSurfaceRevision generation, const ClientId& client,
                      std::string_view source_window, float level) {
  const Value value = std::isfinite(level) ? Value(static_cast<double>(level)) : Value(nullptr);
  Value payload = Value::object();
  payload["surfaceGeneration"] = generation.as_wire();
  payload["level"] = value;
  payload["sourceWindow"] = source_window;
  base::Status sent;
  (void)voice_surface::with_current_voice_surface(
      generation, [&] { sent = ipc::emit(app, ipc::event::VoiceInputLevel::kName, payload); });
  if (!sent) kEventsLog.warn("[VoiceInput] Failed to emit local Voice surface event: {}", sent.error());
  Value params = Value::object();
  params["level"] = value;
  params["source_window"] = source_window;
  params["surface_generation"] = generation.as_wire();
  notify(app, client, "voice.level", std::move(params));
}

void emit_voice_engine_status(const AppHandle& app, std::string_view status, const std::optional<std::string>& message) {
  Value payload = Value::object();
  payload["status"] = status;
  payload["message"] = message ? Value(*message) : Value(nullptr);
  (void)ipc::emit(app, "voice-engine-status", payload);
  ws_hub(app).broadcast(JsonRpcEvent::make("voice.engine_status", payload));
}

void emit_voice_activation_state_changed(const AppHandle& app, const ClientId& client, std::string_view source_window,
                                         std::string_view state) {
  Value params = Value::object();
  params["source_window"] = source_window;
  params["state"] = state;
  notify(app, client, "voice.activation_state_changed", std::move(params));
}

void emit_voice_turn_state_changed_with_grace(const AppHandle& app, const ClientId& client,
                                              std::string_view source_window, std::string_view state,
                                              std::uint64_t grace_ms) {
  Value params = Value::object();
  params["source_window"] = source_window;
  params["state"] = state;
  params["grace_ms"] = grace_ms;
  notify(app, client, "voice.turn_state_changed", std::move(params));
}

}  // namespace app_lib::voice_input::events
