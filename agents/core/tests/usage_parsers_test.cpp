// Claude and Codex usage parsers.
#include "kivo_tovik_core/usage/parsers.h"

#include <gtest/gtest.h>

#include "kivo_tovik_core/usage/helpers.h"

namespace kivo_tovik_core::usage {
namespace {

base::json::Value usage_json(std::string_view text) { return *base::json::parse(text); }

UsageFileCursor cursor_for(AgentProvider provider) {
  return UsageFileCursor::make(std::move(provider), "/logs/proj/s1.jsonl", FileMetadata{1, 0, 0, 0});
}

TEST(ClaudeUsage, NeedsInputTokens) {
  const auto c = cursor_for(AgentProvider::Kind::kClaudeCode);
  EXPECT_FALSE(claude::parse_claude_usage("/logs/proj/s1.jsonl", 0, c, usage_json(R"({"usage":{"output_tokens":3}})")));
  auto r = claude::parse_claude_usage("/logs/proj/s1.jsonl", 0, c, usage_json(R"({"usage":{"input_tokens":0}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->input_tokens, 0u);
  EXPECT_FALSE(claude::parse_claude_usage("/logs/proj/s1.jsonl", 0, c, usage_json(R"({"message":{"role":"user"}})")));
}

TEST(ClaudeUsage, ReadsMessageUsageAndContext) {
  auto c = cursor_for(AgentProvider::Kind::kClaudeCode);
  c.cwd = "/w/proj";
  c.project = "proj";
  c.model = "cursor-model";
  const auto line = usage_json(R"({"uuid":"u-1","timestamp":"2025-06-01T10:00:00Z","sessionId":"abc",
    "message":{"id":"msg_1","model":"claude-opus","usage":{"input_tokens":10,"output_tokens":5,
    "cache_creation_input_tokens":3,"cacheReadInputTokens":2,"reasoning_tokens":1}},"usage":{"input_tokens":999}})");
  auto r = claude::parse_claude_usage("/logs/proj/s1.jsonl", 42, c, line);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "u-1");
  EXPECT_EQ(r->model, "claude-opus");
  EXPECT_EQ(r->session_id, "abc");
  EXPECT_EQ(r->timestamp, "2025-06-01T10:00:00Z");
  EXPECT_EQ(r->line_offset, 42u);
  EXPECT_EQ(r->cwd, "/w/proj");
  EXPECT_EQ(r->project, "proj");
  EXPECT_EQ(r->input_tokens + r->output_tokens + r->cache_creation_tokens + r->cache_read_tokens, 20u);
  EXPECT_EQ(r->total_tokens, 21u);
}

TEST(ClaudeUsage, FallsBackToCursorFileStemAndStableId) {
  const auto c = cursor_for(AgentProvider::Kind::kClaudeCode);
  const auto line = usage_json(R"({"created_at":1700000000,"usage":{"input_tokens":4}})");
  auto r = claude::parse_claude_usage("/logs/proj/s1.jsonl", 7, c, line);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->session_id, "s1");
  EXPECT_EQ(r->timestamp, "1700000000");
  EXPECT_EQ(r->id, helpers::stable_usage_id(AgentProvider::Kind::kClaudeCode, "/logs/proj/s1.jsonl", 7,
                                            std::string("s1"), std::string("1700000000")));
  EXPECT_EQ(r->id, claude::parse_claude_usage("/logs/proj/s1.jsonl", 7, c, line)->id);
}

TEST(CodexUsage, TokenCountEventsUpdateTotalsAndSummarizeGrowth) {
  auto c = cursor_for(AgentProvider::Kind::kCodex);
  c.total_input_tokens = 60;
  c.total_output_tokens = 5;
  c.total_cache_read_tokens = 50;
  const auto before = codex::Totals::of(c);
  std::optional<std::string> last;
  const auto event = usage_json(R"({"type":"event_msg","timestamp":"2025-06-01T10:00:00Z","payload":{"type":"token_count",
    "info":{"total_token_usage":{"input_tokens":100,"output_tokens":20,"cached_input_tokens":40,
    "reasoning_output_tokens":3}}}})");
  EXPECT_TRUE(codex::parse_codex_usage("/logs/s1.jsonl", 0, c, event, last).empty());
  EXPECT_EQ(last, "2025-06-01T10:00:00Z");
  EXPECT_EQ(c.total_input_tokens, 100u);
  auto r = codex::codex_cumulative_summary_record("/logs/s1.jsonl", 300, c, before, last);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->input_tokens, 40u);
  EXPECT_EQ(r->output_tokens, 15u);
  EXPECT_EQ(r->cache_read_tokens, 0u);  // the total went down: no growth
  EXPECT_EQ(r->reasoning_tokens, 3u);
  EXPECT_EQ(r->total_tokens, 58u);
  EXPECT_EQ(r->line_offset, 300u);
  EXPECT_EQ(r->session_id, "s1");
  EXPECT_EQ(r->timestamp, "2025-06-01T10:00:00Z");
  EXPECT_FALSE(codex::codex_cumulative_summary_record("/logs/s1.jsonl", 300, c, codex::Totals::of(c), last));
}

TEST(CodexUsage, UsageObjectPlacesAndSessionIds) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<std::string> session;
    std::uint64_t input;
  };
  const Case cases[] = {
      {"params.turn.usage", R"({"params":{"threadId":"t9","turn":{"usage":{"inputTokens":8}}}})", "t9", 8},
      {"params.usage", R"({"params":{"usage":{"total_token_usage":{"input_tokens":6}}}})", "s1", 6},
      {"event_msg of another type", R"({"type":"event_msg","payload":{"type":"agent_message"},"session_id":"x",
        "usage":{"input_tokens":2}})", "x", 2},
      {"no input tokens", R"({"usage":{"output_tokens":2}})", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cursor = cursor_for(AgentProvider::Kind::kCodex);
    std::optional<std::string> last;
    const auto records = codex::parse_codex_usage("/logs/s1.jsonl", 5, cursor, usage_json(c.line), last);
    if (!c.session) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].session_id, c.session);
    EXPECT_EQ(records[0].input_tokens, c.input);
    EXPECT_TRUE(records[0].id.starts_with("usage-"));
  }
}

}  // namespace
}  // namespace kivo_tovik_core::usage
