// Approval records: the decision that answers a tool-permission question and the
// requests (tool permissions or structured questions) that wait for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.h"

namespace kivo_tovik_protocol::approval {

enum class ApprovalDecision : std::uint8_t { kAllow, kDeny, kAsk };

constexpr auto json_enum(base::json::Tag<ApprovalDecision>) {
  using namespace base::json;
  return enumeration<ApprovalDecision>("ApprovalDecision", enumerator(ApprovalDecision::kAllow, "allow"),
                                       enumerator(ApprovalDecision::kDeny, "deny"),
                                       enumerator(ApprovalDecision::kAsk, "ask"));
}

enum class ApprovalRequestKind : std::uint8_t { kToolPermission, kUserQuestion };

constexpr auto json_enum(base::json::Tag<ApprovalRequestKind>) {
  using namespace base::json;
  return enumeration<ApprovalRequestKind>("ApprovalRequestKind",
                                          enumerator(ApprovalRequestKind::kToolPermission, "tool_permission"),
                                          enumerator(ApprovalRequestKind::kUserQuestion, "user_question"));
}

struct ApprovalQuestionOption {
  std::string label;
  std::optional<std::string> value;
  std::optional<std::string> description;

  friend bool operator==(const ApprovalQuestionOption&, const ApprovalQuestionOption&) = default;
};

constexpr auto json_record(base::json::Tag<ApprovalQuestionOption>) {
  using namespace base::json;
  using O = ApprovalQuestionOption;
  return record<O>("ApprovalQuestionOption", field("label", &O::label),
                   field("value", &O::value).skip_if_none(), field("description", &O::description).skip_if_none());
}

struct ApprovalQuestion {
  std::optional<std::string> id;
  std::string question;
  std::optional<std::string> header;
  std::vector<ApprovalQuestionOption> options;
  bool multi_select = false;
  bool required = false;

  friend bool operator==(const ApprovalQuestion&, const ApprovalQuestion&) = default;
};

constexpr auto json_record(base::json::Tag<ApprovalQuestion>) {
  using namespace base::json;
  using Q = ApprovalQuestion;
  return record<Q>("ApprovalQuestion", field("id", &Q::id).skip_if_none(), field("question", &Q::question),
                   field("header", &Q::header).skip_if_none(), field("options", &Q::options).defaulted(),
                   field("multi_select", &Q::multi_select).defaulted(), field("required", &Q::required).defaulted());
}

// One request waiting for the user. JSON leaves out an absent tool input and an
// empty question list.
struct ApprovalRequest {
  std::string id;
  std::string session_id;
  std::string tool_name;
  ApprovalRequestKind kind = ApprovalRequestKind::kToolPermission;
  std::optional<base::json::Value> tool_input;
  std::vector<ApprovalQuestion> questions;
  std::string description;

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

[[nodiscard]] base::Result<ApprovalRequest> json_decode(base::json::Tag<ApprovalRequest>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const ApprovalRequest& request);

// The user's answer to one request: its id, the decision, and optionally a reason and
// an updated tool input (granted permissions, answers by question text ...).
struct ApprovalResponse {
  std::string request_id;
  std::optional<std::string> reason;
  std::optional<base::json::Value> updated_input;
  ApprovalDecision decision = ApprovalDecision::kAllow;

  friend bool operator==(const ApprovalResponse&, const ApprovalResponse&) = default;
};

}  // namespace kivo_tovik_protocol::approval

namespace kivo_tovik_protocol {
using approval::ApprovalDecision;
using approval::ApprovalQuestion;
using approval::ApprovalQuestionOption;
using approval::ApprovalRequest;
using approval::ApprovalRequestKind;
using approval::ApprovalResponse;
}  // namespace kivo_tovik_protocol
