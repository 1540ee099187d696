// The vocabulary store and runtime on a real drevan.db and settings.json of a started
// application: schema and added columns, the legacy import into an empty table only,
// the upsert, loading with clamping and skipped rows, the feedback listing, the slots
// that keep their outcome until a reset, and the start-up hydration of the modules as
// the program registers them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_lib/cloud_voice/module.h"
#include "app_lib/db.h"
#include "app_lib/startup_service.h"
#include "app_lib/voice_personalization/json.h"
#include "app_lib/voice_personalization/module.h"
#include "app_lib/voice_personalization/runtime.h"
#include "app_lib/voice_personalization/store.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/runtime.h"
#include "base/uuid.h"
#include "platform/fake/credentials.h"
#include "../../tests/app_fixture.h"

namespace app_lib::voice_personalization {
namespace {

class VocabularyStoreTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppOptions options;
    register_voice_personalization_module(options);
    start(std::move(options));
  }

  [[nodiscard]] db::SqlitePool::Lease connection() {
    auto pool = db::drevan_pool(handle());
    EXPECT_TRUE(pool) << pool.error();
    auto lease = (*pool)->acquire();
    EXPECT_TRUE(lease) << lease.error();
    return std::move(*lease);
  }
  void sql(std::string_view script) {
    auto lease = connection();
    auto done = lease->execute(script);
    ASSERT_TRUE(done) << done.error() << "\n" << script;
  }
  // Every row of `query` with its columns joined by "|" ("NULL" for null).
  [[nodiscard]] std::vector<std::string> rows(std::string_view query) {
    auto lease = connection();
    auto got = lease->query_all(query, [](const base::sqlite::Statement& s) -> base::Result<std::string> {
      std::string out;
      for (int i = 0; i < s.column_count(); ++i) {
        if (i > 0) out += '|';
        if (auto null = s.column_is_null(i); null && *null) {
          out += "NULL";
        } else if (auto text = s.column_text(i)) {
          out += *text;
        } else if (auto integer = s.column_int64(i)) {
          out += std::to_string(*integer);
        } else {
          out += std::to_string(*s.column_double(i));
        }
      }
      return out;
    });
    EXPECT_TRUE(got) << got.error();
    return got.value_or(std::vector<std::string>{});
  }
  void write_settings(std::string_view json) {
    std::filesystem::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "settings.json") << json;
  }
  [[nodiscard]] std::string settings_text() const {
    std::ifstream in(home.config_dir() / "settings.json");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  VoicePersonalizationRuntime& runtime() { return handle().state<VoicePersonalizationRuntime>(); }
  VoiceDictionaryConfigState& live() { return handle().state<VoiceDictionaryConfigState>(); }
  base::Status hydrate() { return handle().runtime().block_on(runtime().hydrate(handle())); }
  std::shared_ptr<VoicePersonalizationStore> store() {
    auto opened = handle().runtime().block_on(runtime().store(handle()));
    EXPECT_TRUE(opened) << opened.error();
    return opened.value_or(nullptr);
  }
  static std::vector<std::string> phrases(const std::vector<VoiceDictionaryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.phrase);
    return out;
  }
};

TEST_F(VocabularyStoreTest, FirstHydrationImportsTheLegacyVocabularyOnce) {
  const std::string legacy =
      R"({"voice_dictionary": {"entries": [{"id": "  ", "phrase": " Kivo  Tovik "},)"
      R"( {"id": "blank", "phrase": " \u3000 "}, {"id": " keep ", "phrase": "Murmex", "enabled": false, "boost": 2.5}]}})";
  write_settings(legacy);
  base::log::testing::CaptureSink logs;
  ASSERT_TRUE(hydrate());

  const auto stored = rows(
      "SELECT phrase, enabled, boost, pinned, usage_count, last_used_at, rank_score, sort_order FROM "
      "voice_vocabulary_terms ORDER BY sort_order");
  EXPECT_EQ(stored, (std::vector<std::string>{"Kivo Tovik|1|NULL|0|0|NULL|0.000000|0",
                                              "Murmex|0|2.500000|0|0|NULL|0.000000|2"}));
  const auto ids = rows("SELECT id FROM voice_vocabulary_terms ORDER BY sort_order");
  ASSERT_EQ(ids.size(), 2U);
  auto generated = base::Uuid::parse(ids[0]);
  ASSERT_TRUE(generated) << ids[0];
  EXPECT_EQ(generated->version(), 4);
  EXPECT_EQ(ids[1], " keep ");
  EXPECT_TRUE(logs.contains("[VoicePersonalization] Imported legacy vocabulary rows=2"));
  EXPECT_TRUE(logs.contains("[VoicePersonalization] Startup import vocabulary=2"));
  // The live list in load order: enabled first.
  EXPECT_EQ(phrases(*live().snapshot()), (std::vector<std::string>{"Kivo Tovik", "Murmex"}));
  EXPECT_EQ(settings_text(), legacy) << "the legacy value is never changed";

  // A reset imports nothing more: the table is no longer empty.
  runtime().blocking_reset();
  base::log::testing::CaptureSink again;
  ASSERT_TRUE(hydrate());
  EXPECT_EQ(rows("SELECT COUNT(1) FROM voice_vocabulary_terms"), std::vector<std::string>{"2"});
  EXPECT_TRUE(again.contains("[VoicePersonalization] Startup import vocabulary=0"));
  EXPECT_FALSE(again.contains("legacy vocabulary"));
}

