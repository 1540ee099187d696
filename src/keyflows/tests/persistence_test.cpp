// The keyflow store on a real settings.json: the library, cleaning and the write-back of
// a listing, the five operations, and concurrent creators under the store's lock.
#include "app_lib/keyflows/persistence.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app_lib/keyflows/operations.h"
#include "app_lib/keyflows/validation.h"
#include "base/uuid.h"
#include "keyflow_fixture.h"

namespace app_lib::keyflows {
namespace {

using namespace std::chrono_literals;
using test::KeyflowTest;

std::vector<std::string> ids(const std::vector<Keyflow>& keyflows) {
  std::vector<std::string> out;
  for (const auto& k : keyflows) out.push_back(k.id);
  return out;
}

std::string user_entry(std::string_view id, std::string_view steps = R"([{"type":"wait","millis":5}])",
                       std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","name":"N",)" + std::string(extra) + R"("steps":)" +
         std::string(steps) + R"(,"createdAtMs":1,"updatedAtMs":2})";
}

class KeyflowStore : public KeyflowTest {
 protected:
  [[nodiscard]] std::optional<base::json::Value> stored() const { return settings_store::load_config_json(app, "keyflows"); }
  [[nodiscard]] std::vector<std::string> stored_ids() const {
    std::vector<std::string> out;
    if (auto value = stored(); value && value->is_array()) {
      for (const auto& e : *value) out.push_back(e.value("id", std::string("?")));
    }
    return out;
  }
};

const std::vector<std::string> kLibraryIds = {
    "builtin-codex-screenshot-area", "builtin-codex-switch-project", "builtin-codex-project-1",
    "builtin-codex-toggle-terminal", "builtin-codex-resume",         "builtin-codex-fork",
    "builtin-figma-multi-edit",      "builtin-framer-publish-flow",  "builtin-notion-todo-block",
    "builtin-ai-status",             "builtin-ai-goal",              "builtin-ai-plan",
    "builtin-ai-review",             "builtin-ai-compact",           "builtin-ai-permissions"};

TEST(SmartKeyLibrary, FifteenCheckedBuiltInsInCatalogOrder) {
  auto library = persistence::default_keyflows();
  ASSERT_TRUE(library) << library.error();
  EXPECT_EQ(ids(*library), kLibraryIds);
  std::uint64_t largest = 0;
  for (const auto& k : *library) {
    SCOPED_TRACE(k.id);
    EXPECT_TRUE(k.built_in);
    EXPECT_EQ(k.created_at_ms, 0u);
    EXPECT_EQ(k.updated_at_ms, 0u);
    EXPECT_FALSE(k.library_categories.empty());
    largest = std::max(largest, validation::expanded_keyflow_step_count(k.steps).value());
  }
  EXPECT_EQ(largest, 6u);
  // The screenshot entry's first hotkey has no timeout key: it takes the default.
  const auto* first = (*library)[0].steps[0].get_if<SendSystemHotkey>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->timeout_ms, 1000u);
  EXPECT_FALSE(first->app.has_value());
  EXPECT_EQ(std::get<TypeText>((*library)[10].steps[0].kind).text, "/goal ");
  EXPECT_EQ(persistence::system_keyflow_ids().size(), 45u);
  EXPECT_TRUE(persistence::is_system_keyflow_id("builtin-daily-reload"));
  EXPECT_FALSE(persistence::is_system_keyflow_id(" builtin-ai-plan"));
}

TEST_F(KeyflowStore, AbsentKeyListsTheLibraryAndWritesNothing) {
  EXPECT_EQ(ids(list_keyflows(app)), kLibraryIds);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  store(R"({"not":"an array"})");
  EXPECT_EQ(ids(list_keyflows(app)), kLibraryIds);
  EXPECT_TRUE(stored()->is_object()) << "an object is treated as absent, not rewritten";
}

TEST_F(KeyflowStore, ListingCleansAndWritesBackTable) {
  struct Case {
    const char* name;
    std::string entries;  // besides a good entry "keep" stored first
    std::vector<std::string> listed_users;
    bool rewritten;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"nothing to clean", "", {"keep"}, false, {}},
      {"removed step nested in a repeat",
       user_entry("old", R"([{"type":"repeat","count":2,"steps":[{"type":"activate_agent_binding"}]}])"),
       {"keep"},
       true,
       {"[Keyflow] discarded saved Keyflow containing removed activate_agent_binding step"}},
      {"library id", user_entry("builtin-ai-status"), {"keep"}, true, {}},
      {"retired id", user_entry("builtin-daily-copy"), {"keep"}, true, {}},
      {"built-in flag", user_entry("mine", R"([{"type":"wait","millis":5}])", R"("builtIn":true,)"), {"keep"}, true, {}},
      {"blank id", user_entry(" "), {"keep"}, true, {}},
      {"unreadable entry", user_entry("bad", R"([{"type":"mouse_click","button":"left"}])"),
       {"keep"},
       true,
       {"[Keyflow] discarded invalid saved Keyflow: missing field `clicks`"}},
      {"breaks a rule but reads", user_entry("slow", R"([{"type":"wait","millis":40000}])"), {"keep", "slow"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    std::string all = "[" + user_entry("keep") + (c.entries.empty() ? "" : "," + c.entries) + "]";
    store(all);
    const auto before = std::filesystem::last_write_time(settings_file());
    const auto stored_before = *stored();
    auto listed = list_keyflows(app);
    ASSERT_EQ(listed.size(), 15u + c.listed_users.size());
    const auto listed_ids = ids(listed);
    EXPECT_EQ(std::vector<std::string>(listed_ids.begin() + 15, listed_ids.end()), c.listed_users);
    EXPECT_EQ(*stored() != stored_before, c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(stored_ids(), c.listed_users);
    } else {
      EXPECT_EQ(std::filesystem::last_write_time(settings_file()), before);
    }
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
      if (line.level == base::log::Level::warn) warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(KeyflowStore, CreateUpdateDeleteValidate) {
  const std::vector<KeyflowStep> steps = {Wait{5}};
  EXPECT_EQ(create_keyflow(app, "   ", "", std::nullopt, steps).error(), "name is required");
  EXPECT_EQ(create_keyflow(app, "N", "", std::nullopt, {}).error(), "Keyflow must include at least one step");
  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "a refused create stores nothing";

  clock->advance(1234ms);
  auto created = create_keyflow(app, "  Mine ", " about ", "lucide:star", steps);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(created->id.starts_with("keyflow-"));
  EXPECT_TRUE(base::Uuid::parse(created->id.substr(8)).has_value()) << created->id;
  EXPECT_EQ(created->name, "Mine");
  EXPECT_EQ(created->description, "about");
  EXPECT_EQ(created->created_at_ms, created->updated_at_ms);
  EXPECT_GT(created->created_at_ms, 0u);
  auto second = create_keyflow(app, "Second", "", std::nullopt, steps);
  ASSERT_TRUE(second);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{created->id, second->id}));

  EXPECT_EQ(update_keyflow(app, "builtin-ai-goal", "x", "", std::nullopt, steps).error(), kSystemKeyflowsReadOnly);
  EXPECT_EQ(delete_keyflow(app, " builtin-daily-copy ").error(), kSystemKeyflowsReadOnly);
  EXPECT_EQ(update_keyflow(app, "keyflow-none", "x", "", std::nullopt, steps).error(), "Keyflow not found");
  EXPECT_EQ(update_keyflow(app, created->id, "x", "", std::nullopt, {Wait{40000}}).error(),
            "wait must be 30000ms or less");

  clock->advance(10ms);
  auto updated = update_keyflow(app, "  " + created->id + " ", " Renamed ", "", std::nullopt, {Comment{"c"}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->name, "Renamed");
  EXPECT_EQ(updated->created_at_ms, created->created_at_ms);
  EXPECT_EQ(updated->updated_at_ms, created->updated_at_ms + 10);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{created->id, second->id})) << "the position is kept";
  EXPECT_FALSE((*stored())[0].contains("logoId")) << "an absent logo removes the stored one";

  const auto before = *stored();
  ASSERT_TRUE(delete_keyflow(app, "keyflow-unknown"));
  EXPECT_EQ(*stored(), before);
  ASSERT_TRUE(delete_keyflow(app, second->id));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{created->id}));

  const auto written = std::filesystem::last_write_time(settings_file());
  EXPECT_TRUE(validate_keyflow(" V ", steps));
  EXPECT_EQ(validate_keyflow("", steps).error(), "name is required");
  EXPECT_EQ(validate_keyflow("V", {Repeat{21, {Wait{1}}}}).error(), "repeat count must be between 2 and 20");
  EXPECT_EQ(std::filesystem::last_write_time(settings_file()), written);
}

TEST_F(KeyflowStore, SixteenConcurrentCreatorsLoseNone) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::vector<std::string> created(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto made = create_keyflow(app, "K" + std::to_string(i), "", std::nullopt, {Wait{static_cast<std::uint64_t>(i)}});
      if (made) created[i] = made->id;
    });
  }
  for (auto& t : threads) t.join();
  auto stored_list = stored_ids();
  std::sort(stored_list.begin(), stored_list.end());
  std::sort(created.begin(), created.end());
  EXPECT_EQ(stored_list, created);
  EXPECT_EQ(stored_list.size(), static_cast<std::size_t>(kThreads));
}

TEST(KeyflowOperations, PushStepsFrontKeepsTheirOrder) {
  std::deque<KeyflowStep> queue = {Comment{"C"}};
  const std::vector<KeyflowStep> steps = {Comment{"A"}, Comment{"B"}};
  push_steps_front(queue, steps);
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0], KeyflowStep(Comment{"A"}));
  EXPECT_EQ(queue[1], KeyflowStep(Comment{"B"}));
  EXPECT_EQ(queue[2], KeyflowStep(Comment{"C"}));
}

}  // namespace
}  // namespace app_lib::keyflows
