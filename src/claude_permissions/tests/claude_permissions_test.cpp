// Prefix extraction, rule shapes, refused blanket rules and the input handed back.
#include <gtest/gtest.h>

#include "app_lib/claude_permissions/claude_permissions.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib::claude_permissions {
namespace {

using Value = base::json::Value;

std::optional<Value> json(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << value.error();
  return value ? std::optional<Value>(*value) : std::nullopt;
}

TEST(ClaudePermissionRules, RulesFromThePrefix) {
  struct Case {
    std::string input;
    std::vector<std::string> rules;
  };
  const Case cases[] = {
      {R"({"prefix_rule":"git"})", {"Bash(git)", "Bash(git *)"}},
      {R"({"prefix_rule":[],"prefixRule":"git"})", {"Bash(git)", "Bash(git *)"}},
      {R"({"prefix_rule":7,"prefixRule":"  ","prefix-rule":["ls"]})", {"Bash(ls)", "Bash(ls *)"}},
      {R"({"prefixRule":["npm",3," "]})", {"Bash(npm)", "Bash(npm *)"}},
      {R"({"prefixRule":["npm","run","test"]})", {"Bash(npm run test*)"}},
      {"{\"prefixRule\":\"cargo\\tbuild\"}", {"Bash(cargo\tbuild*)"}},
      {R"({"prefixRule":"ls *"})", {"Bash(ls *)"}},
      {R"j({"prefixRule":"Bash(make build)"})j", {"Bash(make build)"}},
      {R"j({"prefixRule":"Bash(ls)"})j", {"Bash(ls)"}},
      {R"({"prefixRule":"Bash("})", {"Bash(Bash()", "Bash(Bash( *)"}},
      // Blanket rules would allow every command: none.
      {R"({"prefixRule":"*"})", {}},
      {R"({"prefixRule":["*","*"]})", {}},
      {R"j({"prefixRule":"Bash(*)"})j", {}},
      {R"j({"prefixRule":"Bash( )"})j", {}},
      {R"j({"prefixRule":"Bash( * )"})j", {}},
      {R"({"prefixRule":[" ",""]})", {}},
      {R"({"answers":{}})", {}},
      {R"(["git"])", {}},
      {R"("git")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(claude_bash_allow_rules_from_updated_input(json(c.input)), c.rules);
  }
  EXPECT_TRUE(claude_bash_allow_rules_from_updated_input(std::nullopt).empty());
  base::log::testing::CaptureSink sink;
  EXPECT_TRUE(claude_bash_allow_rules_from_updated_input(json(R"({"prefixRule":"*"})")).empty());
  EXPECT_TRUE(sink.contains("[ClaudePermissions] refused allow rule that matches every command: Bash(*)"));
}

TEST(ClaudePermissionRules, UpdatedInputForTheDaemon) {
  struct Case {
    std::string provider;
    std::optional<std::string> input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"claude-code", R"({"prefixRule":"git"})", std::nullopt},
      {"Claude", R"({"prefixRule":"git","prefix_rule":"x","prefix-rule":"y","answers":{"a":"b"}})",
       R"({"answers":{"a":"b"}})"},
      {"claude", R"(["prefixRule"])", R"(["prefixRule"])"},
      {"claude", std::nullopt, std::nullopt},
      {"codex", R"({"prefixRule":"git"})", R"({"prefixRule":"git"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.input.value_or("none"));
    auto out = provider_updated_input(c.provider, c.input ? json(*c.input) : std::nullopt);
    EXPECT_EQ(out ? std::optional<std::string>(base::json::write(*out)) : std::nullopt, c.expected);
  }
}

}  // namespace
}  // namespace app_lib::claude_permissions
