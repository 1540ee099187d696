// The app events the back end sends to the web pages (`DrevanEvent`), and the emit
// helpers: to every window, to one window label, and by raw name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::ipc {

// The active speech models per capability. Also the payload of "active-models-changed".
struct ActiveModels {
  std::optional<std::string> asr;
  std::optional<std::string> tts;
  std::optional<std::string> tts_voice;
  std::map<std::string, std::string> tts_voice_by_model;
  friend bool operator==(const ActiveModels&, const ActiveModels&) = default;
};
constexpr auto json_record(base::json::Tag<ActiveModels>) {
  using namespace base::json;
  return record<ActiveModels>("ActiveModels", field("asr", &ActiveModels::asr).defaulted(),
                              field("tts", &ActiveModels::tts).defaulted(),
                              field("tts_voice", &ActiveModels::tts_voice).defaulted(),
                              field("tts_voice_by_model", &ActiveModels::tts_voice_by_model).defaulted());
}

namespace event {

// Every payload below is one record; `kName` is the event's kebab-case name and the
// JSON keys are camelCase. `surfaceGeneration` is the voice surface revision as
// decimal text. Optional values are written as null.
#define MURMEX_EVENT_NAME(text) static constexpr std::string_view kName = text

struct VoiceInputStarting {
  MURMEX_EVENT_NAME("voice-input-starting");
  std::string surface_generation, mode, source_window;
  std::optional<std::string> source_action_id, template_id, target_language;
  bool result_revision = false;
};
struct VoiceInputStarted {
  MURMEX_EVENT_NAME("voice-input-started");
  std::string surface_generation, mode, activation, source_window;
};
struct VoiceInputPartial {
  MURMEX_EVENT_NAME("voice-input-partial");
  std::string surface_generation, text, source_window, stream_kind;
};
struct VoiceInputProcessing {
  MURMEX_EVENT_NAME("voice-input-processing");
  std::string surface_generation, source_window;
};
struct VoiceInputDone {
  MURMEX_EVENT_NAME("voice-input-done");
  std::string surface_generation, text, source_window;
  bool committed_to_target = false;
};
struct VoiceInputLevel {
  MURMEX_EVENT_NAME("voice-input-level");
  std::string surface_generation;
  float level = 0;
  std::string source_window;
};
struct VoiceInputError {
  MURMEX_EVENT_NAME("voice-input-error");
  std::string surface_generation, message, source_window;
};
// Payload null.
struct VoiceInputNoResult {
  MURMEX_EVENT_NAME("voice-input-no-result");
};
struct VoiceLatencyMarked {
  MURMEX_EVENT_NAME("voice-latency-marked");
  std::string session_id, surface_generation, source_window, mode, activation, stage;
  std::uint64_t elapsed_ms = 0, since_previous_ms = 0;
  std::optional<base::json::Value> detail;  // left out when absent
};
struct PolishStarted {
  MURMEX_EVENT_NAME("polish-started");
  std::string surface_generation;
};
struct PolishDelta {
  MURMEX_EVENT_NAME("polish-delta");
  std::string surface_generation, delta;
};
struct PolishDone {
  MURMEX_EVENT_NAME("polish-done");
  std::string surface_generation, text;
};
struct PolishError {
  MURMEX_EVENT_NAME("polish-error");
  std::string surface_generation, message;
};
struct ActiveModelsChanged {
  MURMEX_EVENT_NAME("active-models-changed");
  ActiveModels models;  // the payload is the record itself
};
struct AskAnythingStarted {
  MURMEX_EVENT_NAME("ask-anything-started");
  std::string surface_generation;
};
struct AskAnythingDone {
  MURMEX_EVENT_NAME("ask-anything-done");
  std::string surface_generation, text, mode;
};
struct AskAnythingError {
  MURMEX_EVENT_NAME("ask-anything-error");
  std::string surface_generation, message;
};
// The payload is the saved language-model configuration as its owner encodes it.
struct LlmConfigChanged {
  MURMEX_EVENT_NAME("llm-config-changed");
  base::json::Value config;
};
struct LlmChatDelta {
  MURMEX_EVENT_NAME("llm-chat-delta");
  std::string request_id, delta;
};
struct CompletionContinuationState {
  MURMEX_EVENT_NAME("completion-continuation-state");
  std::string status, completion_key, surface_generation;
  std::optional<std::string> outcome, settings_target;
};
struct ManualDeliveryReady {
  MURMEX_EVENT_NAME("manual-delivery-ready");
  std::string surface_generation, text, source_window;
  bool copied_to_clipboard = false;
  std::optional<std::string> template_id;
  bool confirmable = false;
  std::string delivery_status;  // "pending", "failed" or "manual_send_required"
};
struct VoiceFloaterDismissed {
  MURMEX_EVENT_NAME("voice-floater-dismissed");
  std::string surface_generation;
};
struct LocalAgentTurnStarted {
  MURMEX_EVENT_NAME("local-agent-turn-started");
  std::optional<std::string> surface_generation;
  std::string session_id, turn_id;
};
struct LocalAgentDelta {
  MURMEX_EVENT_NAME("local-agent-delta");
  std::string session_id, turn_id, delta;
};
struct LocalAgentToolActivity {
  MURMEX_EVENT_NAME("local-agent-tool-activity");
  std::optional<std::string> surface_generation;
  std::string session_id, turn_id;
  std::string tool;    // "webSearch" or "flashNote"
  std::string status;  // "started", "completed" or "unavailable"
};
struct LocalAgentCompleted {
  MURMEX_EVENT_NAME("local-agent-completed");
  std::string session_id, turn_id;
  base::json::Value message;  // the assistant message object as its owner encodes it
};
struct LocalAgentFailed {
  MURMEX_EVENT_NAME("local-agent-failed");
  std::optional<std::string> session_id;
  std::string turn_id, message;
};
struct DashboardStatsChanged {
  MURMEX_EVENT_NAME("dashboard-stats-changed");
  std::string source_window;
};

#undef MURMEX_EVENT_NAME

}  // namespace event

