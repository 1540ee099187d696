// The memory profile records: kind names and parsing, the subject key and alias
// normalisations, and the JSON forms of items, patches and proposed mutations.
#include "app_lib/memory_profile/types.h"

#include <gtest/gtest.h>

#include "app_lib/memory_profile/json.h"
#include "base/text.h"

namespace app_lib::memory_profile::types {
namespace {

TEST(MemoryProfileKinds, ParseTrimmedStoredOrJsonNamesOnly) {
  struct Case {
    std::string text;
    std::optional<MemoryProfileKind> kind;
  };
  const std::vector<Case> cases = {
      {"  languageInputHabit ", MemoryProfileKind::language_input_habit},
      {"language_input_habit", MemoryProfileKind::language_input_habit},
      {"\u3000boundary\n", MemoryProfileKind::boundary},
      {"personalContext", MemoryProfileKind::personal_context},
      {"Terminology", std::nullopt},
      {"language-input-habit", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_memory_profile_kind(c.text);
    if (c.kind) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.kind);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "unknown memory profile kind: " + std::string(base::text::trim(c.text)));
    }
  }
  for (const MemoryProfileKind kind : kAllMemoryProfileKinds) {
    EXPECT_EQ(parse_memory_profile_kind(as_str(kind)), kind);
    EXPECT_EQ(parse_memory_profile_kind(json_name(kind)), kind);
  }
  EXPECT_EQ(parse_memory_profile_source_kind(" localAgentTurn"), MemoryProfileSourceKind::local_agent_turn);
  EXPECT_EQ(parse_memory_profile_source_kind("voice_feedback"), MemoryProfileSourceKind::voice_feedback);
  EXPECT_EQ(parse_memory_profile_source_kind(" Migration ").error(), "unknown memory profile source kind: Migration");
}

TEST(MemoryProfileSubjectKey, AlphanumericRunsLowerCasedAndJoinedByOneDash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Project Alpha! ", "project-alpha"},
      {"A+B / Go", "a-b-go"},
      {"__x__", "x"},
      {"!!!", ""},
      {"   ", ""},
      {"常用 项目", "常用-项目"},
      {"İstanbul", "i\xcc\x87stanbul"},           // full mapping: i + combining dot above
      {"ΣΑΣ", "σασ"},                             // no final-sigma context rule
      {"Ⅻ½ v2", "ⅻ½-v2"},                         // letter and other numbers count
      {"Straße\tGROSS", "straße-gross"},
      {"a\xff" "b", "a-b"},                       // an invalid byte is a separator
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_subject_key(in), out) << in;
}

TEST(MemoryProfileAliases, NormalisedDedupedBoundedAndCapped) {
  EXPECT_EQ(normalize_aliases({" a  b ", "a b", "A B", "", std::string(81, 'x')}),
            (std::vector<std::string>{"a b", "A B"}));
  // 80 characters (not bytes) pass.
  std::string han;
  for (int i = 0; i < 80; ++i) han += "\xe4\xb8\xad";
  EXPECT_EQ(normalize_aliases({han}), std::vector<std::string>{han});
  std::vector<std::string> fourteen;
  for (int i = 0; i < 14; ++i) fourteen.push_back("alias " + std::to_string(i));
  const auto kept = normalize_aliases(fourteen);
  EXPECT_EQ(kept, std::vector<std::string>(fourteen.begin(), fourteen.begin() + 12));
}

TEST(MemoryProfileJson, MutationsReadWithTheirDefaults) {
  auto remove = base::json::decode<MemoryMutation>(R"({"operation":"remove","id":"mpi_1","extra":1})");
  ASSERT_TRUE(remove) << remove.error();
  EXPECT_EQ(std::get<MemoryRemove>(*remove), (MemoryRemove{"mpi_1", false, ""}));
  auto explicit_remove =
      base::json::decode<MemoryMutation>(R"({"operation":"remove","id":"x","explicit_user_request":true,"reason":"r"})");
  ASSERT_TRUE(explicit_remove) << explicit_remove.error();
  EXPECT_EQ(std::get<MemoryRemove>(*explicit_remove), (MemoryRemove{"x", true, "r"}));

  auto upsert = base::json::decode<MemoryMutation>(
      R"({"operation":"upsert","id":null,"kind":"terminology","subject":"Atlas","value":"the repo"})");
  ASSERT_TRUE(upsert) << upsert.error();
  EXPECT_EQ(std::get<MemoryUpsert>(*upsert),
            (MemoryUpsert{std::nullopt, MemoryProfileKind::terminology, "Atlas", "the repo", {}}));

  struct Bad {
    std::string json;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {R"({"operation":"upsert","subject":"s","value":"v"})", "missing field `kind`"},
      {R"({"operation":"upsert","kind":"language_input_habit","subject":"s","value":"v"})", "unknown variant"},
      {R"({"operation":"delete","id":"x"})", "unknown variant `delete`"},
      {R"({"id":"x"})", "operation"},
      {R"("remove")", "internally tagged enum MemoryMutation"},
  };
  for (const auto& b : bad) {
    auto got = base::json::decode<MemoryMutation>(b.json);
    ASSERT_FALSE(got) << b.json;
    EXPECT_NE(got.error().find(b.error), std::string::npos) << b.json << " -> " << got.error();
  }
}

TEST(MemoryProfileJson, PatchKeepsMissingAndNullAndRefusesRepeats) {
  auto patch = base::json::decode<MemoryProfileSettingsPatch>(R"({"enabled":false,"polishEnabled":null,"x":1})");
  ASSERT_TRUE(patch) << patch.error();
  EXPECT_EQ(*patch, (MemoryProfileSettingsPatch{false, std::nullopt, std::nullopt}));
  auto twice = base::json::decode<MemoryProfileSettingsPatch>(R"({"enabled":false,"enabled":true})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `enabled`"), std::string::npos) << twice.error();
}

TEST(MemoryProfileJson, ProfileWritesCamelCaseInFieldOrder) {
  MemoryProfile profile{{true, false, true, "2026-01-02T03:04:05+00:00"},
                        {{"mpi_1", MemoryProfileKind::language_input_habit, "Code", "English terms", {"en"},
                          MemoryProfileSourceKind::local_agent_turn, "turn-1", "t0", "t1"}}};
  EXPECT_EQ(base::json::encode(profile),
            R"({"settings":{"enabled":true,"learningEnabled":false,"polishEnabled":true,)"
            R"("updatedAt":"2026-01-02T03:04:05+00:00"},"items":[{"id":"mpi_1","kind":"languageInputHabit",)"
            R"("subject":"Code","value":"English terms","aliases":["en"],"sourceKind":"localAgentTurn",)"
            R"("sourceId":"turn-1","createdAt":"t0","updatedAt":"t1"}]})");
  auto back = base::json::decode<MemoryProfile>(base::json::encode(profile));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, profile);
}

}  // namespace
}  // namespace app_lib::memory_profile::types
