// The legacy memory migration on real drevan.db files in the older shapes: the Markdown
// document and its switches, the local agent memories, one transaction that a failing
// insert leaves undone, and the item limit.
#include "app_lib/memory_profile/migration.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/log/testing/capture_sink.h"
#include "store_fixture.h"

namespace app_lib::memory_profile::migration {
namespace {

using K = types::MemoryProfileKind;

constexpr std::string_view kDocument =
    "# 输入习惯\r\n- 用英文写代码术语\n* 无\n## 其他\n- 这行被跳过\n### 术语与命名\n- • Atlas 是主仓库";

TEST(LegacyMarkdown, SectionsBulletsAndPlaceholders) {
  EXPECT_EQ(parse_legacy_markdown(kDocument),
            (std::vector<LegacyProfileItem>{
                {"migration:voice:language_input_habit:1", "输入习惯 1", "用英文写代码术语",
                 "voice_memory_profiles:default:language_input_habit:1", K::language_input_habit},
                {"migration:voice:terminology:1", "稳定术语 1", "Atlas 是主仓库",
                 "voice_memory_profiles:default:terminology:1", K::terminology}}));

  struct Case {
    const char* name;
    std::string markdown;
    std::vector<std::pair<K, std::string>> items;  // kind and subject
  };
  const std::vector<Case> cases = {
      {"a heading naming 上下文 is a scenario section", "# 个人上下文\n- a", {{K::workflow_scenario, "常用场景 1"}}},
      {"the first row of the table wins", "# 表达习惯\n- a", {{K::language_input_habit, "输入习惯 1"}}},
      {"numbered, plain and dash-only lines stay", "# 边界\n1. 项目\nplain\n---\n- N/A\n- 暂无\n-   \n- kept",
       {{K::boundary, "记忆边界 1"}}},
      {"no heading, no section", "- orphan\n#\n- still none", {}},
      {"each kind counts on its own", "# 偏好\n- a\n# ASR 场景\n- b\n# 格式\n- c",
       {{K::communication_preference, "表达偏好 1"}, {K::workflow_scenario, "常用场景 1"},
        {K::communication_preference, "表达偏好 2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<K, std::string>> got;
    for (const auto& item : parse_legacy_markdown(c.markdown)) got.emplace_back(item.kind, item.subject);
    EXPECT_EQ(got, c.items);
  }
}

class LegacyMigration : public testing::MemoryStoreTest {
 public:
  void voice_table(bool with_switches) {
    sql(with_switches ? "CREATE TABLE voice_memory_profiles (id TEXT PRIMARY KEY, enabled INTEGER, polish_enabled "
                        "INTEGER, learning_enabled INTEGER, markdown TEXT, updated_at TEXT)"
                      : "CREATE TABLE voice_memory_profiles (id TEXT PRIMARY KEY, enabled INTEGER, markdown TEXT, "
                        "updated_at TEXT)");
  }
  void agent_table() {
    sql("CREATE TABLE local_agent_memories (id TEXT, content TEXT, enabled INTEGER, created_at TEXT, updated_at TEXT)");
  }
  std::vector<std::string> items() {
    return column("SELECT id || '|' || kind || '|' || subject || '|' || subject_key || '|' || value || '|' || "
                  "source_kind || '|' || source_id || '|' || created_at || '|' || updated_at "
                  "FROM memory_profile_items ORDER BY rowid");
  }
  std::vector<std::string> settings() {
    return column("SELECT enabled || ',' || learning_enabled || ',' || polish_enabled || ',' || created_at || ',' || "
                  "updated_at FROM memory_profile_settings");
  }
  std::vector<std::string> marker() {
    return column("SELECT value FROM memory_profile_meta WHERE key = 'legacy_memory_to_structured_profile'");
  }
};

TEST_F(LegacyMigration, TheDocumentAndMemoriesMoveOnce) {
  voice_table(true);
  agent_table();
  sql("INSERT INTO voice_memory_profiles VALUES ('default', 1, 0, 1, '" + std::string(kDocument) +
      "', '2025-05-01T00:00:00+00:00')");
  sql(R"sql(INSERT INTO local_agent_memories VALUES
      ('  ', 'blank id, numbered all the same', 1, '2025-01-01', 'u0'),
      ('m2', '  second  ', 1, '2025-01-02', 'u2'),
      ('m0', 'switched off', 0, '2025-01-01', 'u'),
      ('m1', '   ', 1, '2025-01-01', 'u'),
      ('m3', 'third', 1, '2025-01-03', 'u3'))sql");
  const auto store = open();
  const std::vector<std::string> expected = {
      "migration:voice:language_input_habit:1|language_input_habit|输入习惯 1|输入习惯-1|用英文写代码术语|migration|"
      "voice_memory_profiles:default:language_input_habit:1|2025-05-01T00:00:00+00:00|2025-05-01T00:00:00+00:00",
      "migration:voice:terminology:1|terminology|稳定术语 1|稳定术语-1|Atlas 是主仓库|migration|"
      "voice_memory_profiles:default:terminology:1|2025-05-01T00:00:00+00:00|2025-05-01T00:00:00+00:00",
      "migration:local-agent:m2|personal_context|既有助手记忆 2|既有助手记忆-2|second|migration|"
      "local_agent_memories:m2|u2|u2",
      "migration:local-agent:m3|personal_context|既有助手记忆 3|既有助手记忆-3|third|migration|"
      "local_agent_memories:m3|u3|u3",
  };
  EXPECT_EQ(items(), expected);
  EXPECT_EQ(settings(), std::vector<std::string>{"1,1,0,2025-05-01T00:00:00+00:00,2025-05-01T00:00:00+00:00"});
  EXPECT_EQ(marker(), std::vector<std::string>{"1"});

  // Once marked, a reopening carries nothing over again: changed switches and a cleared
  // profile stay as the user left them.
  ASSERT_TRUE(store.update_settings({.enabled = std::nullopt, .learning_enabled = std::nullopt, .polish_enabled = true}));
  ASSERT_TRUE(store.clear_items());
  (void)open();
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(column("SELECT polish_enabled FROM memory_profile_settings"), std::vector<std::string>{"1"});
  // Without the marker the run repeats without duplicating anything.
  ASSERT_TRUE(store.clear_items());
  sql("DELETE FROM memory_profile_meta");
  (void)open();
  (void)open();
  EXPECT_EQ(items(), expected);
}

TEST_F(LegacyMigration, OlderShapesAndMissingRows) {
  struct Case {
    const char* name;
    std::function<void(LegacyMigration&)> arrange;
    std::vector<std::string> settings_prefix;  // enabled,learning,polish
    std::size_t items;
  };
  const std::vector<Case> cases = {
      {"no legacy table", [](LegacyMigration&) {}, {"1,1,1"}, 0},
      {"no switch columns: both follow enabled",
       [](LegacyMigration& t) {
         t.voice_table(false);
         t.sql("INSERT INTO voice_memory_profiles VALUES ('default', 0, '# 术语\n- a', 't')");
       },
       {"0,0,0"}, 1},
      {"unreadable values default to on, empty and now",
       [](LegacyMigration& t) {
         t.voice_table(true);
         t.sql("INSERT INTO voice_memory_profiles VALUES ('default', NULL, 'x', 0, 5, NULL)");
       },
       {"1,0,1"}, 0},
      {"no default row", [](LegacyMigration& t) {
         t.voice_table(true);
         t.sql("INSERT INTO voice_memory_profiles VALUES ('other', 0, 0, 0, '# 术语\n- a', 't')");
       },
       {"1,1,1"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DROP TABLE IF EXISTS voice_memory_profiles; DROP TABLE IF EXISTS memory_profile_items; "
        "DROP TABLE IF EXISTS memory_profile_settings; DROP TABLE IF EXISTS memory_profile_meta");
    c.arrange(*this);
    (void)open();
    const auto rows = settings();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].starts_with(c.settings_prefix[0] + ",")) << rows[0];
    EXPECT_EQ(items().size(), c.items);
    EXPECT_EQ(marker(), std::vector<std::string>{"1"});
  }
}

TEST_F(LegacyMigration, AFailingInsertLeavesNothingAndTheNextOpeningRetries) {
  voice_table(true);
  agent_table();
  sql("INSERT INTO voice_memory_profiles VALUES ('default', 1, 0, 0, '# 术语\n- a\n- b', 'then')");
  sql("INSERT INTO local_agent_memories VALUES ('bad', 'refused', 1, '1', 'u'), ('ok', 'fine', 1, '2', 'u')");
  // The store's own schema, made early so that a trigger can refuse one row.
  auto first = store::MemoryProfileStore::from_app(handle());
  ASSERT_TRUE(first);
  sql("DELETE FROM memory_profile_meta; DELETE FROM memory_profile_items; DELETE FROM memory_profile_settings; "
      "CREATE TRIGGER refuse BEFORE INSERT ON memory_profile_items WHEN NEW.id = 'migration:local-agent:bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");

  auto failed = store::MemoryProfileStore::from_app(handle());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("insert migrated memory profile item: ")) << failed.error();
  EXPECT_NE(failed.error().find("refused by test"), std::string::npos) << failed.error();
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(marker().empty());
  EXPECT_TRUE(settings().empty()) << "neither carried over nor seeded";

  sql("DROP TRIGGER refuse");
  (void)open();
  EXPECT_EQ(items().size(), 4u);
  EXPECT_EQ(settings().at(0).substr(0, 6), "1,0,0,");
  EXPECT_EQ(marker(), std::vector<std::string>{"1"});
}

TEST_F(LegacyMigration, StopsAtTheItemLimitAndSaysHowManyStayBehind) {
  voice_table(true);
  agent_table();
  std::string document = "# 术语\n";
  for (int i = 0; i < 10; ++i) document += "- term " + std::to_string(i) + "\n";
  sql("INSERT INTO voice_memory_profiles VALUES ('default', 1, 1, 1, '" + document + "', 't')");
  std::string rows;
  for (int i = 0; i < 140; ++i) {
    const std::string n = std::to_string(1000 + i);
    rows += std::string(rows.empty() ? "" : ",") + "('m" + n + "', 'memory " + n + "', 1, '" + n + "', 'u')";
  }
  sql("INSERT INTO local_agent_memories VALUES " + rows);
  base::log::testing::CaptureSink logs;

  const auto store = open();
  EXPECT_EQ(column("SELECT COUNT(1) FROM memory_profile_items"), std::vector<std::string>{"96"});
  // Document order first, then the memories in their order.
  const auto ids = column("SELECT id FROM memory_profile_items ORDER BY rowid");
  EXPECT_EQ(ids.front(), "migration:voice:terminology:1");
  EXPECT_EQ(ids.at(10), "migration:local-agent:m1000");
  EXPECT_EQ(ids.back(), "migration:local-agent:m1085");
  EXPECT_TRUE(logs.contains("54 legacy items were not migrated")) << "150 legacy items, 96 kept";
  EXPECT_EQ(marker(), std::vector<std::string>{"1"});
  // The kept profile is still changeable: a removal and an addition apply.
  auto listed = store.list_items();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 96u);
  auto changed = store.apply_mutations(
      {"turn", types::MemoryProfileSourceKind::local_agent_turn},
      std::vector<types::ValidatedMemoryMutation>{types::ValidatedMemoryRemove{ids.back()},
                                                  types::ValidatedMemoryUpsert{std::nullopt, K::boundary, "x", "x", "v", {}}});
  EXPECT_TRUE(changed) << changed.error();
}

}  // namespace
}  // namespace app_lib::memory_profile::migration
