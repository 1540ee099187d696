// A thin RAII wrapper over SQLite: connections, prepared statements with bound
// parameters and typed column reads, and transactions that roll back on scope exit.
#pragma once

#include "base/error.h"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace base::sqlite {

using Blob = std::vector<std::byte>;

enum class StepResult { row, done };

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

// A prepared statement. Values reach SQL only as bound parameters. Parameters are
// numbered from 1 (SQLite's rule), columns from 0. Move-only; finalised on
// destruction; must not outlive its connection and shares its threading rule.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Typed binds. Errors: "bind parameter N: <cause>" (index out of range ...).
  [[nodiscard]] Status bind_int64(int index, std::int64_t value);
  [[nodiscard]] Status bind_double(int index, double value);
  [[nodiscard]] Status bind_text(int index, std::string_view value);  // copied
  [[nodiscard]] Status bind_blob(int index, std::span<const std::byte> value);  // copied
  [[nodiscard]] Status bind_null(int index);

  // Index of a named parameter written with its prefix (":id", "@id", "$id").
  // Error: "bind parameter :id: no such parameter".
  [[nodiscard]] Result<int> parameter_index(std::string_view name) const;
  [[nodiscard]] int parameter_count() const noexcept;

  // Binds any supported value: integers and bool (as INTEGER), floating point,
  // strings, byte spans and vectors, std::nullopt / nullptr (NULL), std::optional of those.
  template <class T>
  [[nodiscard]] Status bind(int index, const T& value);
  template <class T>
  [[nodiscard]] Status bind(std::string_view name, const T& value) {
    auto index = parameter_index(name);
    if (!index) return fail(index.error());
    return bind(*index, value);
  }
  // Binds parameters 1..N in order; N must equal the statement's parameter count.
  template <class... Args>
  [[nodiscard]] Status bind_all(const Args&... args);

  // Runs the statement to its next row. Error: "step: <cause>", e.g.
  // "step: UNIQUE constraint failed: t.id". May block up to the busy timeout.
  [[nodiscard]] Result<StepResult> step();
  // Back to the start, bindings kept; releases the statement's read snapshot.
  void reset() noexcept;
  void clear_bindings() noexcept;

  [[nodiscard]] int column_count() const noexcept;
  // Errors: "column N: index out of range (M columns)".
  [[nodiscard]] Result<std::string_view> column_name(int index) const;
  [[nodiscard]] std::vector<std::string> column_names() const;
  // Error: "column name: no such column".
  [[nodiscard]] Result<int> column_index(std::string_view name) const;

  // Typed reads of the current row. INTEGER reads as int64, REAL or INTEGER as double,
  // TEXT as string, BLOB as bytes. Errors: "read column N (name): expected integer,
  // found text", "read column N (name): unexpected NULL", "read column N: index out
  // of range (M columns)", "read column N: no current row".
  [[nodiscard]] Result<bool> column_is_null(int index) const;
  [[nodiscard]] Result<std::int64_t> column_int64(int index) const;
  [[nodiscard]] Result<double> column_double(int index) const;
  [[nodiscard]] Result<std::string> column_text(int index) const;
  [[nodiscard]] Result<Blob> column_blob(int index) const;

  // get<T>: T is std::int64_t, int (range-checked), bool, double, std::string, Blob,
  // or std::optional of one of those (NULL reads as std::nullopt).
  template <class T>
  [[nodiscard]] Result<T> get(int index) const;
  template <class T>
  [[nodiscard]] Result<T> get(std::string_view column) const {
    auto index = column_index(column);
    if (!index) return fail(index.error());
    return get<T>(*index);
  }
  // Columns 0..N-1 of the current row as a tuple.
  template <class... Ts>
  [[nodiscard]] Result<std::tuple<Ts...>> read_row() const;

  // Steps through all rows from the start, mapping each with `map(const Statement&)`
  // (returning Result<R>); resets afterwards. The first error stops the query.
  template <class F>
  [[nodiscard]] auto query_all(F&& map);
  // The first row mapped, or std::nullopt when there is none; resets afterwards.
  template <class F>
  [[nodiscard]] auto query_optional(F&& map);

  // The SQL text as prepared.
  [[nodiscard]] std::string_view sql() const noexcept;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) noexcept : stmt_(stmt), db_(db) {}

  [[nodiscard]] Result<int> typed_column(int index, int wanted) const;
  [[nodiscard]] std::unexpected<std::string> column_error(int index, std::string_view cause) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  bool has_row_ = false;
};

