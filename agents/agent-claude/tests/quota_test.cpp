// The Claude quota probe: the bridge's cache returned as stored and its failures, the
// token limits from the environment, and the rolling-block estimate (also over a real
// usage log).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>

#include "kivo_tovik_agent_claude/quota.h"

namespace kivo_tovik_agent_claude::quota {
namespace {

namespace fs = std::filesystem;
using kivo_tovik_protocol::AgentProvider;

void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

UsageRecord record(std::string timestamp, std::uint64_t total, std::uint64_t input = 0) {
  UsageRecord r;
  r.provider = AgentProvider(AgentProvider::Kind::kClaudeCode);
  r.timestamp = std::move(timestamp);
  r.total_tokens = total;
  r.input_tokens = input;
  return r;
}

base::EnvLookup env(std::map<std::string, std::string, std::less<>> vars) { return base::map_env(std::move(vars)); }

class ClaudeQuota : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "claude-quota-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  ClaudeQuotaProbe probe() {
    auto made = ClaudeQuotaProbe::make(home_, env({}));
    EXPECT_TRUE(made) << made.error();
    return *made;
  }
  std::expected<QuotaSnapshot, TovikError> fetch(const ClaudeQuotaProbe& p) { return runtime_.block_on(p.fetch(runtime_)); }

  fs::path home_;
  base::rt::Runtime runtime_;
};

TEST_F(ClaudeQuota, CacheIsReturnedAsStoredOrFailsWithItsText) {
  const auto p = probe();
  EXPECT_EQ(p.status_line_cache_path, home_ / ".kivo-hooks/claude-statusline-quota.json");
  EXPECT_FALSE(p.estimate_from_local_usage);
  ASSERT_EQ(p.usage_roots.size(), 2u);

  auto got = fetch(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "read Claude status line quota cache: No such file or directory");

  spit(p.status_line_cache_path, "not json");
  got = fetch(p);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().display().starts_with("parse Claude status line quota cache: ")) << got.error().display();

  spit(p.status_line_cache_path, R"({"provider":"claude","source":"status_line","windows":[]})");
  got = fetch(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Claude status line quota cache did not contain quota windows");

  // Days old: no age check.
  spit(p.status_line_cache_path, R"({"provider":"claude","source":"status_line","updated_at_unix_seconds":1000,
      "windows":[{"id":"five_hour","title":"5h","kind":"session","used_percent":42.5,"remaining_percent":57.5,
      "resets_at_unix_seconds":2000}]})");
  got = fetch(p);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->updated_at_unix_seconds, 1000);
  EXPECT_EQ(got->source.text(), "status_line");
  ASSERT_EQ(got->windows.size(), 1u);
  EXPECT_EQ(got->windows[0].used_percent, 42.5);
  EXPECT_EQ(got->windows[0].resets_at_unix_seconds, 2000);

  EXPECT_EQ(ClaudeQuotaProbe::make(std::nullopt, env({})).error(), "no home dir");
}

TEST(ClaudeQuotaLimits, FromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::uint64_t> session;
  };
  const Case cases[] = {
      {"unset", {}, std::nullopt},
      {"zero and letters skipped, fallback trimmed with plus",
       {{"KIVO_TOVIK_CLAUDE_SESSION_TOKEN_LIMIT", "0"}, {"KIVO_TOVIK_CLAUDE_5H_TOKEN_LIMIT", "  +500 "}}, 500},
      {"letters", {{"KIVO_TOVIK_CLAUDE_SESSION_TOKEN_LIMIT", "lots"}}, std::nullopt},
      {"minus", {{"KIVO_TOVIK_CLAUDE_SESSION_TOKEN_LIMIT", "-5"}}, std::nullopt},
      {"overflow", {{"KIVO_TOVIK_CLAUDE_SESSION_TOKEN_LIMIT", "18446744073709551616"}}, std::nullopt},
      {"first wins", {{"KIVO_TOVIK_CLAUDE_SESSION_TOKEN_LIMIT", "7"}, {"KIVO_TOVIK_CLAUDE_5H_TOKEN_LIMIT", "9"}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ClaudeQuotaProbe::make(fs::path("/h"), env(c.vars));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->session_token_limit, c.session);
  }
  auto p = ClaudeQuotaProbe::make(fs::path("/h"), env({{"KIVO_TOVIK_CLAUDE_WEEKLY_TOKEN_LIMIT", "1000"}}));
  EXPECT_EQ(p->weekly_token_limit, 1000u);
}

