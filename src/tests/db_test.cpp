// The shared drevan.db pool in a temporary configuration directory: WAL and foreign
// keys, the connection bound, concurrent readers with a writer, its error texts, the
// activity schema with insert_polish, and the local data reset.
#include "app_lib/db.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "app_lib/activity.h"
#include "app_lib/local_data.h"
#include "base/runtime/runtime.h"

namespace app_lib {
namespace {

using testing::AppTest;

std::string pragma_text(base::sqlite::Connection& c, std::string_view sql) {
  auto value = c.query_optional(sql, [](const base::sqlite::Statement& s) { return s.get<std::string>(0); });
  return value && *value ? **value : "";
}

std::int64_t count_rows(base::sqlite::Connection& c, std::string_view sql) {
  auto value = c.query_optional(sql, [](const base::sqlite::Statement& s) { return s.get<std::int64_t>(0); });
  return value && *value ? **value : -1;
}

class DbTest : public AppTest {};

TEST_F(DbTest, OpensOnceWithWalAndForeignKeysOn) {
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "drevan.db"));  // lazily opened
  auto pool = db::drevan_pool(handle());
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->file(), home.config_dir() / "drevan.db");
  EXPECT_TRUE(std::filesystem::exists((*pool)->file()));
  auto again = db::drevan_pool(handle());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), pool->get());
  EXPECT_EQ((*pool)->max_connections(), 4u);

  auto lease = (*pool)->acquire();
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(pragma_text(**lease, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(count_rows(**lease, "PRAGMA foreign_keys"), 1);
  ASSERT_TRUE((*lease)->execute(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id) ON DELETE CASCADE)"));
  auto orphan = (*lease)->run("INSERT INTO child (id, parent_id) VALUES (1, 99)");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "step: FOREIGN KEY constraint failed");
  ASSERT_TRUE((*lease)->run("INSERT INTO parent (id) VALUES (1)"));
  ASSERT_TRUE((*lease)->run("INSERT INTO child (id, parent_id) VALUES (1, 1)"));
  ASSERT_TRUE((*lease)->run("DELETE FROM parent"));
  EXPECT_EQ(count_rows(**lease, "SELECT COUNT(*) FROM child"), 0);
}

