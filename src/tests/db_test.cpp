// The shared drevan.db pool in a temporary configuration directory: WAL and foreign
// keys, the connection bound, concurrent readers with a writer, its error texts, the
// activity schema with insert_polish, and the local data reset.
#include "app_lib/db.h"

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app_fixture.h"
#include "app_lib/activity.h"
#include "app_lib/local_data.h"
#include "base/process/child.h"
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
  // The new file was switched without syncs; the connection is lent at full sync.
  EXPECT_EQ(count_rows(**lease, "PRAGMA synchronous"), 2);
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

// A schema set-up commits whole or not at all, joins a transaction already open, and
// lends the connection back at its own sync level.
TEST_F(DbTest, SchemaTransactionCommitsWholeOrNothing) {
  auto pool = db::drevan_pool(handle());
  ASSERT_TRUE(pool) << pool.error();
  auto lease = (*pool)->acquire();
  ASSERT_TRUE(lease) << lease.error();
  base::sqlite::Connection& c = **lease;
  auto tables = [&] { return count_rows(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"); };

  auto failed = db::with_schema_transaction(c, "ensure things", [&]() -> base::Status {
    if (auto made = c.execute("CREATE TABLE a (id INTEGER PRIMARY KEY)"); !made) return made;
    return base::fail("ensure b", "no such thing");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ensure b: no such thing");
  EXPECT_EQ(tables(), 0);  // table a went with the failure
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(count_rows(c, "PRAGMA synchronous"), 2);

  ASSERT_TRUE(db::with_schema_transaction(c, "ensure things", [&]() -> base::Status {
    if (auto made = c.execute("CREATE TABLE a (id INTEGER PRIMARY KEY)"); !made) return made;
    return c.execute("CREATE INDEX a_id ON a(id)");
  }));
  EXPECT_EQ(tables(), 1);
  EXPECT_EQ(count_rows(c, "PRAGMA synchronous"), 2);

  // Inside the caller's transaction the set-up is the caller's to keep or undo.
  {
    auto outer = base::sqlite::Transaction::begin(c, base::sqlite::Transaction::Mode::immediate);
    ASSERT_TRUE(outer) << outer.error();
    ASSERT_TRUE(db::with_schema_transaction(c, "ensure more", [&] { return c.execute("CREATE TABLE b (x)"); }));
    EXPECT_FALSE(c.autocommit());
  }  // rolled back
  EXPECT_EQ(tables(), 1);

  // A second connection waiting for the writer's lock gets it once the first commits.
  auto other = (*pool)->acquire();
  ASSERT_TRUE(other) << other.error();
  auto held = base::sqlite::Transaction::begin(c, base::sqlite::Transaction::Mode::immediate);
  ASSERT_TRUE(held) << held.error();
  std::thread waiter([&] {
    auto made = db::with_schema_transaction(**other, "ensure c", [&] { return (*other)->execute("CREATE TABLE c (x)"); });
    EXPECT_TRUE(made) << made.error();
  });
  ASSERT_TRUE(c.execute("CREATE TABLE d (x)"));
  ASSERT_TRUE(held->commit());
  waiter.join();
  EXPECT_EQ(tables(), 3);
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

// A table far larger than a page cache, read whole on every connection of the pool at
// once (as the session records' clean-up scans them): SQLite holds about the pool's
// caches, not the table once per connection.
TEST_F(DbTest, EveryConnectionKeepsABoundedPageCache) {
  auto pool = db::drevan_pool(handle());
  ASSERT_TRUE(pool) << pool.error();
  {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->execute(
        "CREATE TABLE records (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
        "INSERT INTO records (v) SELECT printf('%.500c', 'x') || i FROM n"));  // 4 MB
  }
  std::vector<db::SqlitePool::Lease> leases;
  for (std::size_t i = 0; i < db::kMaxConnections; ++i) {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease) << lease.error();
    leases.push_back(std::move(*lease));
  }
  const std::int64_t before = sqlite3_memory_used();
  for (auto& lease : leases) EXPECT_EQ(count_rows(*lease, "SELECT COUNT(*) FROM records WHERE v LIKE '%9'"), 800);
  const std::int64_t held = sqlite3_memory_used() - before;
  EXPECT_LT(held, static_cast<std::int64_t>(2 * db::kMaxConnections * db::kPageCacheKib * 1024)) << held;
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


// The round a "round-N" text names; -1 for any other text.
long round_of(std::string_view text) {
  if (!text.starts_with("round-")) return -1;
  return std::stol(std::string(text.substr(6)));
}

// SIGKILL at random moments of a writer that writes every table family of drevan.db
// through the application's stores and reports each round it completed. After every
// kill the database opens as the next start opens it, passes SQLite's integrity
// check, every row is one write's own (its columns agree on the round), and no round
// reported complete is missing: only the round in flight may be partly there.
TEST(DbCrash, KillAtRandomMomentsKeepsEveryCommittedRow) {
  using namespace std::chrono_literals;
  testing::TempHome home;
  const auto file = home.config_dir() / "drevan.db";
  const int trials = testing::crash_trials(15);
  std::mt19937 rng(20261217);
  long last_committed = -1;  // the last round reported complete, over all trials
  long next_first = 0;       // past every round a writer has started
  std::map<std::string, long> keyed;  // row key -> last committed round that wrote it
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const long first = next_first;
    auto child = base::process::Child::start(
        {.program = DB_WRITER_BINARY, .args = {home.dir.string(), std::to_string(first)}},
        {.stderr_mode = base::process::ChildStderr::kCapture});
    ASSERT_TRUE(child) << child.error();
    const int rounds_before_kill = static_cast<int>(rng() % 6);
    std::vector<long> done;
    for (int i = 0; i < rounds_before_kill; ++i) {
      auto line = child->read_line(30s);
      ASSERT_TRUE(line && *line) << child->stderr_data();
      done.push_back(std::stol(line->value().substr(6)));
    }
    // A random moment, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait(10s));
    while (true) {
      auto line = child->read_line(2s);
      ASSERT_TRUE(line) << line.error();
      if (!*line) break;
      done.push_back(std::stol(line->value().substr(6)));
    }
    for (long r : done) {
      keyed["s" + std::to_string(r % 4)] = r;
      keyed["v" + std::to_string(r % 4)] = r;
      last_committed = r;
    }
    const long in_flight = done.empty() ? first : done.back() + 1;
    next_first = in_flight + 1;
    if (!std::filesystem::exists(file)) {
      ASSERT_EQ(last_committed, -1);
      continue;
    }

    // The next start: the pool opens the file (WAL recovery included).
    auto pool = db::SqlitePool::open({.file = file});
    ASSERT_TRUE(pool) << pool.error();
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease) << lease.error();
    base::sqlite::Connection& c = **lease;
    ASSERT_EQ(pragma_text(c, "PRAGMA integrity_check"), "ok");
    if (last_committed < 0) continue;  // no round complete yet: some tables may not exist

    using Row = std::tuple<std::string, std::string, std::string>;
    auto rows = [&](std::string_view sql) {
      auto all = c.query_all(sql, [](const base::sqlite::Statement& s) { return s.read_row<std::string, std::string, std::string>(); });
      EXPECT_TRUE(all) << sql << ": " << (all ? "" : all.error());
      return all ? *all : std::vector<Row>{};
    };
    // Keyed rows: the last committed write or a newer one, never older, never mixed.
    std::set<std::string> seen;
    for (const auto& [id, project, dir] :
         rows("SELECT id, COALESCE(project_name, ''), COALESCE(working_dir, '') FROM session_records")) {
      const long r = round_of(project);
      EXPECT_EQ(dir, "/w/" + std::to_string(r)) << id;
      EXPECT_GE(r, keyed.contains(id) ? keyed[id] : 0) << id;
      EXPECT_LE(r, in_flight) << id;
      seen.insert(id);
    }
    for (const auto& [id, phrase, count] :
         rows("SELECT id, phrase, CAST(usage_count AS TEXT) FROM voice_vocabulary_terms")) {
      const long r = round_of(phrase);
      EXPECT_EQ(count, std::to_string(r)) << id;
      EXPECT_GE(r, keyed.contains(id) ? keyed[id] : 0) << id;
      EXPECT_LE(r, in_flight) << id;
      seen.insert(id);
    }
    for (const auto& [key, round] : keyed) EXPECT_TRUE(seen.contains(key)) << key << " lost";
    // Appended rows: every committed round's row is there, nothing beyond the one in flight.
    std::set<long> polish_rounds, message_rounds;
    for (const auto& [id, text, unused] : rows("SELECT id, original_text, '' FROM polish_records")) {
      EXPECT_EQ(id, "p" + std::to_string(round_of(text)));
      polish_rounds.insert(round_of(text));
    }
    for (const auto& [session, text, unused] :
         rows("SELECT session_id, content, '' FROM local_agent_messages")) {
      EXPECT_EQ(session, "las_crash");
      message_rounds.insert(round_of(text));
    }
    for (long r : done) {
      EXPECT_TRUE(polish_rounds.contains(r)) << "polish row of round " << r << " lost";
      EXPECT_TRUE(message_rounds.contains(r)) << "message of round " << r << " lost";
    }
    if (!polish_rounds.empty()) {
      EXPECT_LE(*polish_rounds.rbegin(), in_flight);
    }
    if (!message_rounds.empty()) {
      EXPECT_LE(*message_rounds.rbegin(), in_flight);
    }
    // The templates are replaced whole: one set, the last committed or the one in flight.
    if (last_committed >= 0) {
      auto templates = rows("SELECT id, name, '' FROM polish_templates");
      ASSERT_EQ(templates.size(), 1u);
      const long r = round_of(std::get<1>(templates[0]));
      EXPECT_EQ(std::get<0>(templates[0]), "t" + std::to_string(r % 4));
      EXPECT_GE(r, last_committed);
      EXPECT_LE(r, in_flight);
      EXPECT_EQ(count_rows(c, "SELECT COUNT(*) FROM memory_profile_settings"), 1);
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("drevan.db: %d kills, last committed round %ld\n", trials, last_committed);
}

}  // namespace
}  // namespace app_lib