TEST_F(VocabularyStoreTest, ATableWithRowsImportsNothingAndWithoutLegacyTheSeedIsLogged) {
  {
    base::log::testing::CaptureSink logs;
    ASSERT_TRUE(hydrate());
    EXPECT_TRUE(logs.contains("[VoicePersonalization] No legacy vocabulary found; using sqlite vocabulary seed"));
    EXPECT_TRUE(live().snapshot()->empty());
  }
  sql("INSERT INTO voice_vocabulary_terms (id, phrase) VALUES ('only', 'Drevan')");
  std::string legacy = R"({"voice_dictionary": {"entries": [)";
  for (int i = 0; i < 10; ++i) legacy += (i ? "," : "") + std::string(R"({"phrase": "p)") + std::to_string(i) + "\"}";
  legacy += "]}}";
  write_settings(legacy);
  runtime().blocking_reset();
  base::log::testing::CaptureSink logs;
  ASSERT_TRUE(hydrate());
  EXPECT_EQ(rows("SELECT id FROM voice_vocabulary_terms"), std::vector<std::string>{"only"});
  EXPECT_EQ(phrases(*live().snapshot()), std::vector<std::string>{"Drevan"});
  EXPECT_FALSE(logs.contains("legacy vocabulary"));
  EXPECT_EQ(settings_text(), legacy);
}

TEST_F(VocabularyStoreTest, AFailedOpeningIsTheAnswerUntilReset) {
  // A file where the application folder belongs: the pool cannot be opened.
  std::filesystem::create_directories(home.config_dir().parent_path());
  std::ofstream(home.config_dir()) << "not a folder";
  const base::Status first = hydrate();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("create app db dir: ")) << first.error();
  auto opened = handle().runtime().block_on(runtime().store(handle()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), first.error());

  std::filesystem::remove(home.config_dir());
  const base::Status second = hydrate();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "drevan.db")) << "the kept failure touches nothing";

  handle().runtime().block_on(runtime().reset());
  EXPECT_TRUE(hydrate());
  EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "drevan.db"));
}

TEST_F(VocabularyStoreTest, AnOldFeedbackTableGainsItsColumnsOnce) {
  sql(R"sql(CREATE TABLE voice_memory_feedback_events (
      id TEXT PRIMARY KEY, session_id TEXT, source_window TEXT NOT NULL, feedback_kind TEXT NOT NULL,
      original_text TEXT NOT NULL DEFAULT '', final_text TEXT NOT NULL DEFAULT '', provider TEXT, model TEXT,
      status TEXT NOT NULL DEFAULT 'pending', error TEXT, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
      processed_at TEXT, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
    INSERT INTO voice_memory_feedback_events (id, source_window, feedback_kind, original_text, created_at)
      VALUES ('old', 'floater', 'confirm', 'kept', '2025-01-01'))sql");
  const std::string columns = "SELECT group_concat(name, ',') FROM pragma_table_info('voice_memory_feedback_events')";
  ASSERT_NE(store(), nullptr);
  const auto after_first = rows(columns);
  EXPECT_EQ(after_first,
            std::vector<std::string>{"id,session_id,source_window,feedback_kind,original_text,final_text,provider,"
                                     "model,status,error,created_at,processed_at,updated_at,polish_template_id,"
                                     "polish_template_name,correction_summary"});
  auto pool = db::drevan_pool(handle());
  ASSERT_TRUE(pool);
  ASSERT_TRUE(VoicePersonalizationStore::open_pool(*pool));
  EXPECT_EQ(rows(columns), after_first);
  auto events = store()->load_feedback_events();
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 1U);
  EXPECT_EQ((*events)[0].original_text, "kept");
  EXPECT_EQ((*events)[0].polish_template_id, std::nullopt);
}

