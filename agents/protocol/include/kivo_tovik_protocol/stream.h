// The stored session record with its lifecycle status, and the provider-neutral
// stream events an agent client reads from a live session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/approval.h"
#include "kivo_tovik_protocol/session.h"

namespace kivo_tovik_protocol::stream {

enum class SessionStatus : std::uint8_t { kActive, kIdle, kAborted, kError };

// "active", "idle", "aborted", "error".
[[nodiscard]] std::string_view status_text(SessionStatus status) noexcept;

// Reads the plain string or an object with one of the values as its only key and a
// null value; writes the plain string.
[[nodiscard]] base::Result<SessionStatus> json_decode(base::json::Tag<SessionStatus>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const SessionStatus& status);

// The stored record of one agent session. Its JSON text (keys in this order, absent
// optional fields left out) is what a store keeps per record.
struct SessionRecord {
  std::string id;
  session::AgentProvider provider;
  SessionStatus status = SessionStatus::kActive;
  std::string created_at;
  std::string last_active;
  std::optional<std::string> project_name;
  std::optional<std::string> working_dir;
  std::optional<std::uint32_t> local_process_id;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  std::optional<std::string> approval_policy;
  std::optional<std::string> sandbox_mode;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

constexpr auto json_record(base::json::Tag<SessionRecord>) {
  using namespace base::json;
  using R = SessionRecord;
  return record<R>("SessionRecord", field("id", &R::id), field("provider", &R::provider),
                   field("status", &R::status), field("created_at", &R::created_at),
                   field("last_active", &R::last_active), field("project_name", &R::project_name).skip_if_none(),
                   field("working_dir", &R::working_dir).skip_if_none(),
                   field("local_process_id", &R::local_process_id).skip_if_none(),
                   field("model", &R::model).skip_if_none(),
                   field("permission_mode", &R::permission_mode).skip_if_none(),
                   field("approval_policy", &R::approval_policy).skip_if_none(),
                   field("sandbox_mode", &R::sandbox_mode).skip_if_none());
}

// Stream events (in memory only). Each kind is its own small struct.
namespace events {
struct ThreadStarted { std::string thread_id; };
struct Resumed { std::string text; };
struct AssistantDelta { std::string text; };
struct AssistantMessage {
  std::optional<std::int64_t> index;
  std::string text;
  std::optional<std::string> message_id;
};
struct ReasoningDelta { std::string text; };
struct ToolStarted {
  std::string tool;
  std::string details;
};
struct ApprovalRequested { approval::ApprovalRequest request; };
struct ToolOutput {
  std::string tool;
  std::string text;
};
struct TurnCompleted { std::string status; };
struct Status { std::string text; };
struct Error { std::string message; };
// A raw notification the client passes through; produces no agent event.
struct Raw { std::string method; };
}  // namespace events

using StreamEvent =
    std::variant<events::ThreadStarted, events::Resumed, events::AssistantDelta, events::AssistantMessage,
                 events::ReasoningDelta, events::ToolStarted, events::ApprovalRequested, events::ToolOutput,
                 events::TurnCompleted, events::Status, events::Error, events::Raw>;

}  // namespace kivo_tovik_protocol::stream

namespace kivo_tovik_protocol {
using stream::SessionRecord;
using stream::SessionStatus;
using stream::StreamEvent;
}  // namespace kivo_tovik_protocol
