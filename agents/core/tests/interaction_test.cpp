// Interaction blocks in agent messages.
#include "kivo_tovik_core/interaction.h"

#include <gtest/gtest.h>

#include "base/uuid.h"

namespace kivo_tovik_core::interaction {
namespace {

using kivo_tovik_protocol::ApprovalRequestKind;

constexpr std::string_view kOne = R"({"type":"tovik_interaction","questions":[{"question":"Deploy now?"}]})";

TEST(InteractionParsing, WholeTextBlockWithOneQuestion) {
  auto r = parse_interaction_approval_from_text("s1", std::string("  \n") + std::string(kOne) + "\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->description, "Deploy now?");
  EXPECT_EQ(r->session_id, "s1");
  EXPECT_EQ(r->tool_name, "TovikInteraction");
  EXPECT_EQ(r->kind, ApprovalRequestKind::kUserQuestion);
  EXPECT_EQ(r->tool_input, *base::json::parse(kOne));
  auto id = base::Uuid::parse(r->id);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->version(), 4);
  EXPECT_NE(parse_interaction_approval_from_text("s1", kOne)->id, r->id);
}

TEST(InteractionParsing, FencedBlocks) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> description;
  };
  const std::string three =
      R"({"type":"tovik_interaction","id":"r1","questions":[{"question":"a"},{"question":"b"},{"question":""}]})";
  const std::string empty = R"({"type":"tovik_interaction","questions":[]})";
  const Case cases[] = {
      {"prose then json fence", "Some prose.\n```json\r\n  " + three + "\n```\nmore", "Agent is asking 3 questions."},
      {"invalid first block", "```{oops```\n```" + std::string(kOne) + "```", "Deploy now?"},
      {"first block has no question", "```json\n" + empty + "\n``` ```" + std::string(kOne) + "```", std::nullopt},
      {"type differs in case", R"({"type":"Tovik_Interaction","questions":[{"question":"x"}]})", std::nullopt},
      {"unclosed fence", "```json\n" + std::string(kOne), std::nullopt},
      {"questions not an array", R"({"type":"tovik_interaction","questions":{"question":"x"}})", std::nullopt},
      {"only invalid questions", R"({"type":"tovik_interaction","questions":[1,{"question":2}]})", std::nullopt},
      {"own description", R"({"type":"tovik_interaction","description":"D","questions":[{"question":"x"}]})", "D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_interaction_approval_from_text("s", c.text);
    ASSERT_EQ(r.has_value(), c.description.has_value());
    if (r) {
      EXPECT_EQ(r->description, *c.description);
    }
  }
  EXPECT_EQ(parse_interaction_approval_from_text("s", "```json\n" + three + "```")->id, "r1");
}

TEST(InteractionParsing, QuestionFieldsAndOptions) {
  const auto r = parse_interaction_approval_from_text("s", R"({"type":"tovik_interaction","questions":[
      {"question":"q1","id":"i","header":"H","multi_select":"yes","multiSelect":true,"required":true,
       "options":["Yes","No",{"label":"Maybe","value":"m","description":"d"},{"value":"nolabel"},3]},
      {"question":"q2","multiSelect":true,"required":"true","options":"none"}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->questions.size(), 2u);
  const auto& q1 = r->questions[0];
  EXPECT_FALSE(q1.multi_select);
  EXPECT_TRUE(q1.required);
  EXPECT_EQ(q1.id, "i");
  EXPECT_EQ(q1.header, "H");
  ASSERT_EQ(q1.options.size(), 3u);
  EXPECT_EQ(q1.options[0].label, "Yes");
  EXPECT_FALSE(q1.options[0].value || q1.options[0].description);
  EXPECT_EQ(q1.options[1].label, "No");
  EXPECT_EQ(q1.options[2].value, "m");
  const auto& q2 = r->questions[1];
  EXPECT_TRUE(q2.multi_select);
  EXPECT_FALSE(q2.required);
  EXPECT_TRUE(q2.options.empty());
}

TEST(InteractionPrompt, AppendixOnlyWhenEnabledAndNotBlank) {
  EXPECT_EQ((InteractionPromptConfig{"text", true}.appendix()), "text");
  EXPECT_FALSE((InteractionPromptConfig{"text", false}.appendix()));
  EXPECT_FALSE((InteractionPromptConfig{" \n\t", true}.appendix()));
}

}  // namespace
}  // namespace kivo_tovik_core::interaction
