// The SQLite wrapper over libsqlite3: error wording, binds, typed reads and the
// transaction guard.
#include "base/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <string>

namespace base::sqlite {
namespace {

std::string errmsg(sqlite3* db) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return message != nullptr ? std::string(message) : std::string("out of memory");
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    case SQLITE_NULL: return "NULL";
    default: return "unknown";
  }
}

// Runs SQL without parameters; the error is SQLite's message alone.
Status exec(sqlite3* db, std::string_view sql) {
  const std::string text(sql);  // sqlite3_exec wants a terminated string
  char* message = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string cause = message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc));
  sqlite3_free(message);
  return fail(std::move(cause));
}

Status bind_status(int rc, int index) {
  if (rc == SQLITE_OK) return {};
  return fail("bind parameter " + std::to_string(index), sqlite3_errstr(rc));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (sqlite3_strnicmp(&a[i], &b[i], 1) != 0) return false;
  }
  return true;
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      has_row_(std::exchange(other.has_row_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    has_row_ = std::exchange(other.has_row_, false);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::bind_int64(int index, std::int64_t value) {
  return bind_status(sqlite3_bind_int64(stmt_, index, value), index);
}

Status Statement::bind_double(int index, double value) {
  return bind_status(sqlite3_bind_double(stmt_, index, value), index);
}

Status Statement::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL; an empty string stays an empty TEXT.
  const char* data = value.data() != nullptr ? value.data() : "";
  return bind_status(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8),
                     index);
}

Status Statement::bind_blob(int index, std::span<const std::byte> value) {
  // Likewise an empty blob is a zero-length BLOB, not NULL.
  if (value.empty()) return bind_status(sqlite3_bind_zeroblob(stmt_, index, 0), index);
  return bind_status(
      sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT), index);
}

Status Statement::bind_null(int index) {
  return bind_status(sqlite3_bind_null(stmt_, index), index);
}

Result<int> Statement::parameter_index(std::string_view name) const {
  const std::string text(name);
  const int index = sqlite3_bind_parameter_index(stmt_, text.c_str());
  if (index == 0) return fail("bind parameter " + text, "no such parameter");
  return index;
}

int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

Result<StepResult> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  has_row_ = rc == SQLITE_ROW;
  if (rc == SQLITE_ROW) return StepResult::row;
  if (rc == SQLITE_DONE) return StepResult::done;
  return fail("step", errmsg(db_));
}

void Statement::reset() noexcept {
  // The error sqlite3_reset repeats was already reported by step().
  sqlite3_reset(stmt_);
  has_row_ = false;
}

void Statement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

Result<std::string_view> Statement::column_name(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail("column " + std::to_string(index),
                "index out of range (" + std::to_string(column_count()) + " columns)");
  }
  const char* name = sqlite3_column_name(stmt_, index);
  if (name == nullptr) return fail("column " + std::to_string(index), "out of memory");
  return std::string_view(name);
}

std::vector<std::string> Statement::column_names() const {
  std::vector<std::string> names;
  for (int i = 0; i < column_count(); ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

Result<int> Statement::column_index(std::string_view name) const {
  for (int i = 0; i < column_count(); ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column != nullptr && iequals(column, name)) return i;
  }
  return fail("column " + std::string(name), "no such column");
}

std::unexpected<std::string> Statement::column_error(int index, std::string_view cause) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return fail("read column " + std::to_string(index) + " (" + (name != nullptr ? name : "") + ")",
              cause);
}

// The storage class of column `index` of the current row, after the checks every
// read shares.
Result<int> Statement::typed_column(int index, int wanted) const {
  const std::string step = "read column " + std::to_string(index);
  if (!has_row_) return fail(step, "no current row");
  if (index < 0 || index >= sqlite3_data_count(stmt_)) {
    return fail(step, "index out of range (" + std::to_string(column_count()) + " columns)");
  }
  const int type = sqlite3_column_type(stmt_, index);
  if (wanted == SQLITE_NULL) return type;  // any class will do
  if (type == SQLITE_NULL) return column_error(index, "unexpected NULL");
  // A REAL read accepts an INTEGER, as SQL itself widens it.
  if (type != wanted && !(wanted == SQLITE_FLOAT && type == SQLITE_INTEGER)) {
    return column_error(index, "expected " + std::string(type_name(wanted)) + ", found " +
                                   std::string(type_name(type)));
  }
  return type;
}