TEST_F(VocabularyStoreTest, UpsertKeepsCreatedAtAndAFailureKeepsNothing) {
  auto s = store();
  ASSERT_NE(s, nullptr);
  VoiceDictionaryEntry a;
  a.id = "a";
  a.phrase = "Murmex";
  a.boost = 1.25F;
  ASSERT_TRUE(s->upsert_vocabulary(std::vector<VoiceDictionaryEntry>{a}));
  sql("UPDATE voice_vocabulary_terms SET created_at = 'first', updated_at = 'first'");
  a.phrase = "Murmex Cloud";
  a.boost.reset();
  a.usage_count = 4;
  ASSERT_TRUE(s->upsert_vocabulary(std::vector<VoiceDictionaryEntry>{a}));
  const auto stored = rows("SELECT phrase, boost, usage_count, created_at, updated_at <> 'first' FROM voice_vocabulary_terms");
  EXPECT_EQ(stored, std::vector<std::string>{"Murmex Cloud|NULL|4|first|1"});

  // A refused row rolls the whole call back.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON voice_vocabulary_terms WHEN NEW.phrase = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused phrase'); END");
  VoiceDictionaryEntry b;
  b.id = "b";
  b.phrase = "fine";
  VoiceDictionaryEntry bad;
  bad.id = "c";
  bad.phrase = "bad";
  a.phrase = "changed";
  auto failed = s->upsert_vocabulary(std::vector<VoiceDictionaryEntry>{a, b, bad});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "upsert vocabulary entry: step: refused phrase");
  EXPECT_EQ(rows("SELECT id, phrase FROM voice_vocabulary_terms"), std::vector<std::string>{"a|Murmex Cloud"});
}

TEST_F(VocabularyStoreTest, LoadingOrdersClampsAndSkipsUnreadableRows) {
  // An older table without NOT NULL on the phrase.
  sql(R"sql(CREATE TABLE voice_vocabulary_terms (id TEXT PRIMARY KEY, phrase TEXT, enabled INTEGER NOT NULL DEFAULT 1,
      boost REAL, pinned INTEGER NOT NULL DEFAULT 0, usage_count INTEGER NOT NULL DEFAULT 0, last_used_at TEXT,
      rank_score REAL NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0,
      created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
    INSERT INTO voice_vocabulary_terms (id, phrase, enabled, pinned, usage_count, rank_score, sort_order, last_used_at) VALUES
      ('off', 'Off', 0, 1, 0, 9, 0, NULL),
      ('five', 'Five', 5, 0, 3000000000, 0, -3000000000, '2026-01-01T00:00:00+00:00'),
      ('null', NULL, 1, 1, 0, 0, 0, NULL),
      ('pin', 'Pin', 1, 1, 0, 0, 0, NULL),
      ('rank', 'Rank', 1, 0, 0, 2.5, 0, NULL),
      ('b', 'Bee', 1, 0, 0, 0, 1, NULL),
      ('a', 'Ant', 1, 0, 0, 0, 1, NULL),
      ('blob', X'3432', 1, 0, 0, 0, 9, NULL))sql");
  auto loaded = store()->load_dictionary_config();
  ASSERT_TRUE(loaded) << loaded.error();
  // The query's order: a stored 5 sorts before the 1s, as SQLite orders integers.
  EXPECT_EQ(phrases(loaded->entries), (std::vector<std::string>{"Five", "Pin", "Rank", "Ant", "Bee", "Off"}));
  const auto& five = loaded->entries[0];
  EXPECT_TRUE(five.enabled);
  EXPECT_EQ(five.usage_count, 2147483647);
  EXPECT_EQ(five.sort_order, -2147483648);
  EXPECT_EQ(five.last_used_at, std::string("2026-01-01T00:00:00+00:00"));
  EXPECT_FALSE(loaded->entries.back().enabled);
  EXPECT_TRUE(loaded->entries.back().pinned);
}

TEST_F(VocabularyStoreTest, FeedbackListingKeepsConfirmedNonBlankEventsNewestFirst) {
  ASSERT_NE(store(), nullptr);
  sql(R"sql(INSERT INTO voice_memory_feedback_events (id, session_id, source_window, feedback_kind, original_text,
      final_text, provider, correction_summary, status, created_at, processed_at) VALUES
      ('e1', 's1', 'floater', 'confirm', 'one', 'One.', 'murmex', 'fixed', 'done', '2026-01-02', '2026-01-03'),
      ('e2', NULL, 'main', 'confirm', 'two', 'Two.', NULL, NULL, 'pending', '2026-01-02', NULL),
      ('e3', NULL, 'main', 'confirm', 'old', 'Old.', NULL, NULL, 'pending', '2026-01-01', NULL),
      ('e4', NULL, 'main', 'reject', 'other kind', '', NULL, NULL, 'pending', '2026-01-05', NULL),
      ('e5', NULL, 'main', 'confirm', '   ', '', NULL, NULL, 'pending', '2026-01-05', NULL),
      ('e6', NULL, 'main', 'confirm', '', '', NULL, NULL, 'pending', '2026-01-05', NULL))sql");
  auto events = store()->load_feedback_events();
  ASSERT_TRUE(events) << events.error();
  std::vector<std::string> ids;
  for (const auto& e : *events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e2", "e1", "e3"}));
  EXPECT_EQ(base::json::encode((*events)[1]),
            R"({"id":"e1","sessionId":"s1","sourceWindow":"floater","feedbackKind":"confirm","originalText":"one",)"
            R"("finalText":"One.","provider":"murmex","model":null,"polishTemplateId":null,"polishTemplateName":null,)"
            R"("correctionSummary":"fixed","status":"done","error":null,"createdAt":"2026-01-02",)"
            R"("processedAt":"2026-01-03"})");
}