struct OpenOptions {
  bool read_only = false;
  bool create = true;  // create the file when missing (ignored when read_only)
  // How long a statement waits for another connection's lock before "database is locked".
  std::chrono::milliseconds busy_timeout{5000};
};

// One connection to a database file. Move-only; closes on destruction. Use it from
// one thread at a time (it may move between threads); connections to the same file
// from several threads are fine.
class Connection {
 public:
  // Errors: "open database <path>: <cause>".
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path,
                                               const OpenOptions& options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a script of statements without parameters (DDL, PRAGMA). Rows are discarded.
  // Error: "execute: <cause>".
  [[nodiscard]] Status execute(std::string_view sql);
  // Compiles exactly one statement. Errors: "prepare statement: near \"SELEC\": syntax
  // error", "prepare statement: empty statement", "prepare statement: more than one
  // statement".
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // Prepares `sql`, binds `args`, runs it to completion; returns the rows changed.
  template <class... Args>
  [[nodiscard]] Result<std::int64_t> run(std::string_view sql, const Args&... args);
  // Prepares `sql`, binds `args` and maps every row (see Statement::query_all).
  template <class F, class... Args>
  [[nodiscard]] auto query_all(std::string_view sql, F&& map, const Args&... args);
  template <class F, class... Args>
  [[nodiscard]] auto query_optional(std::string_view sql, F&& map, const Args&... args);

  [[nodiscard]] std::int64_t last_insert_rowid() const noexcept;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const noexcept;
  // False inside an open transaction.
  [[nodiscard]] bool autocommit() const noexcept;

 private:
  friend class Transaction;
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_ = nullptr;
};

// An open transaction; rolls back on destruction unless committed. Move-only; the
// connection must outlive it.
class Transaction {
 public:
  enum class Mode { deferred, immediate };

