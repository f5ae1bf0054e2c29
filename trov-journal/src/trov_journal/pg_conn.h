// A thin RAII layer over libpq: one connection, statements sent with typed
// parameters, and typed column reads that refuse a column of another type instead
// of converting it.
//
// Parameters go out with their type's OID, every one in binary form: a BIGINT as
// eight big-endian bytes, a BYTEA as its raw bytes, a TEXT as its bytes with their
// length (the same bytes as its text form, but a NUL inside is refused by the
// server instead of cutting the text short). Results come back in binary too, with
// no escaping either way.
//
// Statements sent again and again go by name (Statement): each connection prepares
// one the first time it sends it, so the server parses, analyses and plans it once
// per session instead of once per call.
//
// Nothing here locks: a connection belongs to one thread at a time (whoever has it
// checked out of the journal's pool, pg_pool.h), which serialises every use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trov_core_api/result.h"
#include "trov_journal/error.h"
#include "trov_journal/types.h"

struct pg_conn;
struct pg_result;

namespace trov_journal::pg {

template <class T>
using PgResult = trov_core_api::Result<T, PostgresFailure>;
using PgStatus = trov_core_api::Status<PostgresFailure>;

// The type OIDs the journal sends and reads; fixed by PostgreSQL's catalog.
using Oid = unsigned int;
inline constexpr Oid kByteaOid = 17;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kTextOid = 25;

// The typed parameters of one statement, $1 first. Owns copies of the values, so it
// may outlive what it was built from.
class Params {
 public:
  static constexpr size_t kMax = 12;

  Params& text(std::string_view v) { return add(kTextOid, 1, std::string(v)); }
  Params& bigint(int64_t v);
  Params& bytea(std::span<const uint8_t> v);
  // NULL of the given type.
  Params& null(Oid type);

  // The value, or NULL of its type when absent.
  Params& opt_text(const std::optional<std::string>& v) { return v ? text(*v) : null(kTextOid); }
  Params& opt_bigint(std::optional<int64_t> v) { return v ? bigint(*v) : null(kInt8Oid); }
  Params& opt_bytea(const std::optional<Bytes>& v) {
    return v ? bytea(std::span<const uint8_t>(*v)) : null(kByteaOid);
  }

  int size() const { return static_cast<int>(n_); }
  const Oid* types() const { return types_.data(); }
  const int* formats() const { return formats_.data(); }
  const int* lengths() const { return lengths_.data(); }
  // Pointers into this object's storage; valid while it lives unchanged.
  std::array<const char*, kMax> values() const;

 private:
  Params& add(Oid type, int format, std::string value, bool is_null = false);

  size_t n_ = 0;
  std::array<Oid, kMax> types_{};
  std::array<int, kMax> formats_{};
  std::array<int, kMax> lengths_{};
  std::array<bool, kMax> nulls_{};
  std::array<std::string, kMax> storage_;
};

// The rows (or the affected-row count) of one statement.
class Rows {
 public:
  explicit Rows(pg_result* res);
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;

  int count() const;
  // Rows inserted, updated or deleted by the statement (0 when it reports none).
  int64_t affected() const;

  // Column reads by position (from 0). A column of another type than the one asked
  // for, or NULL in a required column, fails with a PostgresFailure naming the
  // column.
  PgResult<std::string> text(int row, int col) const;
  PgResult<std::optional<std::string>> optional_text(int row, int col) const;
  PgResult<int64_t> bigint(int row, int col) const;
  PgResult<std::optional<int64_t>> optional_bigint(int row, int col) const;
  PgResult<Bytes> bytea(int row, int col) const;
  PgResult<std::optional<Bytes>> optional_bytea(int row, int col) const;

 private:
  struct Free {
    void operator()(pg_result* r) const;
  };
  // Null when the column is NULL; a failure when its type is not `type`.
  PgResult<std::optional<std::string_view>> raw(int row, int col, Oid type) const;
  PostgresFailure column_failure(int col, std::string_view problem) const;

  std::unique_ptr<pg_result, Free> res_;
};

// A statement the journal sends many times, by name: a connection prepares it (with
// the parameter types of the first Params it is sent with) the first time it sends
// it, and executes the prepared statement from then on. A connection established
// again (the server restarted) prepares it again. Names are unique per process;
// the text behind a name never changes.
struct Statement {
  const char* name;
  const char* sql;
};

// What to connect with: the keywords and values of a parsed connection string.
struct ConnectParams {
  std::vector<std::pair<std::string, std::string>> options;
  // The password the string carried, if any, so that no message repeats it.
  std::string secret;
};

// Reads a connection string (a postgres:// URL or key=value pairs) into
// ConnectParams, adding what the journal always wants unless the string says
// otherwise: connect_timeout=10. TLS is as the string's sslmode says (libpq's
// default: used when the server offers it). A parse failure is libpq's own
// message with its quoted fragments of the string hidden (redact::parse_error).
PgResult<ConnectParams> parse_connection_string(const std::string& conninfo);

// Makes every session of `params` read-only: the server starts each transaction
// with default_transaction_read_only on (added to the string's own `options`), so
// a statement that would write fails with SQLSTATE 25006 instead of writing.
void make_read_only(ConnectParams& params);

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Connects, blocking for at most the connect time-out of `params`.
  static PgResult<Connection> connect(const ConnectParams& params);

  // Whether a statement that failed because the connection broke under it is sent
  // again: only idempotent ones are (reads, upserts of the same record, lease
  // writes whose repetition changes nothing).
  enum class Resend : uint8_t { Never, OnceAfterReconnect };

  // Runs one statement with typed parameters; results in binary. A connection
  // found broken (the server restarted, the socket died) is re-established once
  // before the statement is sent; a statement that fails because the connection
  // broke under it is sent once more on a new connection when `resend` says so.
  PgResult<Rows> exec(const char* sql, const Params& params = {}, Resend resend = Resend::Never);
  // The same for a named statement, prepared on this session first when it is not
  // yet. A prepared statement the server refuses before running it is prepared
  // again and sent once more, whatever `resend` says: one the session turns out
  // not to know (SQLSTATE 26000: the session was discarded behind the
  // connection's back), or one whose result columns changed type since it was
  // prepared (SQLSTATE 0A000, after an ALTER TABLE).
  PgResult<Rows> exec(const Statement& statement, const Params& params, Resend resend = Resend::Never);

  // Runs a batch of statements separated by semicolons, without parameters, as
  // one implicit transaction; rows are discarded.
  PgStatus exec_script(const std::string& sql);

  bool broken() const;

  // The statements prepared on the current session, in the order they were.
  const std::vector<const Statement*>& prepared() const { return prepared_; }

 private:
  explicit Connection(pg_conn* conn, std::string secret) : conn_(conn), secret_(std::move(secret)) {}
  PgStatus ensure_connected();
  PgResult<Rows> send(const char* sql, const Params& params);
  PgResult<Rows> send(const Statement& statement, const Params& params);
  template <class S>
  PgResult<Rows> exec_resending(const S& statement, const Params& params, Resend resend);
  PostgresFailure connection_failure() const;
  PgResult<Rows> check(pg_result* res) const;

  pg_conn* conn_ = nullptr;
  std::string secret_;
  // What the current session has prepared; emptied when the session is replaced.
  std::vector<const Statement*> prepared_;
};

}  // namespace trov_journal::pg