// One app event with its payload.
using DrevanEvent =
    std::variant<event::VoiceInputStarting, event::VoiceInputStarted, event::VoiceInputPartial,
                 event::VoiceInputProcessing, event::VoiceInputDone, event::VoiceInputLevel,
                 event::VoiceInputError, event::VoiceInputNoResult, event::VoiceLatencyMarked,
                 event::PolishStarted, event::PolishDelta, event::PolishDone, event::PolishError,
                 event::ActiveModelsChanged, event::AskAnythingStarted, event::AskAnythingDone,
                 event::AskAnythingError, event::LlmConfigChanged, event::LlmChatDelta,
                 event::CompletionContinuationState, event::ManualDeliveryReady,
                 event::VoiceFloaterDismissed, event::LocalAgentTurnStarted, event::LocalAgentDelta,
                 event::LocalAgentToolActivity, event::LocalAgentCompleted, event::LocalAgentFailed,
                 event::DashboardStatsChanged>;

// The event's kebab-case name and its JSON payload.
[[nodiscard]] std::string_view event_name(const DrevanEvent& event);
[[nodiscard]] base::json::Value event_payload(const DrevanEvent& event);

// Sends the event to every window. Error: "Failed to emit event: <cause>". Logs nothing.
[[nodiscard]] base::Status emit_event(const AppHandle& app, const DrevanEvent& event);
// Sends the event to the window labelled `label` only; same error text.
[[nodiscard]] base::Status emit_event_to(const AppHandle& app, std::string_view label, const DrevanEvent& event);
// Sends a named event with any payload to every window (events their owners type
// themselves, such as "voice-engine-status"); same error text.
[[nodiscard]] base::Status emit(const AppHandle& app, std::string_view name, const base::json::Value& payload);
[[nodiscard]] base::Status emit_to(const AppHandle& app, std::string_view label, std::string_view name,
                                   const base::json::Value& payload);

}  // namespace app_lib::ipc
