// The local assistant's records: sessions, messages and how a request or result is
// shown, the chat turn's request and response, the tool enumerations and the lifecycle
// event of a turn, with their JSON forms (camelCase keys; the event's keys snake_case).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_lib/voice_inbox/types.h"
#include "app_lib/voice_surface/profile_context.h"
#include "base/json/codec.h"

namespace app_lib::local_agent::types {

// ---- tool enumerations ----

enum class LocalAgentToolKind { WebSearch, FlashNote };
constexpr auto json_enum(base::json::Tag<LocalAgentToolKind>) {
  using base::json::enumerator;
  return base::json::enumeration<LocalAgentToolKind>("LocalAgentToolKind",
                                                     enumerator(LocalAgentToolKind::WebSearch, "webSearch"),
                                                     enumerator(LocalAgentToolKind::FlashNote, "flashNote"));
}

enum class LocalAgentToolActivityStatus { Started, Completed, Unavailable };
constexpr auto json_enum(base::json::Tag<LocalAgentToolActivityStatus>) {
  using base::json::enumerator;
  using S = LocalAgentToolActivityStatus;
  return base::json::enumeration<S>("LocalAgentToolActivityStatus", enumerator(S::Started, "started"),
                                    enumerator(S::Completed, "completed"), enumerator(S::Unavailable, "unavailable"));
}

// How log lines name them: "WebSearch", "FlashNote"; "Started", "Completed", "Unavailable".
[[nodiscard]] std::string_view debug_name(LocalAgentToolKind kind) noexcept;
[[nodiscard]] std::string_view debug_name(LocalAgentToolActivityStatus status) noexcept;

// ---- web search summary ----

enum class LocalAgentWebSearchStatus { Completed, Unavailable };
constexpr auto json_enum(base::json::Tag<LocalAgentWebSearchStatus>) {
  using base::json::enumerator;
  using S = LocalAgentWebSearchStatus;
  return base::json::enumeration<S>("LocalAgentWebSearchStatus", enumerator(S::Completed, "completed"),
                                    enumerator(S::Unavailable, "unavailable"));
}

struct LocalAgentWebSearchSummary {
  LocalAgentWebSearchStatus status = LocalAgentWebSearchStatus::Completed;
  friend bool operator==(const LocalAgentWebSearchSummary&, const LocalAgentWebSearchSummary&) = default;
};
constexpr auto json_record(base::json::Tag<LocalAgentWebSearchSummary>) {
  using namespace base::json;
  return record<LocalAgentWebSearchSummary>("LocalAgentWebSearchSummary",
                                            field("status", &LocalAgentWebSearchSummary::status));
}

// ---- presentations ----

enum class SmartAssistantSelectionReplacementOutcome { Applied, Prepared };
constexpr auto json_enum(base::json::Tag<SmartAssistantSelectionReplacementOutcome>) {
  using base::json::enumerator;
  using O = SmartAssistantSelectionReplacementOutcome;
  return base::json::enumeration<O>("SmartAssistantSelectionReplacementOutcome", enumerator(O::Applied, "applied"),
                                    enumerator(O::Prepared, "prepared"));
}

struct ResultPreview {
  friend bool operator==(const ResultPreview&, const ResultPreview&) = default;
};
struct ResultVoiceInbox {
  voice_inbox::VoiceInboxItem item{};
  friend bool operator==(const ResultVoiceInbox&, const ResultVoiceInbox&) = default;
};
struct ResultSelectionReplacement {
  SmartAssistantSelectionReplacementOutcome outcome = SmartAssistantSelectionReplacementOutcome::Prepared;
  friend bool operator==(const ResultSelectionReplacement&, const ResultSelectionReplacement&) = default;
};
struct ResultInvalid {
  friend bool operator==(const ResultInvalid&, const ResultInvalid&) = default;
};
struct ResultError {
  friend bool operator==(const ResultError&, const ResultError&) = default;
};
constexpr auto json_record(base::json::Tag<ResultVoiceInbox>) {
  using namespace base::json;
  return record<ResultVoiceInbox>("VoiceInbox", field("item", &ResultVoiceInbox::item));
}
constexpr auto json_record(base::json::Tag<ResultSelectionReplacement>) {
  using namespace base::json;
  return record<ResultSelectionReplacement>("SelectionReplacement",
                                            field("outcome", &ResultSelectionReplacement::outcome));
}

// What became of a Smart Assistant answer, tagged by "kind".
using SmartAssistantResultPresentation =
    std::variant<ResultPreview, ResultVoiceInbox, ResultSelectionReplacement, ResultInvalid, ResultError>;
constexpr auto json_union(base::json::Tag<SmartAssistantResultPresentation>) {
  using namespace base::json;
  return internally_tagged<SmartAssistantResultPresentation>(
      "SmartAssistantResultPresentation", "kind", alternative("preview").unit(), alternative("voiceInbox"),
      alternative("selectionReplacement"), alternative("invalid").unit(), alternative("error").unit());
}

struct SmartAssistantRequestPresentation {
  std::optional<std::string> selected_text{};  // left out when absent
  bool result_revision = false;
  friend bool operator==(const SmartAssistantRequestPresentation&, const SmartAssistantRequestPresentation&) = default;
};
struct SmartAssistantResultMessagePresentation {
  SmartAssistantResultPresentation result{};
  friend bool operator==(const SmartAssistantResultMessagePresentation&,
                         const SmartAssistantResultMessagePresentation&) = default;
};
constexpr auto json_record(base::json::Tag<SmartAssistantRequestPresentation>) {
  using namespace base::json;
  using P = SmartAssistantRequestPresentation;
  return record<P>("SmartAssistantRequest", field("selectedText", &P::selected_text).skip_if_none(),
                   field("resultRevision", &P::result_revision));
}
constexpr auto json_record(base::json::Tag<SmartAssistantResultMessagePresentation>) {
  using namespace base::json;
  return record<SmartAssistantResultMessagePresentation>(
      "SmartAssistantResult", field("result", &SmartAssistantResultMessagePresentation::result));
}

// How a Smart Assistant user interface shows a message, tagged by "kind".
using LocalAgentMessagePresentation =
    std::variant<SmartAssistantRequestPresentation, SmartAssistantResultMessagePresentation>;
constexpr auto json_union(base::json::Tag<LocalAgentMessagePresentation>) {
  using namespace base::json;
  return internally_tagged<LocalAgentMessagePresentation>("LocalAgentMessagePresentation", "kind",
                                                          alternative("smartAssistantRequest"),
                                                          alternative("smartAssistantResult"));
}

// ---- sessions and messages ----

struct LocalAgentSession {
  std::string id{};
  std::string title{};
  std::string created_at{};
  std::string updated_at{};
  std::string metadata_json = "{}";
  friend bool operator==(const LocalAgentSession&, const LocalAgentSession&) = default;
};
constexpr auto json_record(base::json::Tag<LocalAgentSession>) {
  using namespace base::json;
  using S = LocalAgentSession;
  return record<S>("LocalAgentSession", field("id", &S::id), field("title", &S::title),
                   field("createdAt", &S::created_at), field("updatedAt", &S::updated_at),
                   field("metadataJson", &S::metadata_json));
}

// One stored message. `presentation` and `web_search_summary` are what `metadata_json`
// holds, decoded; they are left out of the JSON form when absent. Only written.
struct LocalAgentMessage {
  std::string id{};
  std::string session_id{};
  std::string role{};
  std::string content{};
  std::string created_at{};
  std::optional<std::string> turn_id{};  // always written, null when absent
  std::string status = "completed";
  std::string metadata_json = "{}";
  std::optional<LocalAgentMessagePresentation> presentation{};
  std::optional<LocalAgentWebSearchSummary> web_search_summary{};
  friend bool operator==(const LocalAgentMessage&, const LocalAgentMessage&) = default;
};
constexpr auto json_record(base::json::Tag<LocalAgentMessage>) {
  using namespace base::json;
  using M = LocalAgentMessage;
  return record<M>("LocalAgentMessage", field("id", &M::id), field("sessionId", &M::session_id),
                   field("role", &M::role), field("content", &M::content), field("createdAt", &M::created_at),
                   field("turnId", &M::turn_id), field("status", &M::status),
                   field("metadataJson", &M::metadata_json), field("presentation", &M::presentation).skip_if_none(),
                   field("webSearchSummary", &M::web_search_summary).skip_if_none());
}

// ---- the chat turn ----

struct LocalAgentSendMessageRequest {
  std::optional<std::string> session_id{};
  std::string message{};
  std::optional<std::string> title{};
  friend bool operator==(const LocalAgentSendMessageRequest&, const LocalAgentSendMessageRequest&) = default;
};
constexpr auto json_record(base::json::Tag<LocalAgentSendMessageRequest>) {
  using namespace base::json;
  using R = LocalAgentSendMessageRequest;
  return record<R>("LocalAgentSendMessageRequest", field("sessionId", &R::session_id).skip_if_none(),
                   field("message", &R::message), field("title", &R::title).skip_if_none());
}

struct LocalAgentSendMessageResponse {
  LocalAgentSession session{};
  LocalAgentMessage user_message{};
  LocalAgentMessage assistant_message{};
  std::string turn_id{};
  friend bool operator==(const LocalAgentSendMessageResponse&, const LocalAgentSendMessageResponse&) = default;
};
constexpr auto json_record(base::json::Tag<LocalAgentSendMessageResponse>) {
  using namespace base::json;
  using R = LocalAgentSendMessageResponse;
  return record<R>("LocalAgentSendMessageResponse", field("session", &R::session),
                   field("userMessage", &R::user_message), field("assistantMessage", &R::assistant_message),
                   field("turnId", &R::turn_id));
}

// ---- the focused application of a Smart Assistant request ----

struct SmartAssistantAppContext {
  std::optional<std::string> display_name{};       // always written, null when absent
  std::optional<std::string> platform_identity{};  // always written, null when absent

