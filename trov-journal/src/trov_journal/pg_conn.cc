#include "trov_journal/pg_conn.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "trov_core_api/redact.h"

namespace trov_journal::pg {

using trov_core_api::Ok;
using trov_core_api::unexpected;
namespace redact = trov_core_api::redact;

namespace {

// libpq's messages end with a line feed and continue on tab-indented lines; the
// journal's errors are one line.
std::string one_line(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  bool space = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\t' || *p == '\r' || *p == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += *p;
  }
  return out;
}

// The server prints notices (CREATE ... IF NOT EXISTS that skips, for one) to
// stderr by default; the journal has no use for them.
void ignore_notice(void*, const char*) {}

const char* type_name(Oid type) {
  switch (type) {
    case kByteaOid: return "bytea";
    case kInt8Oid: return "bigint";
    case kTextOid: return "text";
    default: return nullptr;
  }
}

}  // namespace

// ---- Params ------------------------------------------------------------------

Params& Params::add(Oid type, int format, std::string value, bool is_null) {
  // The statements of this library have at most ten parameters.
  if (n_ == kMax) std::abort();
  types_[n_] = type;
  formats_[n_] = format;
  lengths_[n_] = static_cast<int>(value.size());
  nulls_[n_] = is_null;
  storage_[n_] = std::move(value);
  ++n_;
  return *this;
}

Params& Params::bigint(int64_t v) {
  std::string be(8, '\0');
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    be[static_cast<size_t>(i)] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return add(kInt8Oid, 1, std::move(be));
}

Params& Params::bytea(std::span<const uint8_t> v) {
  return add(kByteaOid, 1, std::string(reinterpret_cast<const char*>(v.data()), v.size()));
}

Params& Params::null(Oid type) { return add(type, 0, std::string(), true); }

std::array<const char*, Params::kMax> Params::values() const {
  std::array<const char*, kMax> out{};
  for (size_t i = 0; i < n_; ++i) out[i] = nulls_[i] ? nullptr : storage_[i].data();
  return out;
}

// ---- Rows --------------------------------------------------------------------

void Rows::Free::operator()(pg_result* r) const { PQclear(r); }

Rows::Rows(pg_result* res) : res_(res) {}

int Rows::count() const { return PQntuples(res_.get()); }

int64_t Rows::affected() const {
  const char* n = PQcmdTuples(res_.get());
  int64_t out = 0;
  if (n != nullptr) std::from_chars(n, n + std::strlen(n), out);
  return out;
}

PostgresFailure Rows::column_failure(int col, std::string_view problem) const {
  const char* name = col < PQnfields(res_.get()) ? PQfname(res_.get(), col) : nullptr;
  std::string out = "column " + std::to_string(col);
  if (name != nullptr) out += std::string(" (") + name + ")";
  out += " ";
  out += problem;
  return PostgresFailure{std::move(out)};
}

PgResult<std::optional<std::string_view>> Rows::raw(int row, int col, Oid type) const {
  pg_result* r = res_.get();
  if (col >= PQnfields(r) || row >= PQntuples(r)) return unexpected(column_failure(col, "is missing"));
  Oid found = PQftype(r, col);
  if (found != type) {
    const char* name = type_name(found);
    return unexpected(column_failure(
        col, "has type " + (name ? std::string(name) : "OID " + std::to_string(found)) + ", not " +
                 type_name(type)));
  }
  if (PQgetisnull(r, row, col)) return std::optional<std::string_view>();
  if (PQfformat(r, col) != 1) return unexpected(column_failure(col, "did not come in binary form"));
  return std::optional<std::string_view>(
      std::string_view(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col))));
}

PgResult<std::optional<std::string>> Rows::optional_text(int row, int col) const {
  auto v = raw(row, col, kTextOid);
  if (!v) return unexpected(std::move(v).error());
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**v));
}

PgResult<std::string> Rows::text(int row, int col) const {
  auto v = optional_text(row, col);
  if (!v) return unexpected(std::move(v).error());
  if (!*v) return unexpected(column_failure(col, "is NULL"));
  return std::move(**v);
}