  // Errors: "begin transaction: <cause>" (e.g. "database is locked").
  [[nodiscard]] static Result<Transaction> begin(Connection& connection,
                                                 Mode mode = Mode::deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Error: "commit transaction: <cause>"; the transaction is then rolled back on scope exit.
  [[nodiscard]] Status commit();
  // Error: "rollback transaction: <cause>".
  [[nodiscard]] Status rollback();

 private:
  explicit Transaction(Connection& connection) noexcept : connection_(&connection) {}
  Connection* connection_ = nullptr;
};

// ---- templates ----

template <class T>
Status Statement::bind(int index, const T& value) {
  if constexpr (detail::IsOptional<T>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::same_as<T, std::nullopt_t> || std::same_as<T, std::nullptr_t>) {
    return bind_null(index);
  } else if constexpr (std::same_as<T, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::integral<T>) {
    static_assert(sizeof(T) < 8 || std::is_signed_v<T>,
                  "64-bit unsigned values do not fit SQLite's INTEGER");
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::floating_point<T>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else if constexpr (std::convertible_to<const T&, std::span<const std::byte>>) {
    return bind_blob(index, std::span<const std::byte>(value));
  } else {
    static_assert(sizeof(T) == 0, "no SQLite binding for this type");
  }
}

template <class... Args>
Status Statement::bind_all(const Args&... args) {
  if (parameter_count() != static_cast<int>(sizeof...(Args))) {
    return fail("bind parameters", "statement takes " + std::to_string(parameter_count()) +
                                       " parameters, " + std::to_string(sizeof...(Args)) +
                                       " given");
  }
  Status status;
  int index = 0;
  [[maybe_unused]] auto bind_next = [&](const auto& arg) {
    if (status) status = bind(++index, arg);
  };
  (bind_next(args), ...);
  return status;
}

template <class T>
Result<T> Statement::get(int index) const {
  if constexpr (detail::IsOptional<T>::value) {
    auto null = column_is_null(index);
    if (!null) return fail(null.error());
    if (*null) return T(std::nullopt);
    auto value = get<typename T::value_type>(index);
    if (!value) return fail(value.error());
    return T(std::move(*value));
  } else if constexpr (std::same_as<T, std::int64_t>) {
    return column_int64(index);
  } else if constexpr (std::same_as<T, bool>) {
    auto value = column_int64(index);
    if (!value) return fail(value.error());
    return *value != 0;
  } else if constexpr (std::same_as<T, int>) {
    auto value = column_int64(index);
    if (!value) return fail(value.error());
    if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
      return column_error(index, "integer " + std::to_string(*value) + " out of range for int");
    }
    return static_cast<int>(*value);
  } else if constexpr (std::same_as<T, double>) {
    return column_double(index);
  } else if constexpr (std::same_as<T, std::string>) {
    return column_text(index);
  } else if constexpr (std::same_as<T, Blob>) {
    return column_blob(index);
  } else {
    static_assert(sizeof(T) == 0, "no SQLite column read for this type");
  }
}

template <class... Ts>
Result<std::tuple<Ts...>> Statement::read_row() const {
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> Result<std::tuple<Ts...>> {
    // Braced initialisation reads the columns left to right.
    std::tuple<Result<Ts>...> parts{get<Ts>(static_cast<int>(I))...};
    const std::string* error = nullptr;
    ((error == nullptr && !std::get<I>(parts) ? void(error = &std::get<I>(parts).error())
                                              : void()),
     ...);
    if (error != nullptr) return fail(*error);
    return std::tuple<Ts...>(std::move(*std::get<I>(parts))...);
  }(std::index_sequence_for<Ts...>{});
}

template <class F>
auto Statement::query_all(F&& map) {
  using Mapped = std::invoke_result_t<F&, const Statement&>;
  static_assert(detail::IsResult<Mapped>::value, "the row mapper returns base::Result<R>");
  using Row = typename Mapped::value_type;
  Result<std::vector<Row>> rows{std::in_place};
  reset();
  while (true) {
    auto step_result = this->step();
    if (!step_result) {
      rows = fail(step_result.error());
      break;
    }
    if (*step_result == StepResult::done) break;
    Mapped row = std::invoke(map, std::as_const(*this));
    if (!row) {
      rows = fail(row.error());
      break;
    }
    rows->push_back(std::move(*row));
  }
  reset();
  return rows;
}

template <class F>
auto Statement::query_optional(F&& map) {
  using Mapped = std::invoke_result_t<F&, const Statement&>;
  static_assert(detail::IsResult<Mapped>::value, "the row mapper returns base::Result<R>");
  using Row = typename Mapped::value_type;
  Result<std::optional<Row>> out{std::in_place};
  reset();
  auto step_result = this->step();
  if (!step_result) {
    out = fail(step_result.error());
  } else if (*step_result == StepResult::row) {
    Mapped row = std::invoke(map, std::as_const(*this));
    if (row) {
      out->emplace(std::move(*row));
    } else {
      out = fail(row.error());
    }
  }
  reset();
  return out;
}

template <class... Args>
Result<std::int64_t> Connection::run(std::string_view sql, const Args&... args) {
  auto statement = prepare(sql);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_all(args...); !bound) return fail(bound.error());
  while (true) {
    auto step_result = statement->step();
    if (!step_result) return fail(step_result.error());
    if (*step_result == StepResult::done) break;
  }
  return changes();
}

template <class F, class... Args>
auto Connection::query_all(std::string_view sql, F&& map, const Args&... args) {
  using Mapped = std::invoke_result_t<F&, const Statement&>;
  using Out = Result<std::vector<typename Mapped::value_type>>;
  auto statement = prepare(sql);
  if (!statement) return Out(fail(statement.error()));
  if (auto bound = statement->bind_all(args...); !bound) return Out(fail(bound.error()));
  return Out(statement->query_all(std::forward<F>(map)));
}

template <class F, class... Args>
auto Connection::query_optional(std::string_view sql, F&& map, const Args&... args) {
  using Mapped = std::invoke_result_t<F&, const Statement&>;
  using Out = Result<std::optional<typename Mapped::value_type>>;
  auto statement = prepare(sql);
  if (!statement) return Out(fail(statement.error()));
  if (auto bound = statement->bind_all(args...); !bound) return Out(fail(bound.error()));
  return Out(statement->query_optional(std::forward<F>(map)));
}

}  // namespace base::sqlite