  // Copies the display name and the platform identity; nothing else is carried.
  [[nodiscard]] static SmartAssistantAppContext from(const voice_surface::FocusedAppProfileContext& app) {
    return {app.display_name, app.platform_identity};
  }
  friend bool operator==(const SmartAssistantAppContext&, const SmartAssistantAppContext&) = default;
};
constexpr auto json_record(base::json::Tag<SmartAssistantAppContext>) {
  using namespace base::json;
  using C = SmartAssistantAppContext;
  return record<C>("SmartAssistantAppContext", field("display_name", &C::display_name),
                   field("platform_identity", &C::platform_identity));
}

// ---- lifecycle events ----

struct TurnStarted {
  std::string session_id{};
  std::string turn_id{};
  friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};
struct TextDelta {
  std::string session_id{};
  std::string turn_id{};
  std::string delta{};
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ToolActivity {
  std::string session_id{};
  std::string turn_id{};
  LocalAgentToolKind tool = LocalAgentToolKind::WebSearch;
  LocalAgentToolActivityStatus status = LocalAgentToolActivityStatus::Started;
  friend bool operator==(const ToolActivity&, const ToolActivity&) = default;
};
struct TurnCompleted {
  std::string session_id{};
  std::string turn_id{};
  LocalAgentMessage message{};  // the stored assistant message
  friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
};
struct TurnFailed {
  std::optional<std::string> session_id{};  // always written, null when unknown
  std::string turn_id{};
  std::string message{};
  friend bool operator==(const TurnFailed&, const TurnFailed&) = default;
};

constexpr auto json_record(base::json::Tag<TurnStarted>) {
  using namespace base::json;
  return record<TurnStarted>("TurnStarted", field("session_id", &TurnStarted::session_id),
                             field("turn_id", &TurnStarted::turn_id));
}
constexpr auto json_record(base::json::Tag<TextDelta>) {
  using namespace base::json;
  return record<TextDelta>("Delta", field("session_id", &TextDelta::session_id), field("turn_id", &TextDelta::turn_id),
                           field("delta", &TextDelta::delta));
}
constexpr auto json_record(base::json::Tag<ToolActivity>) {
  using namespace base::json;
  return record<ToolActivity>("ToolActivity", field("session_id", &ToolActivity::session_id),
                              field("turn_id", &ToolActivity::turn_id), field("tool", &ToolActivity::tool),
                              field("status", &ToolActivity::status));
}
constexpr auto json_record(base::json::Tag<TurnCompleted>) {
  using namespace base::json;
  return record<TurnCompleted>("Completed", field("session_id", &TurnCompleted::session_id),
                               field("turn_id", &TurnCompleted::turn_id), field("message", &TurnCompleted::message));
}
constexpr auto json_record(base::json::Tag<TurnFailed>) {
  using namespace base::json;
  return record<TurnFailed>("Failed", field("session_id", &TurnFailed::session_id),
                            field("turn_id", &TurnFailed::turn_id), field("message", &TurnFailed::message));
}

// One event of a local agent turn, tagged by "kind"; variants in this order.
using LocalAgentLifecycleEvent = std::variant<TurnStarted, TextDelta, ToolActivity, TurnCompleted, TurnFailed>;
constexpr auto json_union(base::json::Tag<LocalAgentLifecycleEvent>) {
  using namespace base::json;
  return internally_tagged<LocalAgentLifecycleEvent>("LocalAgentLifecycleEvent", "kind", alternative("turnStarted"),
                                                     alternative("delta"), alternative("toolActivity"),
                                                     alternative("completed"), alternative("failed"));
}

// ---- generic values and type descriptions ----

// `value` with the keys of every object, at any depth, in alphabetical order: the form
// of a record written into a generic JSON value (the app events' payloads).
[[nodiscard]] base::json::Value sorted_keys(const base::json::Value& value);

template <class T>
[[nodiscard]] base::json::Value to_generic_value(const T& record) {
  return sorted_keys(base::json::encode_value(record));
}

// The published type descriptions, one JSON Schema per record under its own name, in
// the order: LocalAgentSession, LocalAgentMessage, LocalAgentMessagePresentation,
// SmartAssistantResultPresentation, SmartAssistantSelectionReplacementOutcome,
// LocalAgentWebSearchStatus, LocalAgentWebSearchSummary, LocalAgentSendMessageRequest,
// LocalAgentSendMessageResponse. A key that may be missing is not under "required"; a
// nullable one admits "null". Other records are referenced as {"$ref": "<Name>"}.
[[nodiscard]] const base::json::Value& type_descriptions();

}  // namespace app_lib::local_agent::types

namespace app_lib::local_agent {
using namespace types;  // NOLINT: the records are the module's vocabulary
}  // namespace app_lib::local_agent
