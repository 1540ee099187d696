// Usage helpers: JSON path lookups, file names, timestamps, stable ids, cursor resets.
#include "kivo_tovik_core/usage/helpers.h"

#include <gtest/gtest.h>

namespace kivo_tovik_core::usage {
namespace {

using namespace helpers;

base::json::Value json(std::string_view text) { return *base::json::parse(text); }

TEST(UsageHelpers, PathLookupsTakeFirstUsableValue) {
  const auto v = json(R"({"a":1.5,"b":"x","n":-3,"e":"","o":{"p":{"q":7}},"arr":[{"q":1}]})");
  EXPECT_EQ(string_or_number_at_any(v, {"a", "b"}), "x");
  EXPECT_EQ(string_or_number_at_any(v, {"e", "n"}), "-3");
  EXPECT_EQ(u64_at_any(v, {"n", "o.p.q"}), 7u);
  EXPECT_EQ(u64_at_any(v, {"arr.0.q", "o.p", "missing.x"}), std::nullopt);
  EXPECT_EQ(string_at_any(v, {"e", "b"}), "x");
  EXPECT_EQ(string_at_any(v, {"o.p.q"}), std::nullopt);
}

TEST(UsageHelpers, FileNames) {
  EXPECT_TRUE(is_jsonl_file("/a/b/s.jsonl"));
  EXPECT_FALSE(is_jsonl_file("/a/b/s.JSONL"));
  EXPECT_FALSE(is_jsonl_file("/a/b/s.jsonl.bak"));
  EXPECT_FALSE(is_jsonl_file("/a/b/.jsonl"));
  EXPECT_EQ(session_id_from_path("/x/rollout-1.jsonl"), "rollout-1");
  EXPECT_EQ(session_id_from_path("/x/a.b.jsonl"), "a.b");
  EXPECT_EQ(session_id_from_path("/x/\xff.jsonl"), std::nullopt);
}

TEST(UsageHelpers, TimestampUnixSeconds) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {{"1700000000123", 1700000000}, {"1700000000", 1700000000}, {"+12", 12}, {"-5", -5},
                        {"2025-01-01T00:00:00Z", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt},
                        {"+-1", std::nullopt}, {"99999999999999999999", std::nullopt}, {"10000000000", 10000000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(timestamp_unix_seconds(c.text), c.want);
  }
}

TEST(UsageHelpers, MtimeMilliseconds) {
  EXPECT_EQ(metadata_mtime_ms(FileMetadata{1, 2, 1700000000, 987654321}), 1700000000987u);
  EXPECT_EQ(metadata_mtime_ms(FileMetadata{1, 2, std::nullopt, 0}), 0u);
  EXPECT_EQ(metadata_mtime_ms(FileMetadata{1, 2, -4, 0}), 0u);
}

TEST(UsageHelpers, StableUsageIdIsDeterministicAndDiscriminating) {
  const AgentProvider claude = AgentProvider::Kind::kClaudeCode;
  const auto id = stable_usage_id(claude, "/h/a.jsonl", 10, std::string("s"), std::nullopt);
  ASSERT_EQ(id.size(), 22u);
  EXPECT_TRUE(id.starts_with("usage-"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(id, stable_usage_id(claude, "/h/a.jsonl", 10, std::string("s"), std::nullopt));
  // Separators and "." components do not count, as in Path hashing.
  EXPECT_EQ(id, stable_usage_id(claude, "/h/./a.jsonl", 10, std::string("s"), std::nullopt));
  EXPECT_EQ(id, stable_usage_id(claude, "/h//a.jsonl", 10, std::string("s"), std::nullopt));
  EXPECT_NE(id, stable_usage_id(claude, "/h/a.jsonl", 11, std::string("s"), std::nullopt));
  EXPECT_NE(id, stable_usage_id(AgentProvider::Kind::kCodex, "/h/a.jsonl", 10, std::string("s"), std::nullopt));
  EXPECT_NE(id, stable_usage_id(claude, "/h/a.jsonl", 10, std::nullopt, std::string("s")));
  EXPECT_NE(stable_usage_id(AgentProvider::custom("x"), "/p", 0, {}, {}),
            stable_usage_id(AgentProvider::custom("y"), "/p", 0, {}, {}));
}

TEST(UsageFileCursor, ResetsOnReplacedOrTruncatedFile) {
  const FileMetadata meta{7, 100, 1, 0};
  auto cursor = UsageFileCursor::make(AgentProvider::Kind::kCodex, "/l/a.jsonl", meta);
  cursor.offset = 80;
  cursor.session_id = "s";
  cursor.total_input_tokens = 9;
  auto kept = cursor;
  kept.reset_if_file_changed("/l/a.jsonl", FileMetadata{7, 80, 2, 0});
  EXPECT_EQ(kept, cursor);
  for (const auto& changed : {FileMetadata{8, 100, 1, 0}, FileMetadata{7, 79, 1, 0}}) {
    auto c = cursor;
    c.reset_if_file_changed("/l/a.jsonl", changed);
    EXPECT_EQ(c, UsageFileCursor::make(AgentProvider::Kind::kCodex, "/l/a.jsonl", changed));
  }
  auto no_id = cursor;
  no_id.file_id.reset();
  no_id.reset_if_file_changed("/l/a.jsonl", meta);
  EXPECT_EQ(no_id.offset, 0u);
}

}  // namespace
}  // namespace kivo_tovik_core::usage
