// Polish template storage on a real drevan.db and settings file: restarts, the table
// rewrite, duplicate ids, a legacy table, a failed hydration tried again and shortcut-action pruning.
#include "app_lib/polish/storage.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app_lib/polish/module.h"
#include "app_lib/polish/polish_context/context.h"
#include "app_lib/run.h"
#include "app_lib/settings_store.h"
#include "app_lib/shortcut_core/registry.h"
#include "base/sqlite.h"
#include "platform/fake/shortcuts.h"
#include "../../tests/app_fixture.h"

namespace app_lib::polish {
namespace {

using shortcut::ShortcutAction;
using shortcut::VoiceShortcutActivationMode;

PolishTemplate user(std::string id, std::string name) {
  PolishTemplate t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.prompt = "{{ input }}!";
  return t;
}

std::vector<std::string> ids(const std::vector<PolishTemplate>& templates) {
  std::vector<std::string> out;
  for (const auto& t : templates) out.push_back(t.id);
  return out;
}

const std::vector<std::string> kBuiltins = {"voice_input_cleanup", "translate", "vibe_coding", "professional", "casual"};

class PolishStorage : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {}

  void boot() {
    AppOptions options;
    shortcuts = std::make_shared<platform::fake::FakeGlobalShortcuts>();
    shortcut::register_shortcut_module(options, shortcut::ShortcutPlatform{shortcuts, keys, false});
    register_polish_module(options);
    start(std::move(options));
  }

