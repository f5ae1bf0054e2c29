// The journal library's one error type.
//
// Every fallible journal operation returns Result<T, Error>. The five variants and
// their display texts are fixed: callers log them, wrap them into TROV-E040
// messages, and users read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "trov_core_api/result.h"

namespace trov_journal {

// A failure reported by SQLite (or detected while reading one of its rows).
// `code` is the extended result code; its low byte is the primary code.
struct SqliteFailure {
  int code = 0;
  std::string message;

  int primary_code() const { return code & 0xff; }
  bool operator==(const SqliteFailure&) const = default;
};

// A failure of the PostgreSQL client: an unparseable connection string, a failed
// connection, an SQL error, a column of the wrong type. `sqlstate` is the
// server's five-character error code when the server reported the failure, empty
// otherwise; it is not part of the displayed text.
struct PostgresFailure {
  PostgresFailure() = default;
  PostgresFailure(std::string message, std::string sqlstate = {})
      : message(std::move(message)), sqlstate(std::move(sqlstate)) {}

  std::string message;
  std::string sqlstate;
  bool operator==(const PostgresFailure&) const = default;
};

// A connection worker thread ended before it answered.
struct WorkerGone {
  bool operator==(const WorkerGone&) const = default;
};

// A connection worker thread could not be started; `message` is the system's text.
struct WorkerSpawn {
  std::string message;
  bool operator==(const WorkerSpawn&) const = default;
};

// A stored value outside the schema's value sets. `column` always names a column
// with a string literal ("steps.kind", "seq", ...); `value` is the offending value's
// text, quoted only when displayed.
struct Corrupt {
  std::string_view column;
  std::string value;
  bool operator==(const Corrupt&) const = default;
};

class Error {
 public:
  using Variant = std::variant<SqliteFailure, PostgresFailure, WorkerGone, WorkerSpawn, Corrupt>;

  Error(SqliteFailure e) : v_(std::move(e)) {}
  Error(PostgresFailure e) : v_(std::move(e)) {}
  Error(WorkerGone e) : v_(e) {}
  Error(WorkerSpawn e) : v_(std::move(e)) {}
  Error(Corrupt e) : v_(std::move(e)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // "journal storage error: {}", "journal connection worker thread is no longer
  // running", "could not spawn a journal connection worker thread: {}" or
  // "journal column `{}` holds a value outside the schema contract: {}".
  std::string display() const;

  bool operator==(const Error&) const = default;

 private:
  Variant v_;
};

// A Corrupt error whose value is a signed integer, written in decimal.
Error corrupt(std::string_view column, int64_t n);

// A Corrupt error whose value is a stored text.
Error corrupt_text(std::string_view column, std::string value);

template <class T>
using JournalResult = trov_core_api::Result<T, Error>;
using JournalStatus = trov_core_api::Status<Error>;

}  // namespace trov_journal
