#include "trov_journal/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

#include "trov_core_api/utf8.h"

namespace trov_journal::sqlite {

using trov_core_api::Ok;
using trov_core_api::unexpected;

namespace {

// sqlite3_bind_blob binds NULL when given a null pointer, even with length 0; an
// empty payload must stay an empty BLOB.
constexpr uint8_t kEmpty[1] = {0};

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

SqliteFailure failure_of(sqlite3* db, int rc) {
  // The connection's message belongs to its latest failing call; when that is not
  // this rc (or there is no connection), fall back to the code's generic text.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    return SqliteFailure{rc, sqlite3_errmsg(db)};
  }
  return SqliteFailure{rc, sqlite3_errstr(rc)};
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_rc_(std::exchange(other.bind_rc_, 0)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_rc_ = std::exchange(other.bind_rc_, 0);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, std::string_view text) {
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
}

void Statement::bind(int index, int64_t n) {
  int rc = sqlite3_bind_int64(stmt_, index, n);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
}

void Statement::bind(int index, std::span<const uint8_t> blob) {
  const void* data = blob.empty() ? kEmpty : blob.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
}

void Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
}

SqlResult<bool> Statement::step() {
  if (bind_rc_ != 0) return unexpected(failure_of(db_, bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(failure_of(db_, rc));
}

void Statement::reset() {
  // The result of reset repeats the last step's failure, already reported.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = 0;
}

SqliteFailure Statement::mismatch(int col, int found, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  std::string msg = "column ";
  msg += name != nullptr ? name : std::to_string(col);
  msg += " holds ";
  msg += storage_class_name(found);
  msg += " where ";
  msg += wanted;
  msg += " was expected";
  return SqliteFailure{SQLITE_MISMATCH, std::move(msg)};
}

SqlResult<std::string> Statement::text(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_TEXT) return unexpected(mismatch(col, type, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return unexpected(failure_of(db_, SQLITE_NOMEM));
  std::string out(p, static_cast<size_t>(n));
  if (!trov_core_api::utf8::is_valid(out)) {
    const char* name = sqlite3_column_name(stmt_, col);
    return unexpected(SqliteFailure{
        SQLITE_MISMATCH,
        "column " + std::string(name != nullptr ? name : "?") + " holds text that is not UTF-8"});
  }
  return out;
}

SqlResult<std::optional<std::string>> Statement::optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(col);
  if (!t) return unexpected(std::move(t).error());
  return std::optional<std::string>(std::move(t).value());
}

SqlResult<int64_t> Statement::integer(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_INTEGER) return unexpected(mismatch(col, type, "INTEGER"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

SqlResult<std::optional<int64_t>> Statement::optional_integer(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<int64_t>();
  auto n = integer(col);
  if (!n) return unexpected(std::move(n).error());
  return std::optional<int64_t>(*n);
}

SqlResult<Bytes> Statement::blob(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_BLOB) return unexpected(mismatch(col, type, "BLOB"));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (n == 0) return Bytes{};
  if (p == nullptr) return unexpected(failure_of(db_, SQLITE_NOMEM));
  return Bytes(p, p + n);
}

SqlResult<std::optional<Bytes>> Statement::optional_blob(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<Bytes>();
  auto b = blob(col);
  if (!b) return unexpected(std::move(b).error());
  return std::optional<Bytes>(std::move(b).value());
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 defers the close until every statement is finalized, so the order in
  // which an owner destroys its statements and its connection does not matter.
  sqlite3_close_v2(db_);
}

SqlResult<Connection> Connection::open(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) {
    return unexpected(SqliteFailure{SQLITE_CANTOPEN, "path contains a NUL byte"});
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Even a failed open usually returns a handle, which carries the message and
  // must be closed.
  Connection conn(db);
  if (rc != SQLITE_OK) {
    if (db != nullptr) sqlite3_extended_result_codes(db, 1);
    return unexpected(failure_of(db, db != nullptr ? sqlite3_extended_errcode(db) : rc));
  }
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

SqlStatus Connection::exec(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec wants a NUL-terminated script
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Ok{};
  SqliteFailure f{sqlite3_extended_errcode(db_), msg != nullptr ? msg : sqlite3_errstr(rc)};
  if ((f.code & 0xff) != (rc & 0xff)) f.code = rc;
  sqlite3_free(msg);
  return unexpected(std::move(f));
}

SqlResult<Statement> Connection::prepare(std::string_view sql, bool persistent) {
  sqlite3_stmt* stmt = nullptr;
  unsigned flags = persistent ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return unexpected(failure_of(db_, sqlite3_extended_errcode(db_)));
  }
  return Statement(db_, stmt);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace trov_journal::sqlite
