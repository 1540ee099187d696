// ApprovalRequest's JSON: an absent tool input and an empty question list are left out.
#include "kivo_tovik_protocol/approval.h"

#include "record_codec.h"

namespace kivo_tovik_protocol::approval {

namespace {

struct RequestFields : ApprovalRequest {};

constexpr auto json_record(base::json::Tag<RequestFields>) {
  using namespace base::json;
  using R = ApprovalRequest;
  return record<RequestFields>("ApprovalRequest", field("id", &R::id), field("session_id", &R::session_id),
                               field("tool_name", &R::tool_name), field("kind", &R::kind),
                               field("tool_input", &R::tool_input).skip_if_none(),
                               field("questions", &R::questions).defaulted(),
                               field("description", &R::description));
}

}  // namespace

base::Result<ApprovalRequest> json_decode(base::json::Tag<ApprovalRequest>, const base::json::Value& v) {
  auto decoded = detail::decode_fields<RequestFields, ApprovalRequest>(v);
  if (decoded && decoded->tool_input) detail::keep_last_of_repeated_keys(*decoded->tool_input);
  return decoded;
}

base::json::Value json_encode(const ApprovalRequest& request) {
  base::json::Value out = detail::encode_fields<RequestFields>(request);
  if (request.questions.empty()) detail::erase_key(out, "questions");
  return out;
}

}  // namespace kivo_tovik_protocol::approval
