// Interaction records of the agent event stream: the question-request form of a
// user-question approval request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/approval.h"

namespace kivo_tovik_protocol::interaction {

struct InteractionOption {
  std::string label;
  std::optional<std::string> value;
  std::optional<std::string> description;
  [[nodiscard]] static InteractionOption from(const approval::ApprovalQuestionOption& option);
  friend bool operator==(const InteractionOption&, const InteractionOption&) = default;
};

struct InteractionQuestion {
  std::string question;
  std::vector<InteractionOption> options;
  std::optional<std::string> id;
  std::optional<std::string> header;
  bool multi_select = false;
  bool required = false;
  [[nodiscard]] static InteractionQuestion from(const approval::ApprovalQuestion& question);
  friend bool operator==(const InteractionQuestion&, const InteractionQuestion&) = default;
};

struct InteractionRequest {
  std::string id;
  std::string session_id;
  std::string tool_name;
  std::string description;
  std::vector<InteractionQuestion> questions;
  std::optional<base::json::Value> tool_input;
  // Only a user-question request has an interaction form: "tool permission request has
  // no interaction form" otherwise.
  [[nodiscard]] static base::Result<InteractionRequest> from(const approval::ApprovalRequest& request);
  friend bool operator==(const InteractionRequest&, const InteractionRequest&) = default;
};

}  // namespace kivo_tovik_protocol::interaction
