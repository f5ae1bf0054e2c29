// A thin RAII layer over the SQLite C API: one connection, its prepared
// statements, and typed column reads that refuse a value of the wrong storage
// class instead of letting SQLite convert it.
//
// Nothing here locks: the connection is opened without SQLite's own mutex, and
// its owner serialises every use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "trov_core_api/result.h"
#include "trov_journal/error.h"
#include "trov_journal/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace trov_journal::sqlite {

template <class T>
using SqlResult = trov_core_api::Result<T, SqliteFailure>;
using SqlStatus = trov_core_api::Status<SqliteFailure>;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. A failed bind is reported by the next step().
  void bind(int index, std::string_view text);
  void bind(int index, int64_t n);
  void bind(int index, std::span<const uint8_t> blob);
  void bind_null(int index);
  template <class T>
  void bind(int index, const std::optional<T>& v) {
    if (v) {
      bind(index, *v);
    } else {
      bind_null(index);
    }
  }

  // Runs to the next row: true when a row is available, false when done.
  SqlResult<bool> step();

  // Back to the start with every parameter cleared, so the statement holds no
  // read snapshot of the database between uses.
  void reset();

  // Column reads by position (from 0). A value of another storage class than the
  // one asked for, NULL in a required column, or text that is not UTF-8 fails with
  // SQLITE_MISMATCH.
  SqlResult<std::string> text(int col) const;
  SqlResult<std::optional<std::string>> optional_text(int col) const;
  SqlResult<int64_t> integer(int col) const;
  SqlResult<std::optional<int64_t>> optional_integer(int col) const;
  SqlResult<Bytes> blob(int col) const;
  SqlResult<std::optional<Bytes>> optional_blob(int col) const;

 private:
  SqliteFailure mismatch(int col, int found, std::string_view wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_rc_ = 0;  // first failed bind since the last reset, 0 when none
};

// Resets a statement when the operation that used it ends.
class StatementUse {
 public:
  explicit StatementUse(Statement& s) : s_(s) {}
  ~StatementUse() { s_.reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  Statement* operator->() { return &s_; }
  Statement& operator*() { return s_; }

 private:
  Statement& s_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` with the given SQLITE_OPEN_* flags; extended result codes on. A
  // path with a NUL byte fails with SQLITE_CANTOPEN without reaching SQLite.
  static SqlResult<Connection> open(const std::string& path, int flags);

  // Runs one or more statements, separated by semicolons; rows are discarded.
  SqlStatus exec(std::string_view sql);

  // Prepares one statement; `persistent` hints that it will be kept and reused.
  SqlResult<Statement> prepare(std::string_view sql, bool persistent);

  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  int64_t changes() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The connection's most recent failure, for result code `rc`.
SqliteFailure failure_of(sqlite3* db, int rc);

}  // namespace trov_journal::sqlite
