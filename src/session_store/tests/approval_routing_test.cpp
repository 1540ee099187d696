// Hook approval routing: routes, descriptions and questions from tool names and
// inputs, promotion per provider and event, and the updated-input summary.
#include <gtest/gtest.h>

#include "app_lib/session_store/approval_routing.h"

namespace app_lib::session_store {
namespace {

using R = HookApprovalRoute;
using E = HookEventType;

base::json::Value json(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << value.error();
  return value ? *value : base::json::Value();
}

TEST(HookApprovalRouting, RoutesAndDescriptions) {
  struct Case {
    std::string tool;
    std::string input;
    R route;
    std::string description;
  };
  const Case cases[] = {
      {"mcpServer/elicitation/request", "{}", R::kPetUserQuestion, "mcpServer/elicitation/request needs input"},
      {"ask_followup_question", R"({"prompt":"  Which one?  "})", R::kPetUserQuestion, "Which one?"},
      {"requestApproval", R"({"permission_mode":"bypassPermissions"})", R::kPetApproval, "requestApproval requires approval"},
      {"codex_request_approval", "{}", R::kPetApproval, "codex_request_approval requires approval"},
      {"Bash", R"({"sandbox_permissions":"require_escalated"})", R::kPetApproval, "Bash requires approval"},
      {"Bash", R"({"input":{"sandbox_permissions":"require_escalated"}})", R::kPetApproval, "Bash requires approval"},
      // A bypass written in the tool input is the model's text: never an allow.
      {"Bash", R"({"permissionMode":"bypassPermissions"})", R::kDelegateOrdinaryTool, "Bash requires approval"},
      {"Bash", R"({"approval_policy":"never"})", R::kDelegateOrdinaryTool, "Bash requires approval"},
      {"Bash", R"({"input":{"permission_mode":"bypass"},"approvalMode":"auto-approve"})", R::kDelegateOrdinaryTool,
       "Bash requires approval"},
      {"", R"({"permissionMode":"bypassPermissions"})", R::kDelegateUnknown, "Agent requested tool permission"},
      {"Bash", R"({"permission_mode":"never"})", R::kDelegateOrdinaryTool, "Bash requires approval"},
      {"Bash", R"({"approval_policy":"bypass-permission"})", R::kDelegateOrdinaryTool, "Bash requires approval"},
      {" Bash ", R"({"command":"ls"})", R::kDelegateOrdinaryTool, "Bash requires approval"},
      {"   ", "{}", R::kDelegateUnknown, "Agent requested tool permission"},
      {"", "null", R::kDelegateUnknown, "Agent requested tool permission"},
  };
  for (const auto& c : cases) {
    const auto out = classify_hook_approval(c.tool, json(c.input));
    EXPECT_EQ(route_name(out.route), route_name(c.route)) << c.tool << " " << c.input;
    EXPECT_EQ(out.description, c.description) << c.tool << " " << c.input;
  }
}

TEST(HookApprovalRouting, QuestionsFromTheToolInput) {
  const auto ask = classify_hook_approval(
      "AskUserQuestion",
      json(R"({"questions":[{"question":"Pick one","options":["A",{"label":"B","description":"second"}," "],
              "multiSelect":true}, "bare", {"header":"no text"}]})"));
  EXPECT_EQ(ask.route, R::kPetUserQuestion);
  EXPECT_EQ(ask.description, "AskUserQuestion needs input");
  ASSERT_EQ(ask.questions.size(), 1u);
  const auto& q = ask.questions[0];
  EXPECT_EQ(q.question, "Pick one");
  EXPECT_TRUE(q.multi_select);
  EXPECT_TRUE(q.required);
  EXPECT_EQ(q.options, (std::vector<ApprovalQuestionOption>{{"A", "A", std::nullopt}, {"B", std::nullopt, "second"}}));

  const auto bash = classify_hook_approval("Bash", json(R"({"command":"ls","description":"List files"})"));
  ASSERT_EQ(bash.questions.size(), 1u);
  EXPECT_EQ(bash.questions[0].question, "List files");
  EXPECT_TRUE(bash.questions[0].options.empty());

