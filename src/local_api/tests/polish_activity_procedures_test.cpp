// The polish and activity procedures over real HTTP, on a real drevan.db and settings
// file in a temporary home.
#include <gtest/gtest.h>

#include "app_lib/activity.h"
#include "app_lib/db.h"
#include "app_lib/polish/module.h"
#include "app_lib/polish/storage.h"
#include "app_lib/polish/templates.h"
#include "app_lib/shortcut_core/registry.h"
#include "base/sqlite.h"
#include "local_api_fixture.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::local_api {
namespace {

using base::json::Value;

class ProceduresTest : public testing::LocalApiTest {
 protected:
  void SetUp() override {
    AppOptions options;
    shortcut::register_shortcut_module(options, shortcut::ShortcutPlatform{shortcuts, keys, false});
    polish::register_polish_module(options);
    start(std::move(options));
    serve();
  }
  std::pair<long, Value> rpc(std::string_view procedure, std::string_view input = "") {
    std::string body = input.empty() ? std::string() : R"({"json":)" + std::string(input) + "}";
    auto r = post("/rpc/" + std::string(procedure), body);
    return {r.status, rpc_json(r)};
  }
  Value ok(std::string_view procedure, std::string_view input = "") {
    auto [status, json] = rpc(procedure, input);
    EXPECT_EQ(status, 200) << procedure << " " << json.dump();
    return json;
  }
  // Runs one statement on the application's database; answers its first column of
  // each row as text.
  std::vector<std::string> sql(const std::string& statement) {
    auto pool = stats::connect_pool(handle());
    EXPECT_TRUE(pool) << pool.error();
    auto lease = (*pool)->acquire();
    auto rows = (*lease)->query_all(statement, [](const base::sqlite::Statement& s) -> base::Result<std::string> {
      if (s.column_count() == 0 || *s.column_is_null(0)) return std::string("NULL");
      if (auto text = s.get<std::string>(0)) return text;
      return std::to_string(*s.get<std::int64_t>(0));
    });
    EXPECT_TRUE(rows) << rows.error();
    return rows.value_or(std::vector<std::string>{});
  }
  std::string utc_day(int offset) { return sql("SELECT date('now', '" + std::to_string(offset) + " days')").at(0); }

  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<platform::fake::FakeKeyState> keys = std::make_shared<platform::fake::FakeKeyState>();
};

TEST_F(ProceduresTest, AnEmptyDatabaseGivesAnEmptyDashboard) {
  EXPECT_EQ(ok("activity/getDashboardSnapshot"),
            base::json::parse(R"({"dailyStats":[],"todayStats":null,)"
                              R"("totalStats":{"totalSessions":0,"totalWords":0,"totalDurationMs":0},)"
                              R"("polishStats":{"daily":[],"totals":{"record_count":0,"template_count":0,)"
                              R"("original_chars":0,"result_chars":0,"duration_ms":0},"templates":[]}})")
                .value());
}

TEST_F(ProceduresTest, RecordingsAddUpOnTheDayTheirStartWrites) {
  const std::string today = utc_day(0);
  EXPECT_EQ(ok("activity/recordVoiceSession",
               R"({"startedAt":")" + today + R"(T08:00:00Z","endedAt":"e","durationMs":1500,"wordCount":12,)"
               R"("sourceWindow":"main","extra":true})"),
            nullptr);
  // Late evening at +08:00 on today's date still counts for that date.
  ok("activity/recordVoiceSession",
     R"({"startedAt":")" + today + R"(T23:30:00+08:00","endedAt":"e","durationMs":-1,"wordCount":3,)"
     R"("sourceWindow":"floater","recognizedText":null})");
  ok("activity/recordVoiceSession", R"({"startedAt":")" + utc_day(1) +
                                        R"(T01:00:00+08:00","endedAt":"e","durationMs":10,"wordCount":1,)"
                                        R"("sourceWindow":"main","recognizedText":"hi"})");
  ok("activity/recordVoiceSession",
     R"({"startedAt":"2026","endedAt":"e","durationMs":0,"wordCount":0,"sourceWindow":"main"})");

  auto snapshot = ok("activity/getDashboardSnapshot");
  EXPECT_EQ(snapshot["todayStats"], base::json::parse(R"({"date":")" + today +
                                                      R"(","session_count":2,"total_words":15,"total_duration_ms":1499})")
                                        .value());
  EXPECT_EQ(snapshot["totalStats"],
            base::json::parse(R"({"totalSessions":4,"totalWords":16,"totalDurationMs":1509})").value());
  EXPECT_EQ(sql("SELECT recognized_text FROM voice_sessions ORDER BY id"),
            (std::vector<std::string>{"", "", "hi", ""}));
  EXPECT_EQ(sql("SELECT date FROM daily_stats ORDER BY date"),
            (std::vector<std::string>{"2026", today, utc_day(1)}));

  auto events = emitted("dashboard-stats-changed");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(base::json::parse(events[1].payload).value(), base::json::parse(R"({"sourceWindow":"floater"})").value());
}

