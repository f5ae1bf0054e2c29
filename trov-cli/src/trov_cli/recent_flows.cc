// The newest flows of every entry point, for `trov flows` without one. The
// Journal interface lists flows by entry point only, so this reads the flows
// table itself, on a read-only connection of its own, with the journal's row
// checks (flow_from_row).
#include <sqlite3.h>

#include <algorithm>

#include "trov_cli/journal_open.h"
#include "trov_journal/convert.h"
#include "trov_journal/pg_conn.h"
#include "trov_journal/sqlite_db.h"

namespace trov_cli {

using namespace trov_journal;
using trov_core_api::unexpected;

namespace {

// Lists the newest flows across all entry points, from a SQLite file or from a Postgres database.
// Both backends run the same query text, each ending it with its own placeholder for the row
// limit. Each row's nine columns are read into FlowRowData, and the row is abandoned at the first
// column read that fails. The rows then go to checked, which converts each one through
// flow_from_row and reverses them to oldest first. A connection, query, column or row failure ends
// the call with that single error and returns no partial list.
#define TROV_RECENT_FLOWS                                                                                   \
  "SELECT flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, created_at, " \
  "updated_at FROM flows ORDER BY created_at DESC, flow_id DESC LIMIT "

// Rows come newest first; the listing is oldest first.
FlowList checked(std::vector<FlowRowData> rows) {
  std::vector<FlowDescriptor> out;
  // Walking the rows backwards turns the newest-first query order into the oldest-first listing:
  // rows with created_at 30, 20, 10 come out as 10, 20, 30, and ties on created_at come out by
  // ascending flow_id.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    auto flow = flow_from_row(std::move(*it));
    // A single row that flow_from_row rejects fails the whole listing, not just that row.
    if (!flow) return unexpected(std::move(flow).error());
    out.push_back(std::move(flow).value());
  }
  return out;
}

// The first failure of a row's column reads.
template <class Failure>
class Reads {
 public:
  template <class T>
  T take(trov_core_api::Result<T, Failure> r) {
    if (r) return std::move(r).value();
    if (!failure_) failure_ = std::move(r).error();
    return T{};
  }
  const std::optional<Failure>& failure() const { return failure_; }

 private:
  std::optional<Failure> failure_;
};

// The limit is bound as a signed 64-bit integer, so a size_t above INT64_MAX is capped there
// instead of turning negative in the cast.
int64_t clamp_limit(size_t limit) { return static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)); }

}  // namespace

FlowList recent_sqlite_flows(const std::string& path, size_t limit) {
  auto conn = sqlite::Connection::open(path, SQLITE_OPEN_READONLY);
  if (!conn) return unexpected(Error(std::move(conn).error()));
  // With busy_timeout set, a read that meets another connection's lock waits up to kBusyTimeoutMs
  // before failing instead of failing at once.
  if (auto r = conn->exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs)); !r) {
    return unexpected(Error(std::move(r).error()));
  }
  // The macro ends with LIMIT, so ?1 becomes the limit placeholder that is bound just below.
  auto s = conn->prepare(TROV_RECENT_FLOWS "?1", false);
  if (!s) return unexpected(Error(std::move(s).error()));
  s->bind(1, clamp_limit(limit));
  std::vector<FlowRowData> rows;
  for (;;) {
    auto more = s->step();
    if (!more) return unexpected(Error(std::move(more).error()));
    // step yields false once the rows run out, which ends the loop; a step error returns no rows
    // at all.
    if (!*more) break;
    Reads<SqliteFailure> rd;
    FlowRowData r;
    r.flow_id = rd.take(s->text(0));
    r.entrypoint = rd.take(s->text(1));
    r.args_hash = rd.take(s->text(2));
    r.code_hash = rd.take(s->optional_text(3));
    r.status = rd.take(s->text(4));
    r.lease_holder = rd.take(s->optional_text(5));
    r.lease_expires = rd.take(s->optional_integer(6));
    r.created_at = rd.take(s->integer(7));
    r.updated_at = rd.take(s->integer(8));
    if (rd.failure()) return unexpected(Error(*rd.failure()));
    rows.push_back(std::move(r));
  }
  return checked(std::move(rows));
}

FlowList recent_postgres_flows(const std::string& conninfo, size_t limit) {
  auto params = pg::parse_connection_string(conninfo);
  if (!params) return unexpected(Error(std::move(params).error()));
  pg::make_read_only(*params);
  auto conn = pg::Connection::connect(*params);
  if (!conn) return unexpected(Error(std::move(conn).error()));
  pg::Params p;
  p.bigint(clamp_limit(limit));
  // $1 is the Postgres placeholder for the same limit that SQLite binds as ?1.
  auto rows = conn->exec(TROV_RECENT_FLOWS "$1", p);
  if (!rows) return unexpected(Error(std::move(rows).error()));
  std::vector<FlowRowData> out;
  for (int i = 0; i < rows->count(); ++i) {
    Reads<PostgresFailure> rd;
    FlowRowData r;
    r.flow_id = rd.take(rows->text(i, 0));
    r.entrypoint = rd.take(rows->text(i, 1));
    r.args_hash = rd.take(rows->text(i, 2));
    r.code_hash = rd.take(rows->optional_text(i, 3));
    r.status = rd.take(rows->text(i, 4));
    r.lease_holder = rd.take(rows->optional_text(i, 5));
    r.lease_expires = rd.take(rows->optional_bigint(i, 6));
    r.created_at = rd.take(rows->bigint(i, 7));
    r.updated_at = rd.take(rows->bigint(i, 8));
    // As in the SQLite reader, any failed column read rejects the whole listing, not only this
    // row.
    if (rd.failure()) return unexpected(Error(*rd.failure()));
    out.push_back(std::move(r));
  }
  return checked(std::move(out));
}

}  // namespace trov_cli