// Concurrent callers wait for the first hydration and share its outcome.
TEST_F(VocabularyStoreTest, ConcurrentHydrationsRunOnce) {
  write_settings(R"({"voice_dictionary": {"entries": [{"phrase": "Murmex"}]}})");
  base::log::testing::CaptureSink logs;
  std::vector<base::rt::JoinHandle<base::Status>> jobs;
  for (int i = 0; i < 8; ++i) jobs.push_back(handle().runtime().spawn(runtime().hydrate(handle())));
  for (auto& job : jobs) {
    auto done = job.blocking_join();
    ASSERT_TRUE(done && *done);
  }
  int imports = 0;
  for (const auto& line : logs.lines()) imports += line.message.starts_with("[VoicePersonalization] Startup import") ? 1 : 0;
  EXPECT_EQ(imports, 1);
  EXPECT_EQ(rows("SELECT phrase FROM voice_vocabulary_terms"), std::vector<std::string>{"Murmex"});
}

// The program's modules: the voice product runtime step hydrates in the background and
// reports "voice_data"; the local data reset empties the live list and the slots.
class VoiceDataStartTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {}
  void start_program_modules() {
    AppOptions options;
    cloud_voice::register_cloud_voice_module(options, {.credentials = std::make_shared<platform::fake::FakeCredentials>()});
    register_voice_personalization_module(options);
    start(std::move(options));
  }
  std::optional<startup_service::StartupServiceSnapshot> voice_data_when_settled() {
    auto& registry = handle().state<startup_service::StartupServiceRegistry>();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      auto service = registry.get("voice_data");
      if (service && service->status != startup_service::StartupServiceStatus::pending) return service;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing a real-time wait, not a time rule
    }
    return registry.get("voice_data");
  }
};

TEST_F(VoiceDataStartTest, StartHydratesInTheBackgroundAndTheResetEmptiesEverything) {
  std::filesystem::create_directories(home.config_dir());
  std::ofstream(home.config_dir() / "settings.json") << R"({"voice_dictionary": {"entries": [{"phrase": "Kivo"}]}})";
  start_program_modules();
  const auto service = voice_data_when_settled();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->label, "Voice Data");
  EXPECT_EQ(service->status, startup_service::StartupServiceStatus::ready);
  auto& live = handle().state<VoiceDictionaryConfigState>();
  ASSERT_EQ(live.snapshot()->size(), 1U);
  EXPECT_EQ(live.snapshot()->front().phrase, "Kivo");
  // The pending mark came first with its message.
  const auto changes = emitted(startup_service::kChangedEvent);
  bool pending = false;
  for (const auto& e : changes) {
    pending = pending || (e.payload.find(R"("id":"voice_data")") != std::string::npos &&
                          e.payload.find(R"("message":"Loading voice personalization")") != std::string::npos);
  }
  EXPECT_TRUE(pending);

  // After a local data reset the list is empty and the next hydration reads the new
  // database afresh (the legacy value imports again into the empty table).
  auto cleared = invoke("clear_local_data");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(live.snapshot()->empty());
  auto hydrated = handle().runtime().block_on(handle().state<VoicePersonalizationRuntime>().hydrate(handle()));
  ASSERT_TRUE(hydrated) << hydrated.error();
  ASSERT_EQ(live.snapshot()->size(), 1U);
}

TEST_F(VoiceDataStartTest, AFailedStartIsReportedAsFailed) {
  std::filesystem::create_directories(home.config_dir().parent_path());
  std::ofstream(home.config_dir()) << "not a folder";
  base::log::testing::CaptureSink logs;
  start_program_modules();
  const auto service = voice_data_when_settled();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->status, startup_service::StartupServiceStatus::failed);
  ASSERT_TRUE(service->message);
  EXPECT_TRUE(service->message->starts_with("create app db dir: ")) << *service->message;
  EXPECT_TRUE(logs.contains("[VoicePersonalization] Startup hydration failed: create app db dir: "));
}

}  // namespace
}  // namespace app_lib::voice_personalization