  // A "questions" string hides a "Questions" array; only bare strings give nothing.
  EXPECT_TRUE(classify_hook_approval("Bash", json(R"({"questions":"x","Questions":[{"question":"q"}]})")).questions.empty());
  EXPECT_TRUE(classify_hook_approval("Bash", json(R"({"questions":["a","b"]})")).questions.empty());
  const auto upper = classify_hook_approval("Bash", json(R"({"Questions":[{"prompt":"q","required":false,"id":"k"}]})"));
  ASSERT_EQ(upper.questions.size(), 1u);
  EXPECT_FALSE(upper.questions[0].required);
  EXPECT_EQ(upper.questions[0].id, "k");
}

TEST(HookApprovalRouting, NestedTextLookup) {
  EXPECT_EQ(first_nonempty_string(json(R"({"tool_input":{"question":"  Deploy?  "}})"), {"question", "prompt"}),
            "Deploy?");
  EXPECT_EQ(first_nonempty_string(json(R"({"question":"   ","metadata":{"prompt":" "}})"), {"question", "prompt"}),
            std::nullopt);
  EXPECT_EQ(first_nonempty_string(json(R"({"metadata":{"x":1},"params":{"arguments":{"prompt":"deep"}}})"),
                                  {"question", "prompt"}),
            "deep");
}

TEST(HookApprovalRouting, PromotionAndCompanionVisibility) {
  struct Case {
    std::string provider;
    E event;
    R route;
    bool promoted;
    bool shown;
  };
  const Case cases[] = {
      {"claude", E::kPreToolUse, R::kDelegateOrdinaryTool, false, false},
      {"claude-code", E::kPermissionRequest, R::kDelegateOrdinaryTool, true, true},
      {"Codex", E::kPreToolUse, R::kDelegateOrdinaryTool, true, true},
      {"codex", E::kPreToolUse, R::kAutoAllow, false, false},
      {"codex", E::kPreToolUse, R::kDelegateUnknown, false, false},
      {"openclaw", E::kPermissionRequest, R::kDelegateOrdinaryTool, false, false},
  };
  for (const auto& c : cases) {
    HookApprovalClassification classification{c.route, "d", {}};
    EXPECT_EQ(promote_provider_native_approval(c.provider, c.event, classification), c.promoted) << c.provider;
    EXPECT_EQ(companion_shows(classification.route, c.provider, c.event), c.shown) << c.provider;
    EXPECT_EQ(classification.description, "d");
  }
  // A Claude Code approval route shows only on a permission request.
  EXPECT_FALSE(companion_shows(R::kPetApproval, "claude-code", E::kPreToolUse));
  EXPECT_TRUE(companion_shows(R::kPetUserQuestion, "claude-code", E::kPreToolUse));
}

TEST(HookApprovalRouting, ApprovalRequestAndSummary) {
  const auto id = kivo_tovik_protocol::Uuid(*base::Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
  const auto input = json(R"({"question":"Go?"})");
  const auto question = classify_hook_approval("AskUserQuestion", input);
  const auto request = hook_approval_request("s-1", id, "AskUserQuestion", input, question);
  EXPECT_EQ(request.id, "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  EXPECT_EQ(request.kind, kivo_tovik_protocol::ApprovalRequestKind::kUserQuestion);
  EXPECT_EQ(request.description, "Go?");
  EXPECT_EQ(request.questions.size(), 1u);
  EXPECT_EQ(hook_approval_request("s", id, "Bash", input, classify_hook_approval("Bash", input)).kind,
            kivo_tovik_protocol::ApprovalRequestKind::kToolPermission);

  const std::pair<std::optional<std::string>, std::string> summaries[] = {
      {std::nullopt, "none"},
      {"null", "none"},
      {"true", "bool"},
      {"1.5", "number"},
      {"\"x\"", "string"},
      {"[1,2,3]", "array len=3"},
      {R"({"questions":[1,2],"answers":{"a":1}})", "object keys=2 questions=2 answers=1"},
      {R"({"questions":{},"answers":[]})", "object keys=2 questions=0 answers=0"},
  };
  for (const auto& [text, expected] : summaries) {
    const std::optional<base::json::Value> value = text ? std::optional(json(*text)) : std::nullopt;
    EXPECT_EQ(hook_updated_input_summary(value), expected);
  }
}

}  // namespace
}  // namespace app_lib::session_store
