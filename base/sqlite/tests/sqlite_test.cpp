#include "base/sqlite.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <limits>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using base::Result;
using base::sqlite::Blob;
using base::sqlite::Connection;
using base::sqlite::OpenOptions;
using base::sqlite::Statement;
using base::sqlite::StepResult;
using base::sqlite::Transaction;

Blob bytes(std::initializer_list<int> values) {
  Blob out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// The value of a result that must have succeeded.
template <class T>
T ok(Result<T> result) {
  EXPECT_TRUE(result) << result.error();
  return result ? std::move(*result) : T{};
}

// A fresh database file in its own temporary directory.
class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("base_sqlite_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "test.db";
    db_ = open();
    ASSERT_TRUE(db_->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL);"));
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }

  Connection open(OpenOptions options = {}) {
    auto connection = Connection::open(path_, options);
    EXPECT_TRUE(connection) << connection.error();
    return std::move(*connection);
  }

  static std::int64_t count(Connection& db) {
    auto n = db.query_optional("SELECT count(*) FROM t",
                               [](const Statement& s) { return s.get<std::int64_t>(0); });
    EXPECT_TRUE(n) << n.error();
    return n && *n ? **n : -1;
  }

  fs::path dir_;
  fs::path path_;
  std::optional<Connection> db_;
};

TEST_F(Sqlite, RoundTripsEveryType) {
  ASSERT_TRUE(db_->execute("CREATE TABLE v (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER)"));
  auto insert = db_->prepare("INSERT INTO v VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(insert) << insert.error();
  const std::string text("gr\xC3\xBC\xC3\x9F" "e\0tail", 11);  // UTF-8 and an embedded NUL
  const Blob blob = bytes({0x00, 0xFF, 0x10, 0x00});
  const std::optional<std::int64_t> none;
  ASSERT_TRUE(insert->bind_all(std::numeric_limits<std::int64_t>::min(), -0.125, text, blob, none));
  ASSERT_EQ(insert->step(), StepResult::done);
  insert->reset();
  // Empty text and blob stay empty values, not NULL; bool and optional go in as values.
  ASSERT_TRUE(insert->bind_all(true, 3, std::string_view(), Blob{}, std::optional<int>(42)));
  ASSERT_EQ(insert->step(), StepResult::done);

  auto rows = db_->query_all("SELECT i, r, s, b, n FROM v ORDER BY rowid", [](const Statement& s) {
    return s.read_row<std::int64_t, double, std::string, Blob, std::optional<std::int64_t>>();
  });
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], std::make_tuple(std::numeric_limits<std::int64_t>::min(), -0.125, text, blob,
                                        std::optional<std::int64_t>()));
  EXPECT_EQ((*rows)[1], std::make_tuple(std::int64_t{1}, 3.0, std::string(), Blob{},
                                        std::optional<std::int64_t>(42)));

  auto typeof_row = db_->query_optional(
      "SELECT typeof(s), typeof(b) FROM v WHERE i = 1",
      [](const Statement& s) { return s.read_row<std::string, std::string>(); });
  ASSERT_TRUE(typeof_row && *typeof_row);
  EXPECT_EQ(**typeof_row, std::make_tuple(std::string("text"), std::string("blob")));
}