PgResult<std::optional<int64_t>> Rows::optional_bigint(int row, int col) const {
  auto v = raw(row, col, kInt8Oid);
  if (!v) return unexpected(std::move(v).error());
  if (!*v) return std::optional<int64_t>();
  if ((*v)->size() != 8) return unexpected(column_failure(col, "is not eight bytes long"));
  uint64_t u = 0;
  for (char c : **v) u = (u << 8) | static_cast<uint8_t>(c);
  return std::optional<int64_t>(static_cast<int64_t>(u));
}

PgResult<int64_t> Rows::bigint(int row, int col) const {
  auto v = optional_bigint(row, col);
  if (!v) return unexpected(std::move(v).error());
  if (!*v) return unexpected(column_failure(col, "is NULL"));
  return **v;
}

PgResult<std::optional<Bytes>> Rows::optional_bytea(int row, int col) const {
  auto v = raw(row, col, kByteaOid);
  if (!v) return unexpected(std::move(v).error());
  if (!*v) return std::optional<Bytes>();
  const auto* p = reinterpret_cast<const uint8_t*>((*v)->data());
  return std::optional<Bytes>(Bytes(p, p + (*v)->size()));
}

PgResult<Bytes> Rows::bytea(int row, int col) const {
  auto v = optional_bytea(row, col);
  if (!v) return unexpected(std::move(v).error());
  if (!*v) return unexpected(column_failure(col, "is NULL"));
  return std::move(**v);
}

// ---- Connection strings ------------------------------------------------------

PgResult<ConnectParams> parse_connection_string(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err);
  if (parsed == nullptr) {
    std::string message = err ? one_line(err) : "out of memory while reading the connection string";
    if (err) PQfreemem(err);
    return unexpected(PostgresFailure{redact::parse_error(message)});
  }
  ConnectParams out;
  bool has_timeout = false, has_app_name = false;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    if (key == "password") out.secret = o->val;
    if (key == "connect_timeout" && o->val[0] != '\0') has_timeout = true;
    if (key == "application_name" || key == "fallback_application_name") has_app_name = true;
    out.options.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(parsed);

  // TLS (sslmode, sslrootcert, ...) is the client's as the string sets it: by
  // default libpq uses it when the server offers it, and a string that demands it
  // gets it or fails to connect.
  if (!has_timeout) out.options.emplace_back("connect_timeout", "10");
  if (!has_app_name) out.options.emplace_back("fallback_application_name", "trov-journal");
  return out;
}

void make_read_only(ConnectParams& params) {
  constexpr std::string_view kReadOnly = "-c default_transaction_read_only=on";
  for (auto& [key, value] : params.options) {
    if (key == "options") {
      value = value.empty() ? std::string(kReadOnly) : value + " " + std::string(kReadOnly);
      return;
    }
  }
  params.options.emplace_back("options", kReadOnly);
}

// ---- Connection --------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      secret_(std::move(other.secret_)),
      prepared_(std::move(other.prepared_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    secret_ = std::move(other.secret_);
    prepared_ = std::move(other.prepared_);
  }
  return *this;
}

Connection::~Connection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

PgResult<Connection> Connection::connect(const ConnectParams& params) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params.options) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Connection conn(PQconnectdbParams(keys.data(), values.data(), 0), params.secret);
  if (conn.conn_ == nullptr) {
    return unexpected(PostgresFailure{"out of memory while connecting"});
  }
  if (PQstatus(conn.conn_) != CONNECTION_OK) return unexpected(conn.connection_failure());
  PQsetNoticeProcessor(conn.conn_, ignore_notice, nullptr);
  return conn;
}

bool Connection::broken() const { return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }

PostgresFailure Connection::connection_failure() const {
  std::string message = one_line(PQerrorMessage(conn_));
  if (message.empty()) message = "the connection to the server is broken";
  return PostgresFailure{redact::mask(std::move(message), secret_)};
}

PgStatus Connection::ensure_connected() {
  if (conn_ == nullptr) return unexpected(PostgresFailure{"no connection"});
  if (PQstatus(conn_) == CONNECTION_OK) return Ok{};
  // The server restarted or the socket died since the last statement. One new
  // attempt, bounded by the connect time-out; the next statement tries again.
  // A new session: nothing is prepared on it.
  prepared_.clear();
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) return unexpected(connection_failure());
  PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
  return Ok{};
}

