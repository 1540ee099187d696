#include "kivo_voice_pipeline/polish_prompt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_voice_pipeline::polish_prompt {
namespace {

TEST(RenderTemplate, LineRules) {
  const auto vars = PolishPromptVariables{}
                        .insert("name", "  Ada  ")
                        .insert("blank", " \t ")
                        .insert("lang", "en")
                        .insert("lang", "zh")
                        .insert("nested", "{{name}}");
  struct Case {
    const char* name;
    const char* templ;
    const char* out;
  };
  const Case cases[] = {
      {"trimmed value", "Hi {{ name }}!", "Hi Ada!"},
      {"blank value drops the line", "a\nsays {{blank}}\nb", "a\nb"},
      {"missing value drops the line", "a\n{{nobody}}\nb", "a\nb"},
      {"unterminated drops the line", "a\nopen {{name\nb", "a\nb"},
      {"closing braces alone kept", "a }} b", "a }} b"},
      {"two placeholders", "{{name}} speaks {{lang}}", "Ada speaks zh"},
      {"one of two missing", "{{name}} speaks {{nobody}}\nrest", "rest"},
      {"values are not rendered again", "x {{nested}}", "x {{name}}"},
      {"empty lines kept inside, trimmed outside", "\n\na\n\nb\n", "a\n\nb"},
      {"case matters", "{{Name}}", ""},
      {"carriage return stays in its line", "a\r\nb", "a\r\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_template(c.templ, vars), c.out);
  }
}

TEST(PolishMessages, TranscriptOverridesAndEmptyMessagesAreLeftOut) {
  const PolishPromptBuilder builder{{{"system", "{{missing}}"}, {"user", "Polish:\n{{dictation_text}}\nStyle: {{style}}"}}};
  const auto vars = PolishPromptVariables{}.insert("dictation_text", "caller's").insert("style", "terse");
  auto messages = polish_messages(builder, vars, "  raw words ");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[0].content, "Polish:\nraw words\nStyle: terse");
  EXPECT_TRUE(messages[0].images.empty());
  EXPECT_FALSE(messages[0].tool_call_id.has_value());
  EXPECT_EQ(polish_messages(builder, vars, " \n ")[0].content, "Polish:\nStyle: terse");
}

}  // namespace
}  // namespace kivo_voice_pipeline::polish_prompt