TEST_F(Sqlite, BindsByNameAndReadsByColumnName) {
  auto insert = db_->prepare("INSERT INTO t (id, name, score) VALUES (:id, :name, @score)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind(":id", 7));
  ASSERT_TRUE(insert->bind(":name", "seven"));
  ASSERT_TRUE(insert->bind("@score", std::optional<double>()));
  ASSERT_EQ(insert->step(), StepResult::done);
  EXPECT_EQ(db_->last_insert_rowid(), 7);
  EXPECT_EQ(db_->changes(), 1);

  auto select = db_->prepare("SELECT id, name AS label, score FROM t");
  ASSERT_TRUE(select);
  EXPECT_EQ(select->column_names(), (std::vector<std::string>{"id", "label", "score"}));
  ASSERT_EQ(select->step(), StepResult::row);
  EXPECT_EQ(select->get<std::string>("LABEL"), "seven");
  EXPECT_EQ(select->get<int>("id"), 7);
  EXPECT_EQ(select->get<std::optional<double>>(2), std::nullopt);
  EXPECT_EQ(select->column_is_null(2), true);
  EXPECT_EQ(select->get<double>(2).error(), "read column 2 (score): unexpected NULL");
  EXPECT_EQ(select->step(), StepResult::done);
}

TEST_F(Sqlite, QueryHelpersMapRowsAndStopAtTheFirstError) {
  for (int i = 1; i <= 3; ++i) {
    auto changed = db_->run("INSERT INTO t (id, name, score) VALUES (?, ?, ?)", i,
                            "n" + std::to_string(i), i * 1.5);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, 1);
  }
  EXPECT_EQ(db_->run("UPDATE t SET score = 0 WHERE id > ?", 1), 2);

  struct Item {
    int id;
    std::string name;
    bool operator==(const Item&) const = default;
  };
  auto select = db_->prepare("SELECT id, name FROM t WHERE id >= ? ORDER BY id");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->bind_all(2));
  auto map = [](const Statement& s) -> Result<Item> {
    auto row = s.read_row<int, std::string>();
    if (!row) return base::fail(row.error());
    return Item{std::get<0>(*row), std::get<1>(*row)};
  };
  EXPECT_EQ(select->query_all(map), (std::vector<Item>{{2, "n2"}, {3, "n3"}}));
  // The statement was reset and keeps its binding, so it runs again from the start.
  EXPECT_EQ(select->query_all(map)->size(), 2u);
  EXPECT_EQ(ok(select->query_optional(map)), std::optional<Item>(Item{2, "n2"}));

  EXPECT_EQ(ok(db_->query_optional("SELECT id, name FROM t WHERE id = ?", map, 99)), std::nullopt);
  auto bad = db_->query_all("SELECT name, id FROM t", map);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "read column 0 (name): expected integer, found text");
}

