// TovikEvent: what a session is doing, in the system's own terms (pet state, status
// line, assistant text, tool activity, questions and approvals). In memory only.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "kivo_tovik_protocol/approval.h"
#include "kivo_tovik_protocol/interaction.h"
#include "kivo_tovik_protocol/pet.h"

namespace kivo_tovik_protocol::event {

namespace events {
struct PetStateChanged {
  std::string session_id;
  pet::PetState state = pet::PetState::kIdle;
  friend bool operator==(const PetStateChanged&, const PetStateChanged&) = default;
};
struct Status {
  std::string session_id;
  std::string text;
  friend bool operator==(const Status&, const Status&) = default;
};
struct AssistantDelta {
  std::string session_id;
  std::string text;
  friend bool operator==(const AssistantDelta&, const AssistantDelta&) = default;
};
struct AssistantMessage {
  std::string session_id;
  std::string text;
  std::string message_id;
  std::int64_t index = 0;
  bool is_final = true;
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};
struct ToolStarted {
  std::string session_id;
  std::string tool;
  friend bool operator==(const ToolStarted&, const ToolStarted&) = default;
};
struct ToolActivity {
  std::string session_id;
  std::string tool;
  std::string status;
  friend bool operator==(const ToolActivity&, const ToolActivity&) = default;
};
struct TurnCompleted {
  std::string session_id;
  friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
};
struct Error {
  std::string session_id;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct InteractionRequested {
  interaction::InteractionRequest request;
  friend bool operator==(const InteractionRequested&, const InteractionRequested&) = default;
};
struct ApprovalRequested {
  approval::ApprovalRequest request;
  friend bool operator==(const ApprovalRequested&, const ApprovalRequested&) = default;
};
struct InteractionAnswered {
  std::string session_id;
  std::string request_id;
  friend bool operator==(const InteractionAnswered&, const InteractionAnswered&) = default;
};
}  // namespace events

using TovikEvent = std::variant<events::PetStateChanged, events::Status, events::AssistantDelta,
                                events::AssistantMessage, events::ToolStarted, events::ToolActivity,
                                events::TurnCompleted, events::Error, events::InteractionRequested,
                                events::ApprovalRequested, events::InteractionAnswered>;

}  // namespace kivo_tovik_protocol::event

namespace kivo_tovik_protocol {
using event::TovikEvent;
}  // namespace kivo_tovik_protocol
