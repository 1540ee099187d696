// Conversions from approval requests to their interaction forms.
#include "kivo_tovik_protocol/interaction.h"

namespace kivo_tovik_protocol::interaction {

InteractionOption InteractionOption::from(const approval::ApprovalQuestionOption& option) {
  return InteractionOption{option.label, option.value, option.description};
}

InteractionQuestion InteractionQuestion::from(const approval::ApprovalQuestion& question) {
  InteractionQuestion out{question.question, {}, question.id, question.header, question.multi_select, question.required};
  out.options.reserve(question.options.size());
  for (const auto& o : question.options) out.options.push_back(InteractionOption::from(o));
  return out;
}

base::Result<InteractionRequest> InteractionRequest::from(const approval::ApprovalRequest& request) {
  if (request.kind != approval::ApprovalRequestKind::kUserQuestion) {
    return base::fail(std::string("tool permission request has no interaction form"));
  }
  InteractionRequest out{request.id, request.session_id, request.tool_name, request.description, {}, request.tool_input};
  out.questions.reserve(request.questions.size());
  for (const auto& q : request.questions) out.questions.push_back(InteractionQuestion::from(q));
  return out;
}

}  // namespace kivo_tovik_protocol::interaction