TEST_F(Sqlite, ReportsErrorsAsStepAndCause) {
  ASSERT_TRUE(db_->run("INSERT INTO t (id, name) VALUES (1, 'one')"));
  auto select = db_->prepare("SELECT id, name FROM t");
  ASSERT_TRUE(select);
  const auto before_row = select->get<std::int64_t>(0);
  ASSERT_EQ(select->step(), StepResult::row);

  auto error_of = [](const auto& result) { return result ? std::string("<ok>") : result.error(); };
  auto insert = db_->prepare("INSERT INTO t (id, name) VALUES (?, ?)");
  ASSERT_TRUE(insert);
  struct Case {
    const char* name;
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {"syntax", error_of(db_->prepare("SELEC 1")), "prepare statement: near \"SELEC\": syntax error"},
      {"unknown table", error_of(db_->prepare("SELECT * FROM nope")), "prepare statement: no such table: nope"},
      {"empty", error_of(db_->prepare("  -- nothing\n")), "prepare statement: empty statement"},
      {"two statements", error_of(db_->prepare("SELECT 1; SELECT 2")),
       "prepare statement: more than one statement"},
      {"unique", error_of(db_->run("INSERT INTO t (id, name) VALUES (?, ?)", 1, "again")),
       "step: UNIQUE constraint failed: t.id"},
      {"not null", error_of(db_->run("INSERT INTO t (id, name) VALUES (?, ?)", 2, std::nullopt)),
       "step: NOT NULL constraint failed: t.name"},
      {"script", error_of(db_->execute("CREATE TABLE t (x)")), "execute: table t already exists"},
      {"type mismatch", error_of(select->get<std::int64_t>(1)),
       "read column 1 (name): expected integer, found text"},
      {"blob from integer", error_of(select->get<Blob>(0)), "read column 0 (id): expected blob, found integer"},
      {"column out of range", error_of(select->get<std::string>(5)),
       "read column 5: index out of range (2 columns)"},
      {"no current row", error_of(before_row), "read column 0: no current row"},
      {"no such column", error_of(select->get<int>("missing")), "column missing: no such column"},
      {"bind out of range", error_of(insert->bind(3, 1)), "bind parameter 3: column index out of range"},
      {"bind count", error_of(insert->bind_all(1, "a", 2.0)),
       "bind parameters: statement takes 2 parameters, 3 given"},
      {"no such parameter", error_of(insert->bind(":id", 1)), "bind parameter :id: no such parameter"},
      {"missing file", error_of(Connection::open(dir_ / "absent.db", {.create = false})),
       "open database " + (dir_ / "absent.db").string() + ": unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }

  auto big = db_->prepare("SELECT 4294967296");
  ASSERT_TRUE(big);
  ASSERT_EQ(big->step(), StepResult::row);
  EXPECT_EQ(big->get<int>(0).error(), "read column 0 (4294967296): integer 4294967296 out of range for int");
  EXPECT_EQ(big->get<double>(0), 4294967296.0) << "an INTEGER reads as a double";

  Connection reader = open({.read_only = true});
  EXPECT_EQ(error_of(reader.run("DELETE FROM t")), "step: attempt to write a readonly database");
}

TEST_F(Sqlite, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(db_->run("INSERT INTO t (id, name) VALUES (1, 'dropped')"));
    EXPECT_FALSE(db_->autocommit());
  }
  EXPECT_TRUE(db_->autocommit());
  EXPECT_EQ(count(*db_), 0);

  {
    auto tx = Transaction::begin(*db_, Transaction::Mode::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->run("INSERT INTO t (id, name) VALUES (2, 'kept')"));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(tx->commit().error(), "commit transaction: transaction already finished");
  }
  Connection other = open();
  EXPECT_EQ(count(other), 1);

  {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->run("DELETE FROM t"));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(count(*db_), 1);
}

TEST_F(Sqlite, CommitFailureLeavesTheRollbackToScopeExit) {
  ASSERT_TRUE(db_->execute("PRAGMA foreign_keys = ON;"
                           "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                           "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
  {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->run("INSERT INTO child VALUES (?)", 5));
    EXPECT_EQ(tx->commit().error(), "commit transaction: FOREIGN KEY constraint failed");
    EXPECT_FALSE(db_->autocommit());
  }
  EXPECT_TRUE(db_->autocommit());
  auto rows = db_->query_optional("SELECT count(*) FROM child",
                                  [](const Statement& s) { return s.get<int>(0); });
  EXPECT_EQ(ok(std::move(rows)), std::optional<int>(0));
}

TEST_F(Sqlite, WalConnectionsReadDuringAWriteAndWaitForTheLock) {
  auto mode = db_->query_optional("PRAGMA journal_mode=WAL",
                                  [](const Statement& s) { return s.get<std::string>(0); });
  ASSERT_EQ(ok(std::move(mode)), std::optional<std::string>("wal"));
  ASSERT_TRUE(db_->run("INSERT INTO t (id, name) VALUES (1, 'one')"));

  Connection reader = open();
  Connection impatient = open({.busy_timeout = std::chrono::milliseconds(0)});
  auto tx = Transaction::begin(*db_, Transaction::Mode::immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db_->run("INSERT INTO t (id, name) VALUES (2, 'two')"));

  // A reader is not blocked by the writer and sees the last committed state.
  EXPECT_EQ(count(reader), 1);
  EXPECT_EQ(Transaction::begin(impatient, Transaction::Mode::immediate).error(),
            "begin transaction: database is locked");
  EXPECT_EQ(impatient.run("INSERT INTO t (id, name) VALUES (3, 'three')").error(),
            "step: database is locked");

  // A second writer with a generous busy timeout waits for the commit instead of failing,
  // whenever its attempt falls relative to the commit.
  Connection patient = open({.busy_timeout = std::chrono::seconds(30)});
  std::latch started(1);
  Result<std::int64_t> waited = base::fail("not run");
  std::jthread writer([&] {
    started.count_down();
    waited = patient.run("INSERT INTO t (id, name) VALUES (4, 'four')");
  });
  started.wait();
  ASSERT_TRUE(tx->commit());
  writer.join();
  EXPECT_TRUE(waited) << waited.error();
  EXPECT_EQ(count(reader), 3);
}

}  // namespace
