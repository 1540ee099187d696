// Stored session records, filters and the listing order.
#include "kivo_tovik_protocol/session_query.h"

#include <gtest/gtest.h>

#include "kivo_tovik_protocol/interaction.h"
#include "kivo_tovik_protocol/stream.h"

namespace kivo_tovik_protocol {
namespace {

using session_query::SessionFilter;
using session_query::SessionSummary;

TEST(SessionRecord, RequiredKeysOnlyRoundTripInOrder) {
  constexpr std::string_view kText =
      R"({"id":"s1","provider":"codex","status":"idle","created_at":"10","last_active":"20"})";
  auto record = base::json::decode<SessionRecord>(kText);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_FALSE(record->project_name || record->working_dir || record->local_process_id || record->model ||
               record->permission_mode || record->approval_policy || record->sandbox_mode);
  EXPECT_EQ(base::json::encode(*record), kText);
}

TEST(SessionRecord, FullRecordKeepsKeyOrder) {
  SessionRecord r{"s", AgentProvider::Kind::kClaudeCode, SessionStatus::kError, "1", "2", "p", "/w", 42u, "m",
                  "plan", "never", "ro"};
  EXPECT_EQ(base::json::encode(r),
            R"({"id":"s","provider":"claude","status":"error","created_at":"1","last_active":"2","project_name":"p",)"
            R"("working_dir":"/w","local_process_id":42,"model":"m","permission_mode":"plan",)"
            R"("approval_policy":"never","sandbox_mode":"ro"})");
}

TEST(SessionRecord, StatusForms) {
  struct Case {
    std::string_view json;
    std::optional<SessionStatus> want;
  };
  const Case cases[] = {{R"("aborted")", SessionStatus::kAborted},
                        {R"({"active":null})", SessionStatus::kActive},
                        {R"("paused")", std::nullopt},
                        {R"({"idle":1})", std::nullopt},
                        {R"(3)", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = base::json::decode<SessionStatus>(c.json);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(base::json::decode<SessionStatus>(R"("paused")").error(),
            "unknown variant `paused`, expected one of `active`, `idle`, `aborted`, `error`");
  EXPECT_FALSE(base::json::decode<SessionRecord>(
                   R"({"id":"s","provider":"codex","status":"done","created_at":"1","last_active":"2"})")
                   .has_value());
}

SessionSummary row(AgentProvider provider, std::string source, std::string id, std::optional<std::int64_t> at = {}) {
  SessionSummary s;
  s.key = {std::move(source), std::move(id), provider};
  s.provider = provider;
  s.updated_at_unix_seconds = at;
  return s;
}

TEST(SessionFilter, MatchesOnKeyOnly) {
  const auto claude = AgentProvider(AgentProvider::Kind::kClaudeCode);
  const auto codex = AgentProvider(AgentProvider::Kind::kCodex);
  const auto open = AgentProvider::custom("gemini");
  SessionFilter both{{claude, codex}, {}, std::nullopt, false};
  EXPECT_FALSE(both.matches(row(open, "jsonl", "a")));
  EXPECT_TRUE(both.matches(row(codex, "jsonl", "a")));
  EXPECT_TRUE(SessionFilter{}.matches(row(open, "x", "y")));
  EXPECT_TRUE((SessionFilter{{AgentProvider::custom("gemini")}, {}, {}, false}.matches(row(open, "x", "y"))));
  EXPECT_FALSE((SessionFilter{{}, {"JSONL"}, {}, false}.matches(row(codex, "jsonl", "a"))));
  EXPECT_FALSE((SessionFilter{{}, {}, "b", false}.matches(row(codex, "jsonl", "a"))));
  EXPECT_TRUE((SessionFilter{{}, {"jsonl"}, "a", false}.matches(row(codex, "jsonl", "a"))));
}

TEST(SessionSummaries, SortNewestFirstStableWithUntimedLast) {
  const auto p = AgentProvider(AgentProvider::Kind::kCodex);
  std::vector<SessionSummary> rows = {row(p, "s", "a", 5), row(p, "s", "b"), row(p, "s", "c", 9), row(p, "s", "d", 5)};
  session_query::sort_session_summaries_by_updated_desc(rows);
  std::string order;
  for (const auto& r : rows) order += r.key.session_id;
  EXPECT_EQ(order, "cadb");
}

TEST(SessionSourceInfo, KeyUsesSourceIdAndProvider) {
  const auto info = session_query::SessionSourceInfo::make(AgentProvider::Kind::kCodex, "jsonl",
                                                           session_query::SourceKnown::kLocalFiles);
  EXPECT_FALSE(info.label.has_value());
  EXPECT_EQ(info.key("abc"), (session_query::SessionKey{"jsonl", "abc", AgentProvider::Kind::kCodex}));
  EXPECT_EQ(info.kind.text(), "local_files");
}

TEST(InteractionRequest, OnlyUserQuestionsConvert) {
  ApprovalRequest request;
  request.kind = ApprovalRequestKind::kToolPermission;
  EXPECT_FALSE(interaction::InteractionRequest::from(request).has_value());
  request.kind = ApprovalRequestKind::kUserQuestion;
  request.id = "r";
  request.session_id = "s";
  request.tool_name = "TovikInteraction";
  request.description = "d";
  request.questions = {{"q1", "Pick?", "H", {{"Yes", "y", "yes please"}, {"No", std::nullopt, std::nullopt}}, true, true}};
  auto got = interaction::InteractionRequest::from(request);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->questions.size(), 1u);
  const auto& q = got->questions[0];
  EXPECT_EQ(q.question, "Pick?");
  EXPECT_EQ(q.id, "q1");
  EXPECT_EQ(q.header, "H");
  EXPECT_TRUE(q.multi_select && q.required);
  EXPECT_EQ(q.options[0], (interaction::InteractionOption{"Yes", "y", "yes please"}));
  EXPECT_EQ(q.options[1].label, "No");
}

}  // namespace
}  // namespace kivo_tovik_protocol