Result<bool> Statement::column_is_null(int index) const {
  auto type = typed_column(index, SQLITE_NULL);
  if (!type) return fail(type.error());
  return *type == SQLITE_NULL;
}

Result<std::int64_t> Statement::column_int64(int index) const {
  if (auto type = typed_column(index, SQLITE_INTEGER); !type) return fail(type.error());
  return sqlite3_column_int64(stmt_, index);
}

Result<double> Statement::column_double(int index) const {
  if (auto type = typed_column(index, SQLITE_FLOAT); !type) return fail(type.error());
  return sqlite3_column_double(stmt_, index);
}

Result<std::string> Statement::column_text(int index) const {
  if (auto type = typed_column(index, SQLITE_TEXT); !type) return fail(type.error());
  // Pointer first, then size: asking for the size first may convert the value.
  const unsigned char* data = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return column_error(index, "out of memory");
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

Result<Blob> Statement::column_blob(int index) const {
  if (auto type = typed_column(index, SQLITE_BLOB); !type) return fail(type.error());
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return Blob{};  // zero-length blob
  return Blob(data, data + size);
}

std::string_view Statement::sql() const noexcept {
  const char* text = sqlite3_sql(stmt_);
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  // One user at a time per connection (see the class comment), so SQLite's own
  // per-connection mutex is not needed. No URI flag: the path is always a file name.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  const std::string step = "open database " + path.string();
  if (rc != SQLITE_OK) {
    std::string cause = db != nullptr ? errmsg(db) : std::string(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(step, cause);
  }
  const auto timeout = options.busy_timeout.count();
  const int timeout_ms = timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout < 0 ? 0 : timeout);
  if (const int busy_rc = sqlite3_busy_timeout(db, timeout_ms); busy_rc != SQLITE_OK) {
    std::string cause = errmsg(db);
    sqlite3_close_v2(db);
    return fail(step, cause);
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 defers the close until statements still alive are finalised.
Connection::~Connection() { sqlite3_close_v2(db_); }

Status Connection::execute(std::string_view sql) {
  return context(exec(db_, sql), "execute");
}

Result<Statement> Connection::prepare(std::string_view sql) {
  constexpr std::string_view kStep = "prepare statement";
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail(kStep, "statement too long");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return fail(kStep, errmsg(db_));
  Statement statement(raw, db_);
  if (raw == nullptr) return fail(kStep, "empty statement");

  // Whatever follows must be blank or comments: a second statement would be ignored.
  const auto rest = static_cast<int>(sql.data() + sql.size() - tail);
  if (rest > 0) {
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v2(db_, tail, rest, &next, nullptr);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK) return fail(kStep, errmsg(db_));
    if (next != nullptr) return fail(kStep, "more than one statement");
  }
  return statement;
}

std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

bool Connection::autocommit() const noexcept { return sqlite3_get_autocommit(db_) != 0; }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& connection, Mode mode) {
  auto status = exec(connection.db_, mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!status) return fail("begin transaction", status.error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // Some errors end the transaction inside SQLite already; then there is nothing to undo.
  if (connection_ != nullptr && !connection_->autocommit()) {
    (void)exec(connection_->db_, "ROLLBACK");
  }
}

Status Transaction::commit() {
  if (connection_ == nullptr) return fail("commit transaction", "transaction already finished");
  if (auto status = exec(connection_->db_, "COMMIT"); !status) {
    return fail("commit transaction", status.error());
  }
  connection_ = nullptr;
  return {};
}

Status Transaction::rollback() {
  if (connection_ == nullptr) return fail("rollback transaction", "transaction already finished");
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection->autocommit()) return {};
  if (auto status = exec(connection->db_, "ROLLBACK"); !status) {
    return fail("rollback transaction", status.error());
  }
  return {};
}

}  // namespace base::sqlite
