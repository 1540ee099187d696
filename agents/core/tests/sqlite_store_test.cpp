// The SQLite session record store on a real database file.
#include "kivo_tovik_core/active/sqlite_store.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/sqlite.h"

namespace kivo_tovik_core::active::store {
namespace {

namespace fs = std::filesystem;

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvs-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    auto opened = SqliteSessionRecordStore::open(runtime_, dir_ / "drevan.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store_ = *opened;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static SessionRecord record(std::string id, std::string last_active) {
    SessionRecord r;
    r.id = std::move(id);
    r.provider = kivo_tovik_protocol::AgentProvider::Kind::kCodex;
    r.created_at = "100";
    r.last_active = std::move(last_active);
    return r;
  }
  std::string ids() {
    std::string out;
    for (const auto& r : runtime_.block_on(store_->list())) out += r.id;
    return out;
  }

  base::rt::Runtime runtime_;
  fs::path dir_;
  std::shared_ptr<SqliteSessionRecordStore> store_;
};

TEST_F(SqliteStoreTest, UpsertListGetRemoveClear) {
  runtime_.block_on(store_->upsert(record("a", "200")));
  runtime_.block_on(store_->upsert(record("b", "300")));
  auto a = record("a", "400");
  a.model = "gpt-5";
  runtime_.block_on(store_->upsert(a));
  EXPECT_EQ(ids(), "ab");
  EXPECT_EQ(runtime_.block_on(store_->get("a")), a);
  EXPECT_EQ(runtime_.block_on(store_->get("zz")), std::nullopt);
  EXPECT_TRUE(runtime_.block_on(store_->remove("b")));
  EXPECT_FALSE(runtime_.block_on(store_->remove("b")));
  runtime_.block_on(store_->clear());
  EXPECT_EQ(ids(), "");
}

TEST_F(SqliteStoreTest, UpdateStatusChangesOnlyKnownRecords) {
  runtime_.block_on(store_->upsert(record("a", "200")));
  runtime_.block_on(store_->update_status("a", SessionStatus::kAborted, "500"));
  runtime_.block_on(store_->update_status("ghost", SessionStatus::kError, "900"));
  const auto all = runtime_.block_on(store_->list());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, SessionStatus::kAborted);
  EXPECT_EQ(all[0].last_active, "500");
}

TEST_F(SqliteStoreTest, UnreadableRowsAreSkipped) {
  runtime_.block_on(store_->upsert(record("a", "200")));
  {
    auto db = base::sqlite::Connection::open(dir_ / "drevan.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->run("INSERT INTO agent_session_records VALUES ('bad', '999', '{not json')").has_value());
  }
  EXPECT_EQ(ids(), "a");
  EXPECT_EQ(runtime_.block_on(store_->get("bad")), std::nullopt);
  EXPECT_TRUE(runtime_.block_on(store_->remove("bad")));
}

}  // namespace
}  // namespace kivo_tovik_core::active::store
