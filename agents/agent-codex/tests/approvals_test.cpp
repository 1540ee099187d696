#include "kivo_tovik_agent_codex/approvals.h"

#include <gtest/gtest.h>

namespace kivo_tovik_agent_codex::approvals {
namespace {

using Value = base::json::Value;
using kivo_tovik_protocol::ApprovalDecision;

Value json(std::string_view text) { return Value::parse(text); }

TEST(PendingApprovals, RecognisedRequestsAndKeys) {
  struct Case {
    const char* name;
    const char* message;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"numeric id", R"({"id":12,"method":"item/commandExecution/requestApproval","params":{}})", "12"},
      {"string id", R"({"id":"a1","method":"item/fileChange/requestApproval"})", "a1"},
      {"null id", R"({"id":null,"method":"mcpServer/elicitation/request"})", "null"},
      {"no id", R"({"method":"item/permissions/requestApproval","params":{}})", std::nullopt},
      {"other method", R"({"id":3,"method":"item/started","params":{}})", std::nullopt},
      {"method not a string", R"({"id":3,"method":7})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = parse_pending_approval(json(c.message));
    ASSERT_EQ(pending.has_value(), c.key.has_value());
    if (pending) {
      EXPECT_EQ(pending_key(pending->id), *c.key);
    }
  }
  EXPECT_TRUE(parse_pending_approval(json(R"({"id":1,"method":"item/tool/requestUserInput"})"))->params.is_null());
}

TEST(PendingApprovals, AnswersByMethodAndDecision) {
  struct Case {
    const char* name;
    const char* method;
    ApprovalDecision decision;
    std::optional<Value> updated;
    const char* params;
    const char* result;
  };
  const Case cases[] = {
      {"command allow", "item/commandExecution/requestApproval", ApprovalDecision::kAllow, {}, "{}",
       R"({"decision":"accept"})"},
      {"command deny", "item/commandExecution/requestApproval", ApprovalDecision::kDeny, {}, "{}",
       R"({"decision":"cancel"})"},
      {"file ask", "item/fileChange/requestApproval", ApprovalDecision::kAsk, {}, "{}", R"({"decision":"cancel"})"},
      {"permissions allow bare", "item/permissions/requestApproval", ApprovalDecision::kAllow, {}, "{}",
       R"({"permissions":{},"scope":"turn"})"},
      {"permissions allow asked", "item/permissions/requestApproval", ApprovalDecision::kAllow, {},
       R"({"permissions":{"network":true}})", R"({"permissions":{"network":true},"scope":"turn"})"},
      {"permissions allow updated", "item/permissions/requestApproval", ApprovalDecision::kAllow,
       json(R"({"fs":["/x"]})"), R"({"permissions":{"network":true}})", R"({"permissions":{"fs":["/x"]},"scope":"turn"})"},
      {"permissions deny", "item/permissions/requestApproval", ApprovalDecision::kDeny, {}, "{}",
       R"({"permissions":{},"scope":"turn","strictAutoReview":true})"},
      {"user input deny", "item/tool/requestUserInput", ApprovalDecision::kDeny, {}, "{}", R"({"answers":{}})"},
      {"elicitation allow", "mcpServer/elicitation/request", ApprovalDecision::kAllow, {}, "{}",
       R"({"action":"accept","content":null})"},
      {"elicitation deny", "mcpServer/elicitation/request", ApprovalDecision::kDeny, {}, "{}",
       R"({"action":"decline"})"},
      {"elicitation ask", "mcpServer/elicitation/request", ApprovalDecision::kAsk, {}, "{}", R"({"action":"cancel"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingApproval pending{c.method, Value(12), json(c.params)};
    ApprovalResponse answer{"12", "ignored reason", c.updated, c.decision};
    const Value payload = build_approval_response_payload(answer, pending);
    EXPECT_EQ(payload, Value({{"id", 12}, {"result", json(c.result)}}));
  }
  PendingApproval by_string{"item/fileChange/requestApproval", Value("a1"), Value()};
  EXPECT_EQ(build_approval_response_payload(ApprovalResponse{"a1", {}, {}, ApprovalDecision::kAllow}, by_string)["id"],
            "a1");
}

TEST(PendingApprovals, UserInputAnswersGoByQuestionId) {
  const Value params = json(R"({"questions":[{"id":"q1","question":"Continue?"},{"id":"q2","question":"Why?"},)"
                            R"({"question":"No id"},{"id":"q4","question":"Number?"}]})");
  ApprovalResponse answer{"7", {}, json(R"({"answers":{"Continue?":"Yes, Later ,, No","No id":"x","Number?":3}})"),
                          ApprovalDecision::kAllow};
  EXPECT_EQ(build_user_input_response(answer, params), json(R"({"answers":{"q1":{"answers":["Yes","Later","No"]}}})"));
  answer.updated_input = json(R"({"answers":"not an object"})");
  EXPECT_EQ(build_user_input_response(answer, params), json(R"({"answers":{}})"));
}

TEST(PendingApprovals, InterruptParamsNeedBothIds) {
  EXPECT_EQ(turn_interrupt_params(json(R"({"threadId":"t","turnId":"u","x":1})")),
            json(R"({"threadId":"t","turnId":"u"})"));
  EXPECT_FALSE(turn_interrupt_params(json(R"({"threadId":"t"})")));
  EXPECT_FALSE(turn_interrupt_params(json(R"({"threadId":"t","turnId":5})")));
}

}  // namespace
}  // namespace kivo_tovik_agent_codex::approvals
