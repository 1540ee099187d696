// Hook session adoption: record matching per provider, alias chains, title-generation
// skips and the provider of an event.
#include <gtest/gtest.h>

#include <variant>

#include "app_lib/session_store/adoption.h"

namespace app_lib::session_store {
namespace {

namespace types = kivo_tovik_core::hooks::types;
using Kind = AgentProvider::Kind;

SessionRecord record(std::string id, AgentProvider provider) {
  SessionRecord r;
  r.id = std::move(id);
  r.provider = provider;
  r.created_at = "1";
  r.last_active = "1";
  return r;
}

types::Created created(std::string id, AgentProvider provider) {
  SessionSnapshot s;
  s.session_id = std::move(id);
  s.provider = provider;
  return types::Created{s};
}

types::ApprovalRequested approval(std::string id) {
  return types::ApprovalRequested{kivo_tovik_protocol::HookEventType::kPreToolUse,
                                  kivo_tovik_protocol::Uuid::new_v4(), std::move(id), "Bash",
                                  base::json::Value::object()};
}

TEST(HookSessionAdoption, CreatedEventsAdoptAKnownRecordOfTheSameProvider) {
  struct Case {
    const char* name;
    AgentProvider snapshot_provider;
    SessionRecord known;
    std::string expected;  // the created event's identifier after adoption
  };
  const Case cases[] = {
      {"claude prefix", Kind::kClaudeCode, record("claude:abc", Kind::kClaudeCode), "claude:abc"},
      {"claude-code prefix", Kind::kClaudeCode, record("claude-code:abc", Kind::kClaudeCode), "claude-code:abc"},
      {"codex record never matches claude", Kind::kClaudeCode, record("codex:abc", Kind::kClaudeCode), "abc"},
      {"other provider is no candidate", Kind::kClaudeCode, record("hermes:abc", Kind::kHermes), "abc"},
      {"codex snapshots keep their id", Kind::kCodex, record("codex:abc", Kind::kCodex), "abc"},
  };
  for (const auto& c : cases) {
    HookSessionAdoption adoption({c.known}, {});
    const auto out = adoption.adopt_event(created("abc", c.snapshot_provider));
    EXPECT_EQ(std::get<types::Created>(out).snapshot.session_id, c.expected) << c.name;
  }
}

TEST(HookSessionAdoption, AnAdoptedSessionCarriesItsAliasIntoLaterEvents) {
  HookSessionAdoption adoption({record("claude:abc", Kind::kClaudeCode)}, {});
  (void)adoption.adopt_event(created("abc", Kind::kClaudeCode));
  EXPECT_EQ(adoption.take_pending_aliases(),
            (std::vector<HookSessionAlias>{{"claude-code", "abc", "claude:abc"}}));
  EXPECT_TRUE(adoption.take_pending_aliases().empty());
  EXPECT_TRUE(adoption.has_snapshot("abc"));
  EXPECT_TRUE(adoption.has_snapshot("claude:abc"));
  const auto changed = adoption.adopt_event(types::PetStateChanged{"abc", kivo_tovik_protocol::PetState::kBusy});
  EXPECT_EQ(std::get<types::PetStateChanged>(changed).session_id, "claude:abc");
  // The provider of an event known only under its adopted identifier.
  HookSessionAdoption other({}, {});
  (void)other.adopt_event(created("hook-1", Kind::kClaudeCode));
  other.set_alias("hook-1", "claude:zzz");
  EXPECT_EQ(other.provider_for_event(approval("claude:zzz")), "claude-code");
  EXPECT_EQ(other.provider_for_event(approval("unknown")), std::nullopt);
}

TEST(HookSessionAdoption, CodexSessionsAdoptOnlyTheirOtherEvents) {
  HookSessionAdoption adoption({record("codex:abc", Kind::kCodex)}, {});
  (void)adoption.adopt_event(created("abc", Kind::kCodex));
  const auto asked = adoption.adopt_event(approval("abc"));
  EXPECT_EQ(std::get<types::ApprovalRequested>(asked).session_id, "codex:abc");
  EXPECT_EQ(adoption.aliases().at("abc"), "codex:abc");
  const auto updated = adoption.adopt_event(types::Updated{created("abc", Kind::kCodex).snapshot});
  EXPECT_EQ(std::get<types::Updated>(updated).snapshot.session_id, "abc");
}

TEST(HookSessionAdoption, AliasCyclesEndWhereTheyClose) {
  HookSessionAdoption adoption({}, {});
  adoption.set_alias("a", "b");
  adoption.set_alias("b", "a");
  EXPECT_EQ(adoption.resolve_alias("a"), "a");
  EXPECT_EQ(adoption.resolve_alias("b"), "b");
  adoption.set_alias("c", "d");
  EXPECT_EQ(adoption.resolve_alias("c"), "d");
}

TEST(HookSessionAdoption, CodexTitleGenerationSessionsAreSkippedUntilTheyEnd) {
  const std::string title = "Generate a concise UI title for this. Return ONLY the title, a short title.";
  struct Case {
    const char* name;
    std::string session;
    std::string prompt;
    bool skipped;
  };
  const Case cases[] = {
      {"codex prefix", "codex:xyz", title, true},
      {"claude session", "claude:xyz", title, false},
      {"two phrases only", "codex:xyz", "generate a concise UI title; return only the title", false},
      {"no snapshot, no prefix", "xyz", title, false},
  };
  for (const auto& c : cases) {
    HookSessionAdoption adoption({}, {});
    const auto prompt = adoption.adopt_event(types::UserPrompt{c.session, c.prompt});
    EXPECT_EQ(adoption.should_skip_event(prompt), c.skipped) << c.name;
  }
  HookSessionAdoption adoption({}, {});
  (void)adoption.adopt_event(types::UserPrompt{"codex:xyz", title});
  EXPECT_TRUE(adoption.should_skip_event(adoption.adopt_event(approval("codex:xyz"))));
  const auto ended = adoption.adopt_event(types::Ended{"codex:xyz"});
  ASSERT_TRUE(adoption.should_skip_event(ended));
  adoption.unskip(event_session_id(ended));
  EXPECT_FALSE(adoption.should_skip_event(adoption.adopt_event(created("codex:xyz", Kind::kCodex))));
}

// A session's snapshot stays while its Ended is handled (that event still finds its
// provider) and goes with the next event; sessions that never end are let go beyond the
// cap, the least recently seen first.
TEST(HookSessionAdoption, SnapshotsOfEndedAndOldSessionsAreLetGo) {
  HookSessionAdoption adoption({record("claude:abc", Kind::kClaudeCode)}, {});
  (void)adoption.adopt_event(created("abc", Kind::kClaudeCode));
  ASSERT_TRUE(adoption.has_snapshot("claude:abc"));
  const auto ended = adoption.adopt_event(types::Ended{"abc"});
  EXPECT_EQ(std::get<types::Ended>(ended).session_id, "claude:abc");
  EXPECT_EQ(adoption.provider_for_event(ended), "claude-code");
  (void)adoption.adopt_event(created("other", Kind::kCodex));
  EXPECT_FALSE(adoption.has_snapshot("abc"));
  EXPECT_FALSE(adoption.has_snapshot("claude:abc"));
  EXPECT_EQ(adoption.resolve_alias("abc"), "abc");
  // Back after its end: adopted again.
  const auto again = adoption.adopt_event(created("abc", Kind::kClaudeCode));
  EXPECT_EQ(std::get<types::Created>(again).snapshot.session_id, "claude:abc");

  for (std::size_t i = 0; i < 3 * kMaxAdoptionSnapshots; ++i) {
    (void)adoption.adopt_event(created("never-ends-" + std::to_string(i), Kind::kCodex));
  }
  EXPECT_LE(adoption.snapshot_count(), kMaxAdoptionSnapshots);
  EXPECT_TRUE(adoption.has_snapshot("never-ends-" + std::to_string(3 * kMaxAdoptionSnapshots - 1)));
  EXPECT_FALSE(adoption.has_snapshot("never-ends-0"));
}

TEST(HookSessionAdoption, ScopedIdentifiers) {
  const std::tuple<AgentProvider, std::string, std::optional<std::string>> cases[] = {
      {Kind::kClaudeCode, "claude-code:abc", "abc"}, {Kind::kClaudeCode, "claude:abc", "abc"},
      {Kind::kClaudeCode, "codex:abc", std::nullopt}, {Kind::kClaudeCode, "claude:", std::nullopt},
      {Kind::kCodex, "codex:abc", "abc"},             {Kind::kCodex, "claude-code:abc", std::nullopt},
      {Kind::kCodex, "Codex:abc", "Codex:abc"},       {Kind::kHermes, "codex:abc", "codex:abc"},
      {Kind::kHermes, "", std::nullopt},
  };
  for (const auto& [provider, id, expected] : cases) {
    EXPECT_EQ(provider_scoped_session_id(provider, id), expected) << id;
  }
}

}  // namespace
}  // namespace app_lib::session_store