  // Rows of polish_templates as "id|name|icon|prompt|sort_order".
  std::vector<std::string> rows() {
    auto pool = db::drevan_pool(handle());
    EXPECT_TRUE(pool) << pool.error();
    auto lease = (*pool)->acquire();
    auto got = (*lease)->query_all(
        "SELECT id, name, icon, prompt, sort_order FROM polish_templates ORDER BY sort_order",
        [](const base::sqlite::Statement& s) -> base::Result<std::string> {
          return *s.get<std::string>(0) + "|" + *s.get<std::string>(1) + "|" + *s.get<std::string>(2) + "|" +
                 *s.get<std::string>(3) + "|" + std::to_string(*s.get<std::int64_t>(4));
        });
    EXPECT_TRUE(got) << got.error();
    return got.value_or(std::vector<std::string>{});
  }

  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts;
  std::shared_ptr<platform::fake::FakeKeyState> keys = std::make_shared<platform::fake::FakeKeyState>();
};

TEST_F(PolishStorage, TemplatesSurviveARestart) {
  boot();
  ASSERT_TRUE(hydrate_polish_templates(handle()));
  PolishConfig config = get_config(handle());
  EXPECT_EQ(ids(config.templates), kBuiltins);
  config.templates.push_back(user(" b ", " Bee "));
  config.templates.push_back(user("translate", "mine"));
  config.templates.push_back(user("a", "Ay"));
  config.templates.back().icon = " star ";
  config.active_template_id = " b";
  config.llm_model = " m1 ";
  ASSERT_TRUE(set_config(handle(), config));
  EXPECT_EQ(rows(), (std::vector<std::string>{"b|Bee|wand|{{ input }}!|0", "a|Ay|star|{{ input }}!|1"}));
  {
    auto pool = db::drevan_pool(handle());
    auto lease = (*pool)->acquire();
    auto meta = (*lease)->query_optional("SELECT value FROM polish_template_meta WHERE key = 'initialized'",
                                         [](const base::sqlite::Statement& s) { return s.get<std::string>(0); });
    ASSERT_TRUE(meta && *meta);
    EXPECT_EQ(**meta, "1");
  }
  auto stored = settings_store::load_config_json(handle(), "polish_config");
  ASSERT_TRUE(stored);
  EXPECT_EQ(base::json::write(*stored),
            R"({"shortcut":"Cmd+Shift+P","provider":"openai","llmProviderId":"","llmModel":"m1",)"
            R"("polishConfirmationTimeoutSeconds":10,"activeTemplateId":"b"})");

  app.reset();
  boot();
  ASSERT_TRUE(hydrate_polish_templates(handle()));
  const PolishConfig again = get_config(handle());
  std::vector<std::string> want = kBuiltins;
  want.insert(want.end(), {"b", "a"});
  EXPECT_EQ(ids(again.templates), want);
  EXPECT_EQ(again.active_template_id, "b");
  EXPECT_EQ(again.llm_model, "m1");
  EXPECT_EQ(again.templates[6].icon, "star");

  // Saving no user templates empties the table.
  PolishConfig none = again;
  none.templates.resize(kBuiltins.size());
  ASSERT_TRUE(set_config(handle(), none));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(get_config(handle()).active_template_id, "voice_input_cleanup");
}

TEST_F(PolishStorage, DuplicateIdsLeaveTheTableAndConfigurationUntouched) {
  boot();
  PolishConfig config = get_config(handle());
  config.templates.push_back(user("x", "X"));
  ASSERT_TRUE(set_config(handle(), config));
  const auto before_rows = rows();
  const auto before_file = settings_store::load_config_json(handle(), "polish_config");

  PolishConfig dup = get_config(handle());
  dup.templates.push_back(user("y", "Y1"));
  dup.templates.push_back(user(" y", "Y2"));
  dup.llm_model = "changed";
  auto refused = set_config(handle(), dup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "save polish template y: duplicate template id");
  EXPECT_EQ(rows(), before_rows);
  EXPECT_EQ(settings_store::load_config_json(handle(), "polish_config"), before_file);
  EXPECT_EQ(ids(get_config(handle()).templates).back(), "x");
  EXPECT_EQ(get_config(handle()).llm_model, "");
}

TEST_F(PolishStorage, LegacyTableGainsTheIconColumn) {
  {
    std::filesystem::create_directories(home.config_dir());
    auto c = base::sqlite::Connection::open(home.config_dir() / "drevan.db");
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->execute(
        "CREATE TABLE polish_templates (id TEXT PRIMARY KEY, name TEXT NOT NULL, prompt TEXT NOT NULL, "
        "sort_order INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
        "updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO polish_templates (id, name, prompt, sort_order, created_at) VALUES "
        "('late', 'L', 'p', 1, '2020-01-01'), ('translate', 'T', 'p', 0, '2020-01-01'), "
        "('zed', 'Z', 'p', 0, '2020-01-02'), ('alpha', 'A', 'p', 0, '2020-01-02'), "
        "('early', 'E', 'p', 0, '2020-01-01')"));
  }
  boot();
  ASSERT_TRUE(hydrate_polish_templates(handle()));
  auto pool = db::drevan_pool(handle());
  ASSERT_TRUE(pool) << pool.error();
  auto loaded = load_polish_templates_with_pool(**pool);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(ids(*loaded), (std::vector<std::string>{"early", "translate", "alpha", "zed", "late"}));
  EXPECT_FALSE((*loaded)[0].icon.has_value());
  const PolishConfig config = get_config(handle());
  std::vector<std::string> want = kBuiltins;
  want.insert(want.end(), {"early", "alpha", "zed", "late"});
  EXPECT_EQ(ids(config.templates), want);
  EXPECT_EQ(config.templates[5].icon, "wand");
}

TEST_F(PolishStorage, AFailedHydrationIsTriedAgain) {
  // A directory where the database file belongs makes the pool unusable.
  std::filesystem::create_directories(home.config_dir() / "drevan.db");
  boot();
  auto first = hydrate_polish_templates(handle());
  ASSERT_FALSE(first);
  EXPECT_EQ(hydrate_polish_templates(handle()), first);  // still unusable: the same error
  std::filesystem::remove_all(home.config_dir() / "drevan.db");
  auto again = hydrate_polish_templates(handle());
  ASSERT_TRUE(again) << again.error();
  PolishConfig config = get_config(handle());
  EXPECT_EQ(ids(config.templates), kBuiltins);
  config.templates.push_back(user("mine", "Mine"));
  auto saved = set_config(handle(), config);
  ASSERT_TRUE(saved) << saved.error();
}

