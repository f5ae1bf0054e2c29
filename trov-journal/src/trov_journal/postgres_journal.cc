/*
 * Stores flows, steps, leases and cache entries in PostgreSQL. Each public method builds its
 * Params, checks a connection out of the pool through exec, sends one of the named statements
 * below and turns the rows into journal types through the row readers. Times come from
 * TROV_PG_NOW_MS inside the SQL, evaluated by the server, so every lease is compared against one
 * clock. Lease-bound writes put the holder and expiry test in their WHERE clause and report
 * through one_row whether they took effect. open sets up the schema under an advisory lock before
 * any other use.
 */
#include "trov_journal/postgres_journal.h"

#include <unistd.h>

#include <utility>

#include "trov_journal/convert.h"
#include "trov_journal/pg_conn.h"
#include "trov_journal/detail/pg_pool.h"
#include "trov_journal/detail/schema.h"

namespace trov_journal {

using pg::Connection;
using pg::Params;
using pg::PgResult;
using pg::Rows;
using trov_core_api::Ok;
using trov_core_api::unexpected;

namespace {

// The order here is the column order flow_row reads by position (flow_id at 0 through updated_at
// at 8); reorder one only together with the other.
#define TROV_FLOW_COLUMNS \
  "flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, created_at, updated_at"
// Evaluates the time once per statement, so every use of t.now_ms in one statement agrees: a new
// flow's created_at equals its updated_at, and a lease set to t.now_ms + ttl is measured from the
// same instant that was tested.
#define TROV_WITH_NOW "WITH t AS (SELECT " TROV_PG_NOW_MS " AS now_ms) "

// An existing flow_id is left untouched (DO NOTHING) and begin_flow still returns the id, so a
// repeat or a resend after a broken connection gives the same result.
constexpr pg::Statement kBeginFlow{"trov_begin_flow",
       TROV_WITH_NOW
    "INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, lease_holder, "
    "lease_expires, created_at, updated_at) SELECT $1, $2, $3, $4, 'running', NULL, NULL, "
    "t.now_ms, t.now_ms FROM t ON CONFLICT (flow_id) DO NOTHING"};
// Upsert without any lease check; on conflict every column but started_at is replaced, so a step
// re-recorded at the same seq keeps the time it first started.
constexpr pg::Statement kRecordStep{"trov_record_step",
       "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, "
    "started_at, ended_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (flow_id, "
    "seq) DO UPDATE SET step_key = excluded.step_key, kind = excluded.kind, attempt = "
    "excluded.attempt, outcome = excluded.outcome, payload = excluded.payload, error_class = "
    "excluded.error_class, ended_at = excluded.ended_at"};
// Matches the key as well as the seq: a step recorded at this seq under another key yields no row,
// which lookup_step reports as nothing recorded.
constexpr pg::Statement kLookupStep{"trov_lookup_step",
       "SELECT kind, attempt, outcome, payload, error_class, started_at, ended_at FROM steps WHERE "
    "flow_id = $1 AND seq = $2 AND step_key = $3"};
constexpr pg::Statement kStepAt{"trov_step_at",
       "SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at FROM "
    "steps WHERE flow_id = $1 AND seq = $2"};
constexpr pg::Statement kGetFlow{"trov_get_flow",
    "SELECT " TROV_FLOW_COLUMNS " FROM flows WHERE flow_id = $1"};
// A completed flow is never changed again; any other status is overwritten and the lease cleared,
// with no check of who holds it.
constexpr pg::Statement kCompleteFlow{"trov_complete_flow",
       TROV_WITH_NOW
    "UPDATE flows SET status = $2, updated_at = t.now_ms, lease_holder = NULL, lease_expires = "
    "NULL FROM t WHERE flow_id = $1 AND status != 'completed'"};
// Lapsed means lease_expires < now, the exact complement of renew's lease_expires >= now: with
// now_ms 1000, a lease expiring at 1000 is still held and not listed, one expiring at 999 is
// listed.
constexpr pg::Statement kIncompleteExpired{"trov_incomplete_expired",
       "SELECT " TROV_FLOW_COLUMNS
    " FROM flows WHERE status IN ('running', 'failed') AND (lease_expires IS NULL OR lease_expires < " TROV_PG_NOW_MS
    ") ORDER BY flow_id"};
constexpr pg::Statement kIncompleteAll{"trov_incomplete_all",
       "SELECT " TROV_FLOW_COLUMNS " FROM flows WHERE status != 'completed' ORDER BY flow_id"};
// Succeeds for a free lease, a lapsed one, or one the caller already holds (which re-extends it),
// and turns a failed flow back to running. Example: A holds until 1000, now is 1500, B asks with
// ttl 300: B holds until 1800.
constexpr pg::Statement kAcquireLease{"trov_acquire_lease",
       TROV_WITH_NOW
    "UPDATE flows SET lease_holder = $2, lease_expires = t.now_ms + $3, updated_at = t.now_ms, status = "
    "'running' FROM t WHERE flow_id = $1 AND status IN ('running', 'failed') AND (lease_holder IS NULL "
    "OR lease_holder = $2 OR lease_expires IS NULL OR lease_expires < t.now_ms)"};
// Only extends a lease that has not lapsed; a holder whose lease expired must go through acquire,
// where another holder may have taken it first.
constexpr pg::Statement kRenewLease{"trov_renew_lease",
       TROV_WITH_NOW
    "UPDATE flows SET lease_expires = t.now_ms + $3, updated_at = t.now_ms FROM t WHERE flow_id = $1 "
    "AND status = 'running' AND lease_holder = $2 AND lease_expires >= t.now_ms"};
// Conditions on the named previous holder alone, lapsed or not; fails with 0 rows once anyone else
// holds the lease.
constexpr pg::Statement kTakeOverLease{"trov_take_over_lease",
       TROV_WITH_NOW
    "UPDATE flows SET lease_holder = $3, lease_expires = t.now_ms + $4, updated_at = t.now_ms, status = "
    "'running' FROM t WHERE flow_id = $1 AND status IN ('running', 'failed') AND lease_holder = $2"};
// Clears the lease only for its current holder of a running flow; status is left as it is.
constexpr pg::Statement kReleaseLease{"trov_release_lease",
       TROV_WITH_NOW
    "UPDATE flows SET lease_holder = NULL, lease_expires = NULL, updated_at = t.now_ms FROM t WHERE "
    "flow_id = $1 AND status = 'running' AND lease_holder = $2"};
// The step row is selected from the flow's row under a share lock: a concurrent
// take of the lease (an UPDATE of that row) waits for this statement to commit,
// or this statement waits for the take and then sees the new holder and writes
// nothing. So no write of a lapsed holder can land after a new holder's entry.
#define TROV_FENCED_STEP(relaxed)                                                                       \
  "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, "           \
  "started_at, ended_at) SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10 FROM flows WHERE flow_id = "    \
  "$1 AND status = 'running' AND lease_holder = $11 AND lease_expires >= " TROV_PG_NOW_MS relaxed     \
  " FOR SHARE ON CONFLICT (flow_id, seq) DO UPDATE SET step_key = excluded.step_key, kind = "          \
  "excluded.kind, attempt = excluded.attempt, outcome = excluded.outcome, payload = "                 \
  "excluded.payload, error_class = excluded.error_class, ended_at = excluded.ended_at"
#define TROV_FENCED_COMPLETION(relaxed)                                                                \
  TROV_WITH_NOW                                                                                      \
  "UPDATE flows SET status = $2, updated_at = t.now_ms, lease_holder = NULL, lease_expires = "       \
  "NULL FROM t WHERE flow_id = $1 AND status = 'running' AND lease_holder = $3 AND lease_expires >= " \
  "t.now_ms" relaxed
// A Relaxed write's transaction commits without waiting for its WAL to reach
// disk: synchronous_commit off for this one transaction (set_config's third
// argument makes the setting local to it, and the commit reads it before the
// transaction's settings are undone). The condition is true whenever it is
// evaluated; when the lease check fails first it may not be, and then nothing is
// written anyway.
#define TROV_RELAXED " AND set_config('synchronous_commit', 'off', true) = 'off'"
// $11 is the holder; when it does not hold an unexpired lease the SELECT yields no row, nothing is
// written and one_row reports false.
constexpr pg::Statement kRecordStepUnderLease{"trov_record_step_under_lease", TROV_FENCED_STEP("")};
constexpr pg::Statement kRecordStepUnderLeaseRelaxed{"trov_record_step_under_lease_relaxed",
                                                     TROV_FENCED_STEP(TROV_RELAXED)};
// Like kCompleteFlow but fenced: $3 must hold an unexpired lease of a running flow, so a failed or
// already completed flow is left alone.
constexpr pg::Statement kCompleteFlowUnderLease{"trov_complete_flow_under_lease", TROV_FENCED_COMPLETION("")};
constexpr pg::Statement kCompleteFlowUnderLeaseRelaxed{"trov_complete_flow_under_lease_relaxed",
                                                       TROV_FENCED_COMPLETION(TROV_RELAXED)};
#undef TROV_RELAXED
#undef TROV_FENCED_COMPLETION
#undef TROV_FENCED_STEP
// $3 is a time-to-live in milliseconds added to the server time; putting an existing key replaces
// both value and expiry.
constexpr pg::Statement kPutCache{"trov_put_cache",
       TROV_WITH_NOW
    "INSERT INTO cache (key, value, expires_at) SELECT $1, $2, t.now_ms + $3 FROM t ON CONFLICT "
    "(key) DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at"};
// Live means expires_at > now, the complement of kSweep's expires_at <= now, so an entry is either
// readable or swept, never both.
constexpr pg::Statement kGetCache{"trov_get_cache",
    "SELECT value FROM cache WHERE key = $1 AND expires_at > " TROV_PG_NOW_MS};
// Oldest first by creation time; flows created in the same millisecond come back in no fixed
// order.
constexpr pg::Statement kFlowsByEntrypoint{"trov_flows_by_entrypoint",
       "SELECT " TROV_FLOW_COLUMNS " FROM flows WHERE entrypoint = $1 ORDER BY created_at"};
// Both step lists: every step is the one from the smallest bigint on.
constexpr pg::Statement kStepsFrom{"trov_steps_from",
       "SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at, seq FROM "
    "steps WHERE flow_id = $1 AND seq >= $2 ORDER BY seq"};
// Run once per opening: not worth preparing.
constexpr const char* kSweep = "DELETE FROM cache WHERE expires_at <= " TROV_PG_NOW_MS;

#undef TROV_WITH_NOW
#undef TROV_FLOW_COLUMNS

// Collects the first failure of a run of column reads, so a row reader can read
// every column in order and check once.
class ColumnReads {
 public:
  // On failure returns a default T so the caller goes on reading; only the first failure is kept,
  // and the row is discarded by the caller's final check.
  template <class T>
  T take(PgResult<T> r) {
    if (r) return std::move(r).value();
    if (!failure_) failure_ = std::move(r).error();
    return T{};
  }
  const std::optional<PostgresFailure>& failure() const { return failure_; }