PgResult<Rows> Connection::check(pg_result* res) const {
  if (res == nullptr) return unexpected(connection_failure());
  Rows rows(res);
  ExecStatusType status = PQresultStatus(res);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) {
    // The client's own failure (the connection dropped mid-statement): its text
    // is on the result, or else on the connection.
    std::string message = one_line(PQresultErrorMessage(res));
    if (message.empty()) return unexpected(connection_failure());
    return unexpected(PostgresFailure{redact::mask(std::move(message), secret_)});
  }
  std::string message = one_line(primary);
  if (const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL)) {
    message += "; ";
    message += one_line(detail);
  }
  const char* sqlstate = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (sqlstate != nullptr) message += std::string(" (SQLSTATE ") + sqlstate + ")";
  return unexpected(PostgresFailure{std::move(message), sqlstate ? sqlstate : ""});
}

PgResult<Rows> Connection::send(const char* sql, const Params& params) {
  if (auto ok = ensure_connected(); !ok) return unexpected(std::move(ok).error());
  auto values = params.values();
  return check(PQexecParams(conn_, sql, params.size(), params.types(), values.data(),
                            params.lengths(), params.formats(), /*resultFormat=*/1));
}

PgResult<Rows> Connection::send(const Statement& statement, const Params& params) {
  if (auto ok = ensure_connected(); !ok) return unexpected(std::move(ok).error());
  if (std::ranges::find(prepared_, &statement) == prepared_.end()) {
    auto prepared = check(PQprepare(conn_, statement.name, statement.sql, params.size(), params.types()));
    // Already there (a session this connection did not set up): the same text
    // under the same name.
    if (!prepared && prepared.error().sqlstate != "42P05") return unexpected(std::move(prepared).error());
    prepared_.push_back(&statement);
  }
  auto values = params.values();
  return check(PQexecPrepared(conn_, statement.name, params.size(), values.data(), params.lengths(),
                              params.formats(), /*resultFormat=*/1));
}

template <class S>
PgResult<Rows> Connection::exec_resending(const S& statement, const Params& params, Resend resend) {
  auto rows = send(statement, params);
  // A connection that broke under the statement (the server restarted since the
  // last one: the first statement after a restart is the one that finds out) may
  // or may not have committed it. An idempotent statement is sent again once on a
  // new connection; any other failure is the caller's to report.
  if (!rows && resend == Resend::OnceAfterReconnect && broken()) rows = send(statement, params);
  return rows;
}

PgResult<Rows> Connection::exec(const char* sql, const Params& params, Resend resend) {
  return exec_resending(sql, params, resend);
}

PgResult<Rows> Connection::exec(const Statement& statement, const Params& params, Resend resend) {
  auto rows = exec_resending(statement, params, resend);
  if (rows) return rows;
  const std::string state = rows.error().sqlstate;
  if (state == "26000") {
    // invalid_sql_statement_name: the session lost what this connection prepared
    // on it (DISCARD ALL, DEALLOCATE, a pooler that handed over another session),
    // and the statement ran nowhere. Prepared again and sent once more.
    prepared_.clear();
    rows = send(statement, params);
  } else if (state == "0A000") {
    // feature_not_supported, which is what a prepared statement whose result
    // columns changed type since it was prepared (ALTER TABLE) gets from then on:
    // refused before it ran. Prepared again from its text and sent once more; a
    // statement refused for another reason is refused again.
    std::erase(prepared_, &statement);
    if (exec_script(std::string("DEALLOCATE \"") + statement.name + "\"")) rows = send(statement, params);
  }
  return rows;
}

PgStatus Connection::exec_script(const std::string& sql) {
  if (auto ok = ensure_connected(); !ok) return unexpected(std::move(ok).error());
  // PQexec runs every statement of the text; its result is the last one's, and the
  // batch stops at the first failure, which is then that result.
  auto rows = check(PQexec(conn_, sql.c_str()));
  if (!rows) return unexpected(std::move(rows).error());
  return Ok{};
}

}  // namespace trov_journal::pg
