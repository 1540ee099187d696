// Session titles: title lines, derived first-prompt titles, and which wins on full and
// incremental reads.
#include <gtest/gtest.h>

#include "kivo_tovik_agent_claude/repository/title.h"

namespace kivo_tovik_agent_claude::repository::title {
namespace {

using kivo_tovik_protocol::session_query::MessageRole;

Message user(std::string text) { return Message{"id", MessageRole::kUser, std::move(text), 0}; }
Message assistant(std::string text) { return Message{"id", MessageRole::kAssistant, std::move(text), 0}; }

std::string title_line(std::string_view title, std::string_view session = "") {
  std::string line = R"({"type":"ai-title",)";
  if (!session.empty()) line += R"("sessionId":")" + std::string(session) + R"(",)";
  return line + R"("aiTitle":")" + std::string(title) + "\"}\n";
}

TEST(ClaudeTitles, ExplicitTitleLines) {
  EXPECT_EQ(explicit_title(title_line("First", "s") + title_line("Second", "s"), "s"), "Second");
  EXPECT_EQ(explicit_title(title_line("Mine") + title_line("Theirs", "other"), "s"), "Mine");
  EXPECT_EQ(explicit_title(title_line("  Kept  ", "s") + title_line("   ", "s"), "s"), "Kept");
  EXPECT_EQ(explicit_title(R"({"type":"user","aiTitle":"x"})", "s"), std::nullopt);
}

TEST(ClaudeTitles, DerivedFromTheFirstUserPrompt) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::optional<std::string> want;
  };
  const std::string letters120(120, 'a');
  const Case cases[] = {
      {"white space collapsed", {assistant("hello"), user("  fix   the\nbuild  ")}, "fix the build"},
      {"exactly 120", {user(letters120)}, letters120},
      {"121 cut with an ellipsis", {user(letters120 + "b")}, std::string(119, 'a') + "\u2026"},
      {"characters, not bytes", {user(std::string(118, 'a') + "\u00e9\u00e9")},
       std::string(118, 'a') + "\u00e9\u00e9"},
      {"cut between characters", {user(std::string(118, 'a') + "\u00e9\u00e9\u00e9")},
       std::string(118, 'a') + "\u00e9\u2026"},
      {"blank first prompt, later prompts not tried", {user("  \n "), user("real prompt")}, std::nullopt},
      {"no user message", {assistant("hi")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(derived_title(c.messages), c.want);
  }
}

TEST(ClaudeTitles, AGeneratedTitleIsNeverReplacedByADerivedOne) {
  const ResolvedTitle none{};
  const ResolvedTitle generated{"Generated", TitleOrigin::kExplicit};
  const ResolvedTitle derived{"old prompt", TitleOrigin::kDerived};
  const std::vector<Message> prompt = {user("new prompt")};
  // Full reads.
  EXPECT_EQ(resolve_full_title(title_line("T", "s"), prompt, "s", derived), (ResolvedTitle{"T", TitleOrigin::kExplicit}));
  EXPECT_EQ(resolve_full_title("", prompt, "s", none), (ResolvedTitle{"new prompt", TitleOrigin::kDerived}));
  EXPECT_EQ(resolve_full_title("", prompt, "s", derived), (ResolvedTitle{"new prompt", TitleOrigin::kDerived}));
  EXPECT_EQ(resolve_full_title("", prompt, "s", generated), generated);
  EXPECT_EQ(resolve_full_title("", {}, "s", derived), derived);
  // Incremental reads.
  EXPECT_EQ(resolve_incremental_title(title_line("T"), prompt, "s", generated),
            (ResolvedTitle{"T", TitleOrigin::kExplicit}));
  EXPECT_EQ(resolve_incremental_title("", prompt, "s", derived), derived);
  EXPECT_EQ(resolve_incremental_title("", prompt, "s", none), (ResolvedTitle{"new prompt", TitleOrigin::kDerived}));
  EXPECT_EQ(resolve_incremental_title("", {}, "s", none), none);
}

}  // namespace
}  // namespace kivo_tovik_agent_claude::repository::title