 private:
  std::optional<PostgresFailure> failure_;
};

// Positions follow TROV_FLOW_COLUMNS; code_hash, lease_holder and lease_expires are read as
// optional because a flow may have none, the rest fail on NULL.
PgResult<FlowRowData> flow_row(const Rows& rows, int i) {
  ColumnReads rd;
  FlowRowData r;
  r.flow_id = rd.take(rows.text(i, 0));
  r.entrypoint = rd.take(rows.text(i, 1));
  r.args_hash = rd.take(rows.text(i, 2));
  r.code_hash = rd.take(rows.optional_text(i, 3));
  r.status = rd.take(rows.text(i, 4));
  r.lease_holder = rd.take(rows.optional_text(i, 5));
  r.lease_expires = rd.take(rows.optional_bigint(i, 6));
  r.created_at = rd.take(rows.bigint(i, 7));
  r.updated_at = rd.take(rows.bigint(i, 8));
  if (rd.failure()) return unexpected(*rd.failure());
  return r;
}

// k is the position of kind: 0 for kLookupStep, which selects no step_key, and 1 for kStepAt and
// kStepsFrom, where step_key sits at 0, so ended_at lands at k + 6 (6 or 7).
PgResult<StepRowData> step_row_from(const Rows& rows, int i, int k) {
  ColumnReads rd;
  StepRowData r;
  r.kind = rd.take(rows.text(i, k));
  r.attempt = rd.take(rows.bigint(i, k + 1));
  r.outcome = rd.take(rows.text(i, k + 2));
  r.payload = rd.take(rows.optional_bytea(i, k + 3));
  r.error_class = rd.take(rows.optional_text(i, k + 4));
  r.started_at = rd.take(rows.bigint(i, k + 5));
  r.ended_at = rd.take(rows.optional_bigint(i, k + 6));
  if (rd.failure()) return unexpected(*rd.failure());
  return r;
}

// Reads step_key at column 0 and the step from column 1 on; the raw row still has to pass
// step_from_row, whose failure is already a journal Error.
JournalResult<KeyedStep> keyed_step(const Rows& rows, int i) {
  auto key = rows.text(i, 0);
  if (!key) return unexpected(Error(std::move(key).error()));
  auto row = step_row_from(rows, i, 1);
  if (!row) return unexpected(Error(std::move(row).error()));
  auto step = step_from_row(std::move(row).value());
  if (!step) return unexpected(std::move(step).error());
  return KeyedStep(StepKey(std::move(key).value()), std::move(step).value());
}

JournalResult<FlowDescriptor> flow_at(const Rows& rows, int i) {
  auto row = flow_row(rows, i);
  if (!row) return unexpected(Error(std::move(row).error()));
  return flow_from_row(std::move(row).value());
}

// Every row of a flows query; the first bad row fails the whole list.
JournalResult<std::vector<FlowDescriptor>> collect_flows(PgResult<Rows> rows) {
  if (!rows) return unexpected(Error(std::move(rows).error()));
  std::vector<FlowDescriptor> out;
  // count() is non-negative for a result with rows, so the cast just sizes the vector once.
  out.reserve(static_cast<size_t>(rows->count()));
  for (int i = 0; i < rows->count(); ++i) {
    auto flow = flow_at(*rows, i);
    if (!flow) return unexpected(std::move(flow).error());
    out.push_back(std::move(flow).value());
  }
  return out;
}

JournalStatus done(PgResult<Rows> rows) {
  if (!rows) return unexpected(Error(std::move(rows).error()));
  return Ok{};
}

// A write whose result is whether it changed exactly one row.
JournalResult<bool> one_row(PgResult<Rows> rows) {
  if (!rows) return unexpected(Error(std::move(rows).error()));
  // Zero rows is the normal answer of a fenced or conditional write whose WHERE failed (lease not
  // held, lapsed or taken), reported as false rather than as an error.
  return rows->affected() == 1;
}

// Used only by statements whose repetition after a broken connection leaves the same state and
// gives the same answer.
constexpr auto kResend = Connection::Resend::OnceAfterReconnect;

// Sets up the schema, one connection at a time across every process: the lock
// waits for any other connection that holds it. The unlock runs whatever the
// script gave, and its own failure is ignored (the lock also ends with the
// session).
JournalStatus init_schema(Connection& conn) {
  Params key;
  key.bigint(PostgresJournal::kSchemaLockKey);
  // pg_advisory_lock blocks until no other session holds kSchemaLockKey, so concurrent opens run
  // the schema script one after another.
  if (auto locked = conn.exec("SELECT pg_advisory_lock($1)", key); !locked) {
    return unexpected(Error(std::move(locked).error()));
  }
  auto script = conn.exec_script(std::string(kPostgresSchema));
  (void)conn.exec("SELECT pg_advisory_unlock($1)", key);
  // Reported only after the unlock has been attempted, so a failed script does not keep other
  // openers waiting on this session.
  if (!script) return unexpected(Error(std::move(script).error()));
  return Ok{};
}

}  // namespace

// owner_pid_ marks the process that made the pool, so a forked copy can tell it is not the owner.
PostgresJournal::PostgresJournal(pg::ConnectParams params, size_t connections)
    : pool_(std::make_unique<pg::Pool>(std::move(params), connections)), owner_pid_(getpid()) {}

// In the owning process nothing is done here: the pool goes with pool_ as usual.
PostgresJournal::~PostgresJournal() {
  if (getpid() != owner_pid_) {
    // A forked child's copy: its connections' sockets are the parent's sessions
    // (closing one here would end it there), and the pool's lock is as the fork
    // left it. Left alone; the process image goes with the child.
    (void)pool_.release();
  }
}

// Returns whatever work returns; the checked-out Lease lives until work has returned, so work has
// the connection to itself for the call.
template <class F>
auto PostgresJournal::exec(F work) -> decltype(work(std::declval<Connection&>())) {
  // A forked child shares its parent's sockets: using one would interleave two
  // processes' messages on one session.
  if (getpid() != owner_pid_) return unexpected(Error(WorkerGone{}));
  // May block until a connection is given back, or fail when a new one cannot be made.
  auto conn = pool_->acquire();
  if (!conn) return unexpected(Error(std::move(conn).error()));
  return work(**conn);
}

// Steps run in order: parse, start the pool (one connection proves the server is reachable), set
// up the schema, then sweep the cache; any failure before the sweep fails the opening.
JournalResult<std::shared_ptr<PostgresJournal>> PostgresJournal::open(const std::string& conninfo) {
  auto params = pg::parse_connection_string(conninfo);
  if (!params) return unexpected(Error(std::move(params).error()));

  // The journal is built before any connection exists; start() below is what first connects.
  std::shared_ptr<PostgresJournal> journal(new PostgresJournal(std::move(params).value(), kConnections));
  if (auto started = journal->pool_->start(); !started) return unexpected(Error(std::move(started).error()));
  auto schema = journal->exec([](Connection& c) { return init_schema(c); });
  if (!schema) return unexpected(std::move(schema).error());
  // Expired cache entries are removed only here; a failure is not worth failing
  // the opening for.
  (void)journal->exec([](Connection& c) { return done(c.exec(kSweep)); });
  return journal;
}

// One connection, every session read-only, and no schema setup, since the script's writes would
// fail with 25006; instead the two tables must already exist.
JournalResult<std::shared_ptr<PostgresJournal>> PostgresJournal::open_read_only(const std::string& conninfo) {
  auto params = pg::parse_connection_string(conninfo);
  if (!params) return unexpected(Error(std::move(params).error()));
  pg::make_read_only(*params);

  std::shared_ptr<PostgresJournal> journal(new PostgresJournal(std::move(params).value(), 1));
  auto found = journal->exec([](Connection& c) -> JournalStatus {
    // to_regclass gives NULL for a missing table; the ::text cast is needed because Rows refuses a
    // column of another type than the one read.
    auto rows = c.exec("SELECT to_regclass('flows')::text, to_regclass('steps')::text");
    if (!rows) return unexpected(Error(std::move(rows).error()));
    for (int col = 0; col < 2; ++col) {
      auto table = rows->optional_text(0, col);
      if (!table) return unexpected(Error(std::move(table).error()));
      // A present column holding NULL: that table does not exist in this database's search path.
      if (!*table) {
        return unexpected(Error(PostgresFailure{
            std::string("no table ") + (col == 0 ? "flows" : "steps") + ": the database holds no journal",
            std::string(kNoJournalState)}));
      }
    }
    return Ok{};
  });
  if (!found) return unexpected(std::move(found).error());
  return journal;
}

// Connections made so far, not the pool's maximum.
size_t PostgresJournal::connections() const { return pool_->size(); }

// Returns the id it was given whether the row was inserted or already there.
JournalResult<FlowId> PostgresJournal::begin_flow(const NewFlow& flow) {
  Params p;
  // $1 to $4 in the order of kBeginFlow's VALUES; a missing code_hash goes as a NULL of type text.
  p.text(flow.flow_id.str()).text(flow.entrypoint).text(flow.args_hash).opt_text(flow.code_hash);
  return exec([&](Connection& c) -> JournalResult<FlowId> {
    if (auto r = c.exec(kBeginFlow, p, kResend); !r) return unexpected(Error(std::move(r).error()));
    return flow.flow_id;
  });
}

namespace {

// $1 .. $10 of the two step writes.
Params step_params(const FlowId& flow_id, int64_t seq, const StepKey& key, const StepOutcome& outcome) {
  // The order here is $1 to $10 of kRecordStep and the fenced step insert; the fenced form appends
  // the holder as $11 after these.
  Params p;
  p.text(flow_id.str())
      .bigint(seq)
      .text(key.str())
      .text(to_db(outcome.kind))
      .bigint(int64_t{outcome.attempt})
      .text(to_db(outcome.status))
      .opt_bytea(outcome.payload);
  // error_class goes through to_db and so cannot use opt_text; an absent one is a typed NULL so
  // the statement's parameter types stay the same.
  if (outcome.error_class) {
    p.text(to_db(*outcome.error_class));
  } else {
    p.null(pg::kTextOid);
  }
  p.bigint(outcome.started_at).opt_bigint(outcome.ended_at);
  return p;
}

}  // namespace

// Relaxed picks the statement that turns synchronous_commit off for its own transaction; every
// other durability picks the plain one.
const pg::Statement& PostgresJournal::fenced_step_statement(Durability durability) {
  // Process and Power commit as the server commits (synchronously unless its own
  // configuration says otherwise).
  return durability == Durability::Relaxed ? kRecordStepUnderLeaseRelaxed : kRecordStepUnderLease;
}

const pg::Statement& PostgresJournal::fenced_completion_statement(Durability durability) {
  return durability == Durability::Relaxed ? kCompleteFlowUnderLeaseRelaxed : kCompleteFlowUnderLease;
}

JournalStatus PostgresJournal::record_step(const FlowId& flow_id, uint64_t seq, const StepKey& key,
                                           const StepOutcome& outcome) {
  // seq goes into a BIGINT column; a seq that to_i64 refuses fails here before any connection is
  // taken.
  auto seq_i64 = to_i64("seq", seq);
  if (!seq_i64) return unexpected(std::move(seq_i64).error());
  Params p = step_params(flow_id, *seq_i64, key, outcome);
  // Resent safely: the upsert writes the same values again.
  return exec([&](Connection& c) { return done(c.exec(kRecordStep, p, kResend)); });
}

JournalResult<bool> PostgresJournal::record_step_under_lease(const FlowId& flow_id, std::string_view holder,
                                                             uint64_t seq, const StepKey& key,
                                                             const StepOutcome& outcome, Durability durability) {
  auto seq_i64 = to_i64("seq", seq);
  if (!seq_i64) return unexpected(std::move(seq_i64).error());
  Params p = step_params(flow_id, *seq_i64, key, outcome);
  // Must come after the ten step parameters, as $11.
  p.text(holder);
  const pg::Statement& statement = fenced_step_statement(durability);
  // Resent: when the first send landed and the lease still holds, the upsert updates the same row
  // with the same values and still reports one row.
  return exec([&](Connection& c) { return one_row(c.exec(statement, p, kResend)); });
}

JournalResult<bool> PostgresJournal::renew_lease(const FlowId& flow_id, std::string_view holder, TtlMs ttl) {
  Params p;
  // $1 flow, $2 holder, $3 ttl in milliseconds, as kRenewLease and kAcquireLease expect.
  p.text(flow_id.str()).text(holder).bigint(ttl_to_ms(ttl));
  return exec([&](Connection& c) { return one_row(c.exec(kRenewLease, p, kResend)); });
}

JournalResult<bool> PostgresJournal::take_over_lease(const FlowId& flow_id, std::string_view from_holder,
                                                     std::string_view holder, TtlMs ttl) {
  Params p;
  // $1 flow, $2 current holder, $3 new holder, $4 ttl in milliseconds.
  p.text(flow_id.str()).text(from_holder).text(holder).bigint(ttl_to_ms(ttl));
  // Not resent: once it landed, the row names the new holder and a resend would
  // report the take-over refused.
  return exec([&](Connection& c) { return one_row(c.exec(kTakeOverLease, p)); });
}

JournalResult<bool> PostgresJournal::release_lease(const FlowId& flow_id, std::string_view holder) {
  Params p;
  // $1 flow, $2 holder, matching kReleaseLease.
  p.text(flow_id.str()).text(holder);
  return exec([&](Connection& c) { return one_row(c.exec(kReleaseLease, p, kResend)); });
}

JournalResult<bool> PostgresJournal::complete_flow_under_lease(const FlowId& flow_id, std::string_view holder,
                                                               FlowStatus status, Durability durability) {
  Params p;
  // Status is $2 and holder $3, as in the fenced completion statement.
  p.text(flow_id.str()).text(to_db(status)).text(holder);
  const pg::Statement& statement = fenced_completion_statement(durability);
  // Not resent: a completion that committed before the connection broke would
  // find its own lease cleared and report the lease lost.
  return exec([&](Connection& c) { return one_row(c.exec(statement, p)); });
}

JournalResult<std::optional<StepOutcome>> PostgresJournal::lookup_step(const FlowId& flow_id,
                                                                       uint64_t seq,
                                                                       const StepKey& key) {
  using Out = std::optional<StepOutcome>;
  // Checked before the Params are built so an unrepresentable seq never reaches the server.
  auto seq_i64 = to_i64("seq", seq);
  if (!seq_i64) return unexpected(std::move(seq_i64).error());
  Params p;
  p.text(flow_id.str()).bigint(*seq_i64).text(key.str());
  return exec([&](Connection& c) -> JournalResult<Out> {
    auto rows = c.exec(kLookupStep, p, kResend);
    if (!rows) return unexpected(Error(std::move(rows).error()));
    // No row: nothing recorded at this seq, or something recorded there under another key.
    if (rows->count() == 0) return Out();
    // k is 0 because kLookupStep selects no step_key column.
    auto row = step_row_from(*rows, 0, 0);
    if (!row) return unexpected(Error(std::move(row).error()));
    auto step = step_from_row(std::move(row).value());
    if (!step) return unexpected(std::move(step).error());
    return Out(std::move(step).value());
  });
}

JournalResult<std::optional<KeyedStep>> PostgresJournal::step_at(const FlowId& flow_id,
                                                                 uint64_t seq) {
  using Out = std::optional<KeyedStep>;
  auto seq_i64 = to_i64("seq", seq);
  if (!seq_i64) return unexpected(std::move(seq_i64).error());
  Params p;
  p.text(flow_id.str()).bigint(*seq_i64);
  return exec([&](Connection& c) -> JournalResult<Out> {
    auto rows = c.exec(kStepAt, p, kResend);
    if (!rows) return unexpected(Error(std::move(rows).error()));
    if (rows->count() == 0) return Out();
    // kStepAt puts step_key first, which is the layout keyed_step expects.
    auto step = keyed_step(*rows, 0);
    if (!step) return unexpected(std::move(step).error());
    return Out(std::move(step).value());
  });
}

JournalResult<std::optional<FlowDescriptor>> PostgresJournal::get_flow(const FlowId& flow_id) {
  using Out = std::optional<FlowDescriptor>;
  Params p;
  p.text(flow_id.str());
  return exec([&](Connection& c) -> JournalResult<Out> {
    auto rows = c.exec(kGetFlow, p, kResend);
    if (!rows) return unexpected(Error(std::move(rows).error()));
    if (rows->count() == 0) return Out();
    auto flow = flow_at(*rows, 0);
    if (!flow) return unexpected(std::move(flow).error());
    return Out(std::move(flow).value());
  });
}

// Unfenced: overwrites the status of any flow not yet completed, whoever holds its lease.
JournalStatus PostgresJournal::complete_flow(const FlowId& flow_id, FlowStatus status) {
  Params p;
  p.text(flow_id.str()).text(to_db(status));
  return exec([&](Connection& c) { return done(c.exec(kCompleteFlow, p)); });
}

JournalResult<std::vector<FlowDescriptor>> PostgresJournal::incomplete_flows(bool expired) {
  // true lists only running or failed flows whose lease is absent or lapsed; false lists every
  // flow not yet completed.
  const pg::Statement& statement = expired ? kIncompleteExpired : kIncompleteAll;
  // Neither statement has parameters, so empty Params are sent.
  return exec([&](Connection& c) { return collect_flows(c.exec(statement, {}, kResend)); });
}

JournalResult<bool> PostgresJournal::acquire_lease(const FlowId& flow_id, std::string_view holder,
                                                   TtlMs ttl) {
  Params p;
  p.text(flow_id.str()).text(holder).bigint(ttl_to_ms(ttl));
  // Resent: a repeat by the same holder matches lease_holder = $2 and succeeds again, moving the
  // expiry on from the later time.
  return exec([&](Connection& c) { return one_row(c.exec(kAcquireLease, p, kResend)); });
}

JournalStatus PostgresJournal::put_cache(const CacheKey& key, const Bytes& value, TtlMs ttl) {
  Params p;
  // $1 key, $2 value, $3 time-to-live in milliseconds added to the server time.
  p.text(key.str()).bytea(value).bigint(ttl_to_ms(ttl));
  return exec([&](Connection& c) { return done(c.exec(kPutCache, p, kResend)); });
}

JournalResult<std::optional<Bytes>> PostgresJournal::get_cache(const CacheKey& key) {
  using Out = std::optional<Bytes>;
  Params p;
  p.text(key.str());
  return exec([&](Connection& c) -> JournalResult<Out> {
    auto rows = c.exec(kGetCache, p, kResend);
    if (!rows) return unexpected(Error(std::move(rows).error()));
    if (rows->count() == 0) return Out();
    // A row that passed kGetCache's expiry test; value is read as required bytea, so a NULL value
    // fails here.
    auto value = rows->bytea(0, 0);
    if (!value) return unexpected(Error(std::move(value).error()));
    return Out(std::move(value).value());
  });
}

JournalResult<std::vector<FlowDescriptor>> PostgresJournal::flows_by_entrypoint(
    std::string_view entrypoint) {
  Params p;
  p.text(entrypoint);
  return exec([&](Connection& c) { return collect_flows(c.exec(kFlowsByEntrypoint, p, kResend)); });
}

// from_seq is already signed, so unlike the single-step reads no to_i64 conversion is needed.
JournalResult<std::vector<std::pair<int64_t, KeyedStep>>> PostgresJournal::numbered_steps(const FlowId& flow_id,
                                                                                          int64_t from_seq) {
  using Out = std::vector<std::pair<int64_t, KeyedStep>>;
  Params p;
  p.text(flow_id.str());
  p.bigint(from_seq);
  return exec([&](Connection& c) -> JournalResult<Out> {
    auto rows = c.exec(kStepsFrom, p, kResend);
    if (!rows) return unexpected(Error(std::move(rows).error()));
    Out out;
    out.reserve(static_cast<size_t>(rows->count()));
    for (int i = 0; i < rows->count(); ++i) {
      auto step = keyed_step(*rows, i);
      if (!step) return unexpected(std::move(step).error());
      // seq is the last selected column (8), after the eight columns keyed_step reads.
      auto seq = rows->bigint(i, 8);
      if (!seq) return unexpected(Error(std::move(seq).error()));
      out.emplace_back(*seq, std::move(step).value());
    }
    return out;
  });
}

}  // namespace trov_journal