TEST(ClaudeQuotaEstimate, RollingBlocks) {
  const std::vector<UsageRecord> records = {record("0", 10), record("3600", 20), record("20000", 5)};
  auto snapshot = estimate_claude_quota_from_records(records, std::nullopt, std::nullopt, 21'000);
  EXPECT_EQ(snapshot.source.text(), "local_usage_estimate");
  EXPECT_EQ(snapshot.updated_at_unix_seconds, 21'000);
  ASSERT_EQ(snapshot.windows.size(), 2u);
  const auto& five = snapshot.windows[0];
  EXPECT_EQ(five.id, "5h");
  EXPECT_EQ(five.title, "5h limit estimate");
  EXPECT_EQ(five.used_tokens, 5u);
  EXPECT_EQ(five.resets_at_unix_seconds, 38'000);
  EXPECT_EQ(five.window_minutes, 300u);
  EXPECT_EQ(five.used_percent, std::nullopt);
  const auto& week = snapshot.windows[1];
  EXPECT_EQ(week.id, "weekly");
  EXPECT_EQ(week.used_tokens, 35u);
  EXPECT_EQ(week.resets_at_unix_seconds, 604'800);
  EXPECT_EQ(week.window_minutes, 10'080u);

  // At the block's end it is over.
  snapshot = estimate_claude_quota_from_records(records, std::nullopt, std::nullopt, 38'000);
  EXPECT_EQ(snapshot.windows[0].used_tokens, 0u);
  EXPECT_EQ(snapshot.windows[0].resets_at_unix_seconds, std::nullopt);

  // Over the limit: 100 % used, 0 % left.
  snapshot = estimate_claude_quota_from_records({record("100", 1'500)}, 1'000, 3'000, 200);
  EXPECT_EQ(snapshot.windows[0].used_percent, 100.0);
  EXPECT_EQ(snapshot.windows[0].remaining_percent, 0.0);
  EXPECT_EQ(snapshot.windows[1].used_percent, 50.0);
  EXPECT_EQ(snapshot.windows[1].limit_tokens, 3'000u);

  EXPECT_TRUE(estimate_claude_quota_from_records({record("later", 5)}, std::nullopt, std::nullopt, 0).windows.empty());
}

TEST(ClaudeQuotaEstimate, SampleTimesAndTokens) {
  struct Case {
    const char* name;
    UsageRecord record;
    std::optional<std::int64_t> timestamp;
    std::uint64_t tokens;
  };
  UsageRecord codex = record("100", 1);
  codex.provider = AgentProvider(AgentProvider::Kind::kCodex);
  UsageRecord untimed = record("", 1);
  untimed.timestamp.reset();
  const Case cases[] = {
      {"milliseconds", record("1717236000000", 3), 1'717'236'000, 3},
      {"ten billion is seconds", record("10000000000", 3), 10'000'000'000, 3},
      {"rfc 3339", record("2024-06-01T10:00:00.500+02:00", 3), 1'717'228'800, 3},
      {"sum of kinds when no total", record("+5", 0, 7), 5, 7},
      {"not a time", record("June", 3), std::nullopt, 0},
      {"codex", codex, std::nullopt, 0},
      {"no timestamp", untimed, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sample = UsageSample::from_record(c.record);
    ASSERT_EQ(sample.has_value(), c.timestamp.has_value());
    if (!sample) continue;
    EXPECT_EQ(sample->timestamp, *c.timestamp);
    EXPECT_EQ(sample->tokens, c.tokens);
  }
}

TEST_F(ClaudeQuota, EstimateModeScansTheUsageLogs) {
  auto p = probe();
  p.estimate_from_local_usage = true;
  auto got = fetch(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "claude local usage logs did not contain quota usage records");
  const auto now = now_unix_seconds();
  spit(home_ / ".claude/projects/-w/s.jsonl",
       R"({"type":"assistant","sessionId":"s","timestamp":")" + std::to_string(now - 60) +
           R"(","message":{"id":"m1","model":"claude","usage":{"input_tokens":10,"output_tokens":5}}})" "\n");
  got = fetch(p);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->windows.size(), 2u);
  EXPECT_EQ(got->windows[0].used_tokens, 15u);
}

}  // namespace
}  // namespace kivo_tovik_agent_claude::quota