TEST_F(DbTest, ConcurrentReadersAndAWriterShareTheBoundedPool) {
  auto pool = db::drevan_pool(handle());
  ASSERT_TRUE(pool) << pool.error();
  {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->execute("CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  }
  constexpr int kRows = 300;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most_open{0};
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) {
      auto lease = (*pool)->acquire();
      ASSERT_TRUE(lease) << lease.error();
      auto tx = base::sqlite::Transaction::begin(**lease, base::sqlite::Transaction::Mode::immediate);
      ASSERT_TRUE(tx) << tx.error();
      ASSERT_TRUE((*lease)->run("INSERT INTO items (v) VALUES (?1)", "row " + std::to_string(i)));
      ASSERT_TRUE(tx->commit());
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      std::int64_t last = 0;
      while (!done) {
        auto lease = (*pool)->acquire();
        ASSERT_TRUE(lease) << lease.error();
        most_open = std::max(most_open.load(), (*pool)->open_connections());
        const std::int64_t now = count_rows(**lease, "SELECT COUNT(*) FROM items");
        ASSERT_GE(now, last);  // committed rows never disappear
        last = now;
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_LE(most_open.load(), 4u);
  EXPECT_LE((*pool)->open_connections(), 4u);
  auto lease = (*pool)->acquire();
  ASSERT_TRUE(lease);
  EXPECT_EQ(count_rows(**lease, "SELECT COUNT(*) FROM items"), kRows);
}

TEST(SqlitePool, AcquireWaitsForAReturnedConnectionAndTimesOut) {
  testing::TempHome home;
  auto pool = db::SqlitePool::open(
      {.file = home.dir / "t.db", .max_connections = 2, .acquire_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(pool) << pool.error();
  auto a = (*pool)->acquire();
  auto b = (*pool)->acquire();
  ASSERT_TRUE(a && b);
  auto c = (*pool)->acquire();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "acquire sqlite connection: timed out after 50 ms");
  // A lease returned with a transaction open is rolled back first.
  ASSERT_TRUE((*a)->execute("CREATE TABLE t (x INTEGER); BEGIN; INSERT INTO t VALUES (1)"));
  { auto returned = std::move(*a); }
  auto d = (*pool)->acquire();
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE((*d)->autocommit());
  EXPECT_EQ(count_rows(**d, "SELECT COUNT(*) FROM t"), 0);
}

TEST(DrevanPool, ErrorTexts) {
  auto windows = std::make_shared<platform::fake::FakeWindows>();
  auto host = std::make_shared<PlatformWindowHost>(windows);
  AppHandle unmanaged(AppParts{.paths = base::Paths::rooted_at("/nonexistent"), .windows = host});
  auto missing = db::drevan_pool(unmanaged);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "app sqlite pool state is not managed");

  AppHandle no_home(AppParts{.paths_error = "resolve home directory: HOME is not set", .windows = host});
  no_home.manage(std::make_shared<db::AppSqlitePoolState>());
  auto no_dir = db::drevan_pool(no_home);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "app db config dir: resolve config dir: resolve home directory: HOME is not set");

  testing::TempHome home;
  std::filesystem::create_directories(home.dir / ".config");
  std::ofstream(home.dir / ".config" / kAppIdentifier) << "a file where the directory goes";
  AppHandle blocked(AppParts{.paths = home.paths(), .windows = host});
  blocked.manage(std::make_shared<db::AppSqlitePoolState>());
  auto not_created = db::drevan_pool(blocked);
  ASSERT_FALSE(not_created);
  EXPECT_TRUE(not_created.error().starts_with("create app db dir: ")) << not_created.error();
}

TEST_F(DbTest, InsertPolishCreatesTheActivitySchemaAndTheResetRemovesTheDatabase) {
  activity::PolishInsert row{.id = "p1",
                             .template_id = "tpl",
                             .template_name = "Formal",
                             .llm_provider = "openai",
                             .llm_model = std::nullopt,
                             .original_text = "hello",
                             .result_text = "Hello.",
                             .original_chars = 5,
                             .result_chars = 6,
                             .status = "done",
                             .error = std::nullopt,
                             .started_at = "2024-03-09T14:05:07Z",
                             .ended_at = "2024-03-09T14:05:08Z",
                             .duration_ms = 1000};
  auto inserted = app->runtime().block_on(activity::insert_polish(handle(), row));
  ASSERT_TRUE(inserted) << inserted.error();
  auto again = app->runtime().block_on(activity::insert_polish(handle(), row));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "insert polish record: step: UNIQUE constraint failed: polish_records.id");

  auto pool = stats::connect_pool(handle());
  ASSERT_TRUE(pool) << pool.error();
  {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);
    auto read = (*lease)->query_optional(
        "SELECT template_name, llm_provider, llm_model, result_chars, duration_ms FROM polish_records WHERE id = ?1",
        [](const base::sqlite::Statement& s) {
          return s.read_row<std::string, std::optional<std::string>, std::optional<std::string>, std::int64_t,
                            std::int64_t>();
        },
        "p1");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, std::make_tuple(std::string("Formal"), std::optional<std::string>("openai"),
                                      std::optional<std::string>(), std::int64_t{6}, std::int64_t{1000}));
    for (const char* table : {"voice_sessions", "daily_stats", "polish_records"}) {
      EXPECT_EQ(count_rows(**lease, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "'"), 1)
          << table;
    }
  }
  pool->reset();

  bool hook_ran = false;
  handle().state<local_data::LocalDataReset>().add("test state", [&](const AppHandle&) {
    hook_ran = true;
    return base::Status{};
  });
  auto cleared = invoke("clear_local_data");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(hook_ran);
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "drevan.db"));
  // The next user opens a fresh database.
  auto fresh = stats::connect_pool(handle());
  ASSERT_TRUE(fresh) << fresh.error();
  auto lease = (*fresh)->acquire();
  ASSERT_TRUE(lease);
  EXPECT_EQ(count_rows(**lease, "SELECT COUNT(*) FROM polish_records"), 0);
}

}  // namespace
}  // namespace app_lib