TEST_F(ProceduresTest, InputsThatDoNotFitAreRefusedBeforeAnythingIsStored) {
  for (const auto* input : {R"({"startedAt":"s","endedAt":"e","durationMs":1500.5,"wordCount":1,"sourceWindow":"m"})",
                            R"({"startedAt":"s","endedAt":"e","durationMs":1,"wordCount":1})",
                            R"({"startedAt":"s","endedAt":"e","durationMs":"1","wordCount":1,"sourceWindow":"m"})"}) {
    EXPECT_EQ(rpc("activity/recordVoiceSession", input).first, 400) << input;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM voice_sessions"), std::vector<std::string>{"0"});
  EXPECT_TRUE(emitted("dashboard-stats-changed").empty());
  // All five are internal: not under /api, not in the document.
  for (const auto* path : {"/api/polish/getConfig", "/api/activity/getDashboardSnapshot"}) {
    EXPECT_EQ(post(path).status, 404) << path;
  }
  auto document = unauthorised_request("GET", "/openapi.json");
  EXPECT_EQ(document.body.find("activity"), std::string::npos);
  EXPECT_EQ(document.body.find("polish/"), std::string::npos);
}

TEST_F(ProceduresTest, TheDashboardWindowsCountDaysBackFromTheUtcDate) {
  auto day = [&](int offset) { return utc_day(offset); };
  sql("INSERT INTO daily_stats (date, session_count, total_words, total_duration_ms) VALUES ('" + day(-8) +
      "', 1, 1, 1), ('" + day(-6) + "', 2, 2, 2), ('" + day(-7) + "', 4, 4, 4)");
  std::string polish = "INSERT INTO polish_records (id, template_id, template_name, original_text, original_chars, "
                       "result_chars, status, started_at, ended_at, duration_ms) VALUES ";
  auto row = [&](int n, const std::string& id, const std::string& name, const std::string& status, int offset) {
    return "('r" + std::to_string(n) + "', '" + id + "', '" + name + "', 'x', 10, 5, '" + status + "', '" +
           day(offset) + "T12:00:00', '', 100)";
  };
  std::vector<std::string> rows = {row(0, "a", "Alpha", "done", -13), row(1, "a", "Alpha", "done", -14),
                                   row(2, "b", "", "done", 0), row(3, "b", "", "error", 0)};
  for (int i = 0; i < 9; ++i) {
    for (int k = 0; k <= i; ++k) rows.push_back(row(100 + i * 10 + k, "t" + std::to_string(i), "T" + std::to_string(i), "done", -1));
  }
  std::string values;
  for (const auto& r : rows) values += (values.empty() ? "" : ", ") + r;
  sql(polish + values);

  auto snapshot = ok("activity/getDashboardSnapshot");
  ASSERT_EQ(snapshot["dailyStats"].size(), 1u);
  EXPECT_EQ(snapshot["dailyStats"][0]["date"], day(-6));
  EXPECT_EQ(snapshot["totalStats"]["totalSessions"], 7);
  auto& daily = snapshot["polishStats"]["daily"];
  ASSERT_EQ(daily.size(), 3u);  // thirteen days ago, yesterday, today; not fourteen
  EXPECT_EQ(daily[0]["date"], day(-13));
  EXPECT_EQ(daily[2]["record_count"], 1);  // the failed run never counts
  EXPECT_EQ(snapshot["polishStats"]["totals"]["record_count"], 3 + 45);
  EXPECT_EQ(snapshot["polishStats"]["totals"]["template_count"], 11);
  auto& templates = snapshot["polishStats"]["templates"];
  ASSERT_EQ(templates.size(), 8u);
  EXPECT_EQ(templates[0]["record_count"], 9);  // most used first
  bool unnamed_counted_by_id = false;
  for (const auto& t : templates) unnamed_counted_by_id |= t["template_name"] == "b";
  EXPECT_FALSE(unnamed_counted_by_id);  // two runs: below the eight most used
  sql("INSERT INTO polish_records (id, template_id, template_name, original_text, status, started_at, ended_at) "
      "SELECT 'u' || value, 'b', '', 'x', 'done', '" + day(0) + "', '' FROM json_each('[1,2,3,4,5,6,7,8,9,10,11]')");
  templates = ok("activity/getDashboardSnapshot")["polishStats"]["templates"];
  EXPECT_EQ(templates[0]["template_name"], "b");
  EXPECT_EQ(templates[0]["record_count"], 12);
}

TEST_F(ProceduresTest, PolishConfigurationRoundTripsAndIsNormalisedOnSave) {
  auto config = ok("polish/getConfig");
  const auto defaults = ok("polish/getDefaultTemplates");
  EXPECT_EQ(config["templates"], defaults);
  for (const auto* id : {"mine-1", "mine-2", "mine-3"}) {
    config["templates"].push_back(base::json::parse(R"({"id":")" + std::string(id) +
                                                    R"(","name":"Mine","icon":null,"prompt":"{{ input }}",)"
                                                    R"("systemReserved":false,"output":"text","aliases":["m)" +
                                                    std::string(id) + R"("],"jsonSchemaJson":null})")
                                      .value());
  }
  // A template carrying a built-in id is not stored as a user template.
  auto shadow = defaults[0];
  config["templates"].push_back(shadow);
  config["activeTemplateId"] = "mine-2";
  config["polishConfirmationTimeoutSeconds"] = 300;
  auto saved = ok("polish/setConfig", config.dump());
  EXPECT_EQ(saved["activeTemplateId"], "mine-2");
  EXPECT_EQ(saved["polishConfirmationTimeoutSeconds"], 60);
  EXPECT_EQ(sql("SELECT id || ':' || sort_order || ':' || icon FROM polish_templates ORDER BY sort_order"),
            (std::vector<std::string>{"mine-1:0:wand", "mine-2:1:wand", "mine-3:2:wand"}));
  EXPECT_EQ(sql("SELECT value FROM polish_template_meta WHERE key = 'initialized'"), std::vector<std::string>{"1"});
  EXPECT_EQ(ok("polish/setConfig", saved.dump()), saved);  // fed back, the same
  EXPECT_EQ(ok("polish/getDefaultTemplates"), defaults);

  saved["polishConfirmationTimeoutSeconds"] = 0;
  saved["activeTemplateId"] = "nothing";
  auto clamped = ok("polish/setConfig", saved.dump());
  EXPECT_EQ(clamped["polishConfirmationTimeoutSeconds"], 1);
  EXPECT_EQ(clamped["activeTemplateId"], clamped["templates"][0]["id"]);

  // A failing database answers the step's text and leaves the configuration as it was.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON polish_templates BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto changed = clamped;
  changed["llmModel"] = "other-model";
  auto [status, error] = rpc("polish/setConfig", changed.dump());
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("save polish template mine-1: ")) << error.dump();
  EXPECT_EQ(ok("polish/getConfig"), clamped);
  EXPECT_EQ(rpc("polish/setConfig", R"({"shortcut":"F5"})").first, 400);
}

// Before the set-up step has read the settings, the configuration is the built-in one:
// reading it is refused as not ready, and answered once the step has run.
class PolishBeforeSetUp : public testing::LocalApiTest {
 protected:
  void SetUp() override {
    AppOptions options;
    options.modules.push_back([](const AppHandle& app) {
      app.manage<polish::PolishConfigState>(std::make_shared<polish::PolishConfigState>());
      app.manage<polish::PolishHydrationGuard>(std::make_shared<polish::PolishHydrationGuard>());
      app.manage<polish::PolishSaveLock>(std::make_shared<polish::PolishSaveLock>());
    });
    start(std::move(options));
    serve();
  }
};

TEST_F(PolishBeforeSetUp, ConfigIsNotReadyUntilTheSettingsAreLoaded) {
  auto early = post("/rpc/polish/getConfig", "");
  EXPECT_EQ(early.status, 503);
  EXPECT_NE(early.body.find("polish settings are not ready"), std::string::npos) << early.body;
  polish::load_stored_config(handle());
  auto r = post("/rpc/polish/getConfig", "");
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace app_lib::local_api