TEST_F(PolishStorage, AProcedureAnsweredBeforeTheSetUpStepKeepsTheTemplates) {
  boot();
  PolishConfig config = get_config(handle());
  config.templates.push_back(user("mine", "Mine"));
  config.active_template_id = "mine";
  config.llm_model = "m2";
  ASSERT_TRUE(set_config(handle(), config));
  app.reset();

  // The loopback server starts before the polish step: a page's read lands there first.
  AppOptions options;
  shortcuts = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  shortcut::register_shortcut_module(options, shortcut::ShortcutPlatform{shortcuts, keys, false});
  register_polish_module(options);
  std::vector<std::string> early;
  options.modules.emplace_back([&early](const AppHandle& a) {
    a.state<SetupSteps>().fill("local_api_server", [&early](const AppHandle& h) { early = ids(get_config(h).templates); });
  });
  start(std::move(options));
  std::vector<std::string> want = kBuiltins;
  want.push_back("mine");
  ASSERT_EQ(early, want);

  const PolishConfig after = get_config(handle());
  EXPECT_EQ(ids(after.templates), want);
  EXPECT_EQ(after.active_template_id, "mine");
  EXPECT_EQ(after.llm_model, "m2");
  // A save built from that answer keeps the row.
  ASSERT_TRUE(set_config(handle(), after));
  EXPECT_EQ(rows(), (std::vector<std::string>{"mine|Mine|wand|{{ input }}!|0"}));
}

TEST_F(PolishStorage, ActionsArePrunedOnlyWhenOneLostItsTemplate) {
  boot();
  PolishConfig config = get_config(handle());
  config.templates.push_back(user("mine", "Mine"));
  ASSERT_TRUE(set_config(handle(), config));

  shortcut::VoiceInputTarget mine;
  mine.template_id = "mine";
  shortcut::SystemVoiceActionTarget translate;
  translate.scenario = shortcut::SystemVoiceActionScenario::Translate;
  auto& actions = handle().state<shortcut::ShortcutActionsState>();
  // a4 names a template that stays in its first step and the one that goes in a later one.
  actions.replace({ShortcutAction{"a1", "F1", VoiceShortcutActivationMode::ShortPress, {mine}, {}},
                   ShortcutAction{"a2", "F2", VoiceShortcutActivationMode::ShortPress, {translate}, {}},
                   ShortcutAction{"a3", "F3", VoiceShortcutActivationMode::ShortPress, {shortcut::ScreenshotTarget{}}, {}},
                   ShortcutAction{"a4", "F4", VoiceShortcutActivationMode::ShortPress, {translate, mine}, {}}});
  ASSERT_TRUE(shortcut::register_all_shortcuts(handle()));
  ASSERT_TRUE(shortcuts->is_registered("F1"));

  // Nothing loses its template: the list is neither saved nor registered again.
  config = get_config(handle());
  config.llm_model = "m";
  ASSERT_TRUE(set_config(handle(), config));
  EXPECT_FALSE(settings_store::load_config_json(handle(), "shortcut_actions").has_value());
  EXPECT_EQ(actions.snapshot().size(), 4u);

  config.templates.pop_back();
  ASSERT_TRUE(set_config(handle(), config));
  std::vector<std::string> kept;
  for (const auto& a : actions.snapshot()) kept.push_back(a.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"a2", "a3"}));
  auto saved = settings_store::load_config_json(handle(), "shortcut_actions");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);
  EXPECT_FALSE(shortcuts->is_registered("F1"));
  EXPECT_FALSE(shortcuts->is_registered("F4"));
  EXPECT_TRUE(shortcuts->is_registered("F2"));
}

}  // namespace
}  // namespace app_lib::polish
