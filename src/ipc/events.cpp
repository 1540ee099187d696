// JSON forms of the app events and their delivery through the window layer.
#include "app_lib/ipc/events.h"
#include "app_lib/app_handle.h"

namespace app_lib::ipc {
namespace event {

using base::json::field;
using base::json::record;
using base::json::Tag;

constexpr auto json_record(Tag<VoiceInputStarting>) {
  using E = VoiceInputStarting;
  return record<E>("VoiceInputStarting", field("surfaceGeneration", &E::surface_generation), field("mode", &E::mode),
                   field("sourceWindow", &E::source_window), field("sourceActionId", &E::source_action_id),
                   field("templateId", &E::template_id), field("targetLanguage", &E::target_language),
                   field("resultRevision", &E::result_revision));
}
constexpr auto json_record(Tag<VoiceInputStarted>) {
  using E = VoiceInputStarted;
  return record<E>("VoiceInputStarted", field("surfaceGeneration", &E::surface_generation), field("mode", &E::mode),
                   field("activation", &E::activation), field("sourceWindow", &E::source_window));
}
constexpr auto json_record(Tag<VoiceInputPartial>) {
  using E = VoiceInputPartial;
  return record<E>("VoiceInputPartial", field("surfaceGeneration", &E::surface_generation), field("text", &E::text),
                   field("sourceWindow", &E::source_window), field("streamKind", &E::stream_kind));
}
constexpr auto json_record(Tag<VoiceInputProcessing>) {
  using E = VoiceInputProcessing;
  return record<E>("VoiceInputProcessing", field("surfaceGeneration", &E::surface_generation),
                   field("sourceWindow", &E::source_window));
}
constexpr auto json_record(Tag<VoiceInputDone>) {
  using E = VoiceInputDone;
  return record<E>("VoiceInputDone", field("surfaceGeneration", &E::surface_generation), field("text", &E::text),
                   field("sourceWindow", &E::source_window), field("committedToTarget", &E::committed_to_target));
}
constexpr auto json_record(Tag<VoiceInputLevel>) {
  using E = VoiceInputLevel;
  return record<E>("VoiceInputLevel", field("surfaceGeneration", &E::surface_generation), field("level", &E::level),
                   field("sourceWindow", &E::source_window));
}
constexpr auto json_record(Tag<VoiceInputError>) {
  using E = VoiceInputError;
  return record<E>("VoiceInputError", field("surfaceGeneration", &E::surface_generation),
                   field("message", &E::message), field("sourceWindow", &E::source_window));
}
constexpr auto json_record(Tag<VoiceLatencyMarked>) {
  using E = VoiceLatencyMarked;
  return record<E>("VoiceLatencyMarkPayload", field("sessionId", &E::session_id),
                   field("surfaceGeneration", &E::surface_generation), field("sourceWindow", &E::source_window),
                   field("mode", &E::mode), field("activation", &E::activation), field("stage", &E::stage),
                   field("elapsedMs", &E::elapsed_ms), field("sincePreviousMs", &E::since_previous_ms),
                   field("detail", &E::detail).skip_if_none());
}
constexpr auto json_record(Tag<PolishStarted>) {
  using E = PolishStarted;
  return record<E>("PolishStarted", field("surfaceGeneration", &E::surface_generation));
}
constexpr auto json_record(Tag<PolishDelta>) {
  using E = PolishDelta;
  return record<E>("PolishDelta", field("surfaceGeneration", &E::surface_generation), field("delta", &E::delta));
}
constexpr auto json_record(Tag<PolishDone>) {
  using E = PolishDone;
  return record<E>("PolishDone", field("surfaceGeneration", &E::surface_generation), field("text", &E::text));
}
constexpr auto json_record(Tag<PolishError>) {
  using E = PolishError;
  return record<E>("PolishError", field("surfaceGeneration", &E::surface_generation), field("message", &E::message));
}
constexpr auto json_record(Tag<AskAnythingStarted>) {
  using E = AskAnythingStarted;
  return record<E>("AskAnythingStarted", field("surfaceGeneration", &E::surface_generation));
}
constexpr auto json_record(Tag<AskAnythingDone>) {
  using E = AskAnythingDone;
  return record<E>("AskAnythingDone", field("surfaceGeneration", &E::surface_generation), field("text", &E::text),
                   field("mode", &E::mode));
}
constexpr auto json_record(Tag<AskAnythingError>) {
  using E = AskAnythingError;
  return record<E>("AskAnythingError", field("surfaceGeneration", &E::surface_generation),
                   field("message", &E::message));
}
constexpr auto json_record(Tag<LlmChatDelta>) {
  using E = LlmChatDelta;
  return record<E>("LlmChatDelta", field("requestId", &E::request_id), field("delta", &E::delta));
}
constexpr auto json_record(Tag<CompletionContinuationState>) {
  using E = CompletionContinuationState;
  return record<E>("CompletionContinuationState", field("status", &E::status),
                   field("completionKey", &E::completion_key), field("surfaceGeneration", &E::surface_generation),
                   field("outcome", &E::outcome), field("settingsTarget", &E::settings_target));
}
constexpr auto json_record(Tag<ManualDeliveryReady>) {
  using E = ManualDeliveryReady;
  return record<E>("ManualDeliveryReady", field("surfaceGeneration", &E::surface_generation),
                   field("text", &E::text), field("sourceWindow", &E::source_window),
                   field("copiedToClipboard", &E::copied_to_clipboard), field("templateId", &E::template_id),
                   field("confirmable", &E::confirmable), field("deliveryStatus", &E::delivery_status));
}
constexpr auto json_record(Tag<VoiceFloaterDismissed>) {
  using E = VoiceFloaterDismissed;
  return record<E>("VoiceFloaterDismissed", field("surfaceGeneration", &E::surface_generation));
}
constexpr auto json_record(Tag<LocalAgentTurnStarted>) {
  using E = LocalAgentTurnStarted;
  return record<E>("LocalAgentTurnStarted", field("surfaceGeneration", &E::surface_generation),
                   field("sessionId", &E::session_id), field("turnId", &E::turn_id));
}
constexpr auto json_record(Tag<LocalAgentDelta>) {
  using E = LocalAgentDelta;
  return record<E>("LocalAgentDelta", field("sessionId", &E::session_id), field("turnId", &E::turn_id),
                   field("delta", &E::delta));
}
constexpr auto json_record(Tag<LocalAgentToolActivity>) {
  using E = LocalAgentToolActivity;
  return record<E>("LocalAgentToolActivity", field("surfaceGeneration", &E::surface_generation),
                   field("sessionId", &E::session_id), field("turnId", &E::turn_id), field("tool", &E::tool),
                   field("status", &E::status));
}
constexpr auto json_record(Tag<LocalAgentCompleted>) {
  using E = LocalAgentCompleted;
  return record<E>("LocalAgentCompleted", field("sessionId", &E::session_id), field("turnId", &E::turn_id),
                   field("message", &E::message));
}
constexpr auto json_record(Tag<LocalAgentFailed>) {
  using E = LocalAgentFailed;
  return record<E>("LocalAgentFailed", field("sessionId", &E::session_id), field("turnId", &E::turn_id),
                   field("message", &E::message));
}
constexpr auto json_record(Tag<DashboardStatsChanged>) {
  using E = DashboardStatsChanged;
  return record<E>("DashboardStatsChanged", field("sourceWindow", &E::source_window));
}

}  // namespace event

namespace {

base::json::Value payload_of(const event::VoiceInputNoResult&) { return nullptr; }
base::json::Value payload_of(const event::ActiveModelsChanged& e) { return base::json::encode_value(e.models); }
base::json::Value payload_of(const event::LlmConfigChanged& e) { return e.config; }
template <class E>
base::json::Value payload_of(const E& e) {
  return base::json::encode_value(e);
}

base::Status emit_failed(const base::Status& status) {
  if (status) return status;
  return base::fail("Failed to emit event: " + status.error());
}

}  // namespace

std::string_view event_name(const DrevanEvent& event) {
  return std::visit([](const auto& e) { return std::remove_cvref_t<decltype(e)>::kName; }, event);
}

base::json::Value event_payload(const DrevanEvent& event) {
  return std::visit([](const auto& e) { return payload_of(e); }, event);
}

base::Status emit_event(const AppHandle& app, const DrevanEvent& event) {
  return emit(app, event_name(event), event_payload(event));
}

base::Status emit_event_to(const AppHandle& app, std::string_view label, const DrevanEvent& event) {
  return emit_to(app, label, event_name(event), event_payload(event));
}

base::Status emit(const AppHandle& app, std::string_view name, const base::json::Value& payload) {
  return emit_failed(app.windows().emit_all(name, base::json::write(payload)));
}

base::Status emit_to(const AppHandle& app, std::string_view label, std::string_view name,
                     const base::json::Value& payload) {
  return emit_failed(app.windows().emit_to(label, name, base::json::write(payload)));
}

}  // namespace app_lib::ipc
