// The session record store over a real drevan.db in a temporary home.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../../tests/app_fixture.h"
#include "app_lib/db.h"
#include "app_lib/session_store/record_store.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/runtime.h"

namespace app_lib::session_store {
namespace {

using kivo_tovik_protocol::AgentProvider;
using Kind = AgentProvider::Kind;

SessionRecord make(std::string id, std::string last_active, AgentProvider provider = Kind::kClaudeCode) {
  SessionRecord r;
  r.id = std::move(id);
  r.provider = provider;
  r.created_at = "100";
  r.last_active = std::move(last_active);
  return r;
}

class SessionRecordStoreTest : public testing::AppTest {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return app->runtime().block_on(std::move(task));
  }
  std::vector<std::string> ids(const std::vector<SessionRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }
  // Runs one statement on the shared pool, outside the store.
  void sql(std::string_view statement) {
    auto pool = db::drevan_pool(handle());
    ASSERT_TRUE(pool) << pool.error();
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease) << lease.error();
    auto done = (*lease)->execute(statement);
    ASSERT_TRUE(done) << done.error();
  }
  std::string column(std::string_view select) {
    auto pool = db::drevan_pool(handle());
    auto lease = (*pool)->acquire();
    auto statement = (*lease)->prepare(select);
    EXPECT_TRUE(statement) << statement.error();
    auto step = statement->step();
    EXPECT_TRUE(step && *step == base::sqlite::StepResult::row);
    auto text = statement->column_text(0);
    return text ? *text : std::string();
  }

  void SetUp() override {
    AppTest::SetUp();
    store_ = std::make_shared<SqliteSessionRecordStore>(handle());
  }

  std::shared_ptr<SessionRecordStore> store_;
};

TEST_F(SessionRecordStoreTest, UpsertReplacesWholeAndListsNewestFirst) {
  EXPECT_TRUE(run(store_->list()).empty());
  run(store_->upsert(make("a", "1700000001")));
  auto second = make("a", "1700000003");
  second.created_at = "200";
  second.local_process_id = 42;
  run(store_->upsert(second));
  run(store_->upsert(make("b", "1700000002", Kind::kOpenClaw)));
  EXPECT_EQ(ids(run(store_->list())), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run(store_->get("a")), second);
  EXPECT_EQ(run(store_->get("missing")), std::nullopt);
  // The provider column holds the display form, the JSON the wire form.
  EXPECT_EQ(column("SELECT provider FROM session_records WHERE id = 'b'"), "openclaw");
  EXPECT_EQ(column("SELECT record_json FROM session_records WHERE id = 'b'"),
            R"({"id":"b","provider":"open-claw","status":"active","created_at":"100","last_active":"1700000002"})");
}

TEST_F(SessionRecordStoreTest, UpdateStatusChangesOnlyStatusAndLastActive) {
  auto record = make("a", "1");
  record.project_name = "api";
  run(store_->upsert(record));
  run(store_->update_status("a", SessionStatus::kAborted, "9"));
  run(store_->update_status("unknown", SessionStatus::kError, "9"));
  auto expected = record;
  expected.status = SessionStatus::kAborted;
  expected.last_active = "9";
  EXPECT_EQ(run(store_->get("a")), expected);
  EXPECT_EQ(run(store_->get("unknown")), std::nullopt);
  EXPECT_EQ(column("SELECT status || ' ' || last_active FROM session_records WHERE id = 'a'"), "aborted 9");
}

TEST_F(SessionRecordStoreTest, RecordsOfSessionsEndedLongAgoAreRemoved) {
  const std::int64_t now = 2'000'000'000;
  const auto at = [now](std::int64_t ago) { return std::to_string(now - ago); };
  struct Row {
    std::string id;
    SessionStatus status;
    std::string last_active;
  };
  const Row rows[] = {
      {"ended-long-ago", SessionStatus::kIdle, at(11 * 60)},
      {"ended-now", SessionStatus::kIdle, at(60)},
      {"aborted-long-ago", SessionStatus::kAborted, at(3600)},
      {"active-an-hour-ago", SessionStatus::kActive, at(3600)},
      {"active-two-days-ago", SessionStatus::kActive, at(2 * 86400)},
      {"ended-other-stamp", SessionStatus::kIdle, "2024-01-01T00:00:00Z"},
  };
  for (const auto& row : rows) {
    auto record = make(row.id, row.last_active);
    record.status = row.status;
    run(store_->upsert(record));
  }
  EXPECT_EQ(run(remove_ended_session_records(handle(), now)), 3u);
  auto kept = ids(run(store_->list()));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"active-an-hour-ago", "ended-now", "ended-other-stamp"}));
}

TEST_F(SessionRecordStoreTest, DamagedRowsAreSkippedAndIdsAreMatchedLiterally) {
  run(store_->upsert(make("x' OR '1'='1", "3")));
  run(store_->upsert(make("a", "1")));
  run(store_->upsert(make("b", "2")));
  sql("UPDATE session_records SET record_json = '{broken' WHERE id = 'b'");
  EXPECT_EQ(ids(run(store_->list())), (std::vector<std::string>{"x' OR '1'='1", "a"}));
  EXPECT_EQ(run(store_->get("b")), std::nullopt);
  EXPECT_TRUE(run(list_session_records_by_ids(handle(), {})).empty());
  EXPECT_EQ(ids(run(list_session_records_by_ids(handle(), {"a", "nope", "b", "x' OR '1'='1"}))),
            (std::vector<std::string>{"x' OR '1'='1", "a"}));
  EXPECT_EQ(ids(run(list_session_records_by_ids(handle(), {"' OR 1=1 --"}))), std::vector<std::string>{});
  EXPECT_TRUE(run(store_->remove("a")));
  EXPECT_FALSE(run(store_->remove("a")));
  run(store_->clear());
  EXPECT_TRUE(run(store_->list()).empty());
}

TEST_F(SessionRecordStoreTest, UnopenableDatabaseAnswersEmptyWithoutLogging) {
  // The application folder is a file: the pool cannot be opened.
  std::filesystem::create_directories(home.config_dir().parent_path());
  { std::ofstream(home.config_dir()) << "not a folder"; }
  base::log::testing::CaptureSink sink;
  run(store_->upsert(make("a", "1")));
  run(store_->update_status("a", SessionStatus::kIdle, "2"));
  run(store_->clear());
  EXPECT_TRUE(run(store_->list()).empty());
  EXPECT_EQ(run(store_->get("a")), std::nullopt);
  EXPECT_FALSE(run(store_->remove("a")));
  EXPECT_TRUE(run(list_session_records_by_ids(handle(), {"a"})).empty());
  EXPECT_FALSE(sink.contains("session record"));
}

TEST_F(SessionRecordStoreTest, AFailedUpsertStatementIsLogged) {
  run(store_->list());  // creates the table
  sql("CREATE TRIGGER refuse BEFORE INSERT ON session_records BEGIN SELECT RAISE(ABORT, 'refused'); END");
  base::log::testing::CaptureSink sink;
  run(store_->upsert(make("a", "1")));
  EXPECT_TRUE(sink.contains("[SessionRecordStore] Failed to upsert session record: ")) ;
  EXPECT_TRUE(sink.contains("refused"));
}

}  // namespace
}  // namespace app_lib::session_store
