#include "trov_journal/sqlite_journal.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <utility>

#include "trov_journal/convert.h"
#include "trov_journal/detail/schema.h"

namespace trov_journal {

using sqlite::Connection;
using sqlite::SqlResult;
using sqlite::Statement;
using sqlite::StatementUse;
using trov_core_api::Ok;
using trov_core_api::unexpected;

namespace {

#define TROV_FLOW_COLUMNS \
  "flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, created_at, updated_at"

constexpr const char* kStatements[] = {
    // kBeginFlow
    "INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, lease_holder, "
    "lease_expires, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'running', NULL, NULL, ?5, "
    "?5) ON CONFLICT(flow_id) DO NOTHING",
    // kRecordStep
    "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, "
    "started_at, ended_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(flow_id, "
    "seq) DO UPDATE SET step_key = excluded.step_key, kind = excluded.kind, attempt = "
    "excluded.attempt, outcome = excluded.outcome, payload = excluded.payload, error_class = "
    "excluded.error_class, ended_at = excluded.ended_at",
    // kLookupStep
    "SELECT kind, attempt, outcome, payload, error_class, started_at, ended_at FROM steps WHERE "
    "flow_id = ?1 AND seq = ?2 AND step_key = ?3",
    // kStepAt
    "SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at FROM "
    "steps WHERE flow_id = ?1 AND seq = ?2",
    // kGetFlow
    "SELECT " TROV_FLOW_COLUMNS " FROM flows WHERE flow_id = ?1",
    // kCompleteFlow
    "UPDATE flows SET status = ?2, updated_at = ?3, lease_holder = NULL, lease_expires = NULL "
    "WHERE flow_id = ?1 AND status != 'completed'",
    // kIncompleteExpired
    "SELECT " TROV_FLOW_COLUMNS
    " FROM flows WHERE (status = 'running' OR status = 'failed') AND (lease_expires IS NULL OR "
    "lease_expires < ?1) ORDER BY flow_id",
    // kIncompleteAll
    "SELECT " TROV_FLOW_COLUMNS " FROM flows WHERE status != 'completed' ORDER BY flow_id",
    // kAcquireLease
    "UPDATE flows SET lease_holder = ?2, lease_expires = ?3, updated_at = ?4, status = 'running' "
    "WHERE flow_id = ?1 AND (status = 'running' OR status = 'failed') AND (lease_holder IS NULL OR "
    "lease_holder = ?2 OR lease_expires IS NULL OR lease_expires < ?4)",
    // kPutCache
    "INSERT INTO cache (key, value, expires_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE "
    "SET value = excluded.value, expires_at = excluded.expires_at",
    // kGetCache
    "SELECT value FROM cache WHERE key = ?1 AND expires_at > ?2",
    // kFlowsByEntrypoint
    "SELECT " TROV_FLOW_COLUMNS " FROM flows WHERE entrypoint = ?1 ORDER BY created_at",
    // kStepsFrom
    "SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at, seq FROM "
    "steps WHERE flow_id = ?1 AND seq >= ?2 ORDER BY seq",
    // kRenewLease
    "UPDATE flows SET lease_expires = ?3, updated_at = ?4 WHERE flow_id = ?1 AND status = 'running' "
    "AND lease_holder = ?2 AND lease_expires >= ?4",
    // kReleaseLease
    "UPDATE flows SET lease_holder = NULL, lease_expires = NULL, updated_at = ?3 WHERE flow_id = ?1 "
    "AND status = 'running' AND lease_holder = ?2",
    // kRecordStepUnderLease: the step row comes from the flow's row, so that it is
    // written only while that row names this holder's live lease; one statement is
    // one write transaction, so no other writer slips in between check and write.
    "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, "
    "started_at, ended_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 FROM flows WHERE flow_id = "
    "?1 AND status = 'running' AND lease_holder = ?11 AND lease_expires >= ?12 ON CONFLICT(flow_id, "
    "seq) DO UPDATE SET step_key = excluded.step_key, kind = excluded.kind, attempt = "
    "excluded.attempt, outcome = excluded.outcome, payload = excluded.payload, error_class = "
    "excluded.error_class, ended_at = excluded.ended_at",
    // kTakeOverLease
    "UPDATE flows SET lease_holder = ?3, lease_expires = ?4, updated_at = ?5, status = 'running' "
    "WHERE flow_id = ?1 AND (status = 'running' OR status = 'failed') AND lease_holder = ?2",
    // kCompleteFlowUnderLease
    "UPDATE flows SET status = ?2, updated_at = ?3, lease_holder = NULL, lease_expires = NULL "
    "WHERE flow_id = ?1 AND status = 'running' AND lease_holder = ?4 AND lease_expires >= ?3",
};

#undef TROV_FLOW_COLUMNS

// Collects the first failure of a run of column reads, so a row reader can read
// every column in order and check once.
class ColumnReads {
 public:
  template <class T>
  T take(SqlResult<T> r) {
    if (r) return std::move(r).value();
    if (!failure_) failure_ = std::move(r).error();
    return T{};
  }
  const std::optional<SqliteFailure>& failure() const { return failure_; }

 private:
  std::optional<SqliteFailure> failure_;
};

SqlResult<FlowRowData> flow_row(const Statement& s) {
  ColumnReads rd;
  FlowRowData r;
  r.flow_id = rd.take(s.text(0));
  r.entrypoint = rd.take(s.text(1));
  r.args_hash = rd.take(s.text(2));
  r.code_hash = rd.take(s.optional_text(3));
  r.status = rd.take(s.text(4));
  r.lease_holder = rd.take(s.optional_text(5));
  r.lease_expires = rd.take(s.optional_integer(6));
  r.created_at = rd.take(s.integer(7));
  r.updated_at = rd.take(s.integer(8));
  if (rd.failure()) return unexpected(*rd.failure());
  return r;
}

SqlResult<StepRowData> step_row_from(const Statement& s, int k) {
  ColumnReads rd;
  StepRowData r;
  r.kind = rd.take(s.text(k));
  r.attempt = rd.take(s.integer(k + 1));
  r.outcome = rd.take(s.text(k + 2));
  r.payload = rd.take(s.optional_blob(k + 3));
  r.error_class = rd.take(s.optional_text(k + 4));
  r.started_at = rd.take(s.integer(k + 5));
  r.ended_at = rd.take(s.optional_integer(k + 6));
  if (rd.failure()) return unexpected(*rd.failure());
  return r;
}

SqlResult<StepRowData> step_row(const Statement& s) { return step_row_from(s, 0); }

// (step_key, step columns) rows, as step_at and steps_for_flow select them.
SqlResult<std::pair<std::string, StepRowData>> keyed_step_row(const Statement& s) {
  auto key = s.text(0);
  if (!key) return unexpected(std::move(key).error());
  auto row = step_row_from(s, 1);
  if (!row) return unexpected(std::move(row).error());
  return std::pair{std::move(key).value(), std::move(row).value()};
}

// Every row of a flows query, read first and converted afterwards: one bad row
// fails the whole list.
JournalResult<std::vector<FlowDescriptor>> collect_flows(Statement& s) {
  std::vector<FlowRowData> rows;
  for (;;) {
    auto more = s.step();
    if (!more) return unexpected(Error(std::move(more).error()));
    if (!*more) break;
    auto row = flow_row(s);
    if (!row) return unexpected(Error(std::move(row).error()));
    rows.push_back(std::move(row).value());
  }
  std::vector<FlowDescriptor> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto flow = flow_from_row(std::move(row));
    if (!flow) return unexpected(std::move(flow).error());
    out.push_back(std::move(flow).value());
  }
  return out;
}

// The main database's journal mode, as PRAGMA journal_mode names it.
SqlResult<std::string> journal_mode(Connection& conn) {
  auto st = conn.prepare("PRAGMA journal_mode", false);
  if (!st) return unexpected(std::move(st).error());
  auto row = st->step();
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::string();
  return st->text(0);
}

bool retryable(const SqliteFailure& f) {
  return f.primary_code() == SQLITE_BUSY || f.primary_code() == SQLITE_LOCKED;
}

// One attempt of open_and_init_with_retry.
SqlResult<Connection> open_and_init(const std::string& path, std::string_view settings) {
  auto conn = Connection::open(path, sqlite_open_flags());
  if (!conn) return conn;
  if (auto r = conn->exec(settings); !r) return unexpected(std::move(r).error());
  if (auto r = conn->exec("BEGIN IMMEDIATE"); !r) return unexpected(std::move(r).error());

  auto init = [&]() -> sqlite::SqlStatus {
    auto present = table_exists(*conn, "flows");
    if (!present) return unexpected(std::move(present).error());
    if (*present) return Ok{};
    return conn->exec(kSqliteSchema);
  };
  if (auto r = init(); !r) {
    // Whatever the rollback says, the failure to report is the earlier one.
    (void)conn->exec("ROLLBACK");
    return unexpected(std::move(r).error());
  }
  if (auto r = conn->exec("COMMIT"); !r) return unexpected(std::move(r).error());
  return conn;
}

}  // namespace

static_assert(std::size(kStatements) == SqliteJournal::kStatementCount);

int sqlite_open_flags() {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

SqlResult<bool> table_exists(Connection& conn, std::string_view name) {
  auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", false);
  if (!st) return unexpected(std::move(st).error());
  st->bind(1, name);
  return st->step();
}

SqlResult<Connection> open_and_init_with_retry(const std::string& path,
                                               std::string_view settings) {
  constexpr int kMaxAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    auto conn = open_and_init(path, settings);
    // A failed attempt's connection is already closed by its destructor here.
    if (conn || !retryable(conn.error()) || attempt >= kMaxAttempts) return conn;
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt * 5));
  }
}

JournalResult<std::shared_ptr<SqliteJournal>> SqliteJournal::open(
    const std::string& path, std::shared_ptr<const Clock> clock) {
  if (!clock) clock = std::make_shared<SystemClock>();
  auto conn = open_and_init_with_retry(path);
  if (!conn) return unexpected(Error(std::move(conn).error()));

  // Expired cache entries are removed only here, never by get_cache. A failure
  // (the table missing from a foreign file, a busy writer) is not worth failing
  // the opening for.
  int64_t now = clock->now_ms();
  if (auto sweep = conn->prepare("DELETE FROM cache WHERE expires_at <= ?1", false)) {
    sweep->bind(1, now);
    (void)sweep->step();
  }
  return std::make_shared<SqliteJournal>(std::move(conn).value(), std::move(clock));
}

SqliteJournal::SqliteJournal(Connection conn, std::shared_ptr<const Clock> clock)
    : conn_(std::move(conn)), clock_(std::move(clock)) {}

SqlResult<Statement*> SqliteJournal::statement(StatementId id) {
  auto& slot = statements_[id];
  if (!slot) {
    auto st = conn_.prepare(kStatements[id], true);
    if (!st) return unexpected(std::move(st).error());
    slot.emplace(std::move(st).value());
  }
  return &*slot;
}

JournalResult<FlowId> SqliteJournal::begin_flow(const NewFlow& flow) {
  int64_t now = clock_->now_ms();
  trov_core_api::MutexLock lock(mu_);
  auto st = statement(kBeginFlow);
  if (!st) return unexpected(Error(std::move(st).error()));
  StatementUse s(**st);
  s->bind(1, flow.flow_id.str());
  s->bind(2, flow.entrypoint);
  s->bind(3, flow.args_hash);
  s->bind(4, flow.code_hash);
  s->bind(5, now);
  if (auto r = s->step(); !r) return unexpected(Error(std::move(r).error()));
  return flow.flow_id;
}

namespace {

// Binds ?1 .. ?10 of the two step writes.
void bind_step(Statement& s, const FlowId& flow_id, int64_t seq, const StepKey& key, const StepOutcome& outcome) {
  s.bind(1, flow_id.str());
  s.bind(2, seq);
  s.bind(3, key.str());
  s.bind(4, to_db(outcome.kind));
  s.bind(5, int64_t{outcome.attempt});
  s.bind(6, to_db(outcome.status));
  if (outcome.payload) {
    s.bind(7, std::span<const uint8_t>(*outcome.payload));
  } else {
    s.bind_null(7);
  }
  if (outcome.error_class) {
    s.bind(8, to_db(*outcome.error_class));
  } else {
    s.bind_null(8);
  }
  s.bind(9, outcome.started_at);
  s.bind(10, outcome.ended_at);
}

}  // namespace

JournalStatus SqliteJournal::record_step(const FlowId& flow_id, uint64_t seq, const StepKey& key,
                                         const StepOutcome& outcome) {
  auto seq_i64 = to_i64("seq", seq);
  if (!seq_i64) return unexpected(std::move(seq_i64).error());
  trov_core_api::MutexLock lock(mu_);
  auto st = statement(kRecordStep);
  if (!st) return unexpected(Error(std::move(st).error()));
  StatementUse s(**st);
  bind_step(*s, flow_id, *seq_i64, key, outcome);
  if (auto r = s->step(); !r) return unexpected(Error(std::move(r).error()));
  return Ok{};
}

template <class Bind>
JournalResult<bool> SqliteJournal::change_one_locked(StatementId id, Bind&& bind) {
  auto st = statement(id);
  if (!st) return unexpected(Error(std::move(st).error()));
  StatementUse s(**st);
  bind(*s);
  if (auto r = s->step(); !r) return unexpected(Error(std::move(r).error()));
  return conn_.changes() == 1;
}

template <class Bind>
JournalResult<bool> SqliteJournal::change_one(StatementId id, Bind&& bind) {
  trov_core_api::MutexLock lock(mu_);
  return change_one_locked(id, bind);
}

// Why a Power write is durable when it returns true:
//
// - Its commit (synchronous = NORMAL) appended the transaction's frames, commit
//   mark included, to the log through the system's cache before the statement
//   returned; the ticket is taken after that, under mu_, and GroupSync answers only
//   once a sync of the log that began after the ticket was taken has succeeded.
//   Syncing the file flushes every page written to it before, by any descriptor.
// - The log is a checksum chain that recovery reads from its start up to the first
//   frame that does not verify; the sync flushes the whole file, so the chain up to
//   and including this commit is on disk.
// - Another connection (of this process or another) may checkpoint and then
//   restart the log from its start, overwriting frames that no sync of ours
//   covered yet. A checkpoint with synchronous NORMAL or FULL syncs the log before
//   it copies frames into the database and syncs the database after, and the log
//   is restarted only once every frame has been copied: overwritten frames were in
//   the synced database first. (A connection set to synchronous = OFF would break
//   this; every connection trov opens on a journal uses NORMAL.)
// - The log stays the same file while this connection is open: WAL mode keeps it
//   open, only the last connection to close deletes it, and a truncation keeps the
//   file (WalFile).
//
// The answer itself: the change count is read under mu_ right after the statement,
// before anything else can run on the connection. A write that changed nothing
// (the lease check refused it) wrote nothing, waits for nothing and answers false.
// One that changed its row answers true only after its sync; when the sync fails
// it answers the failure (the row may be in the log, committed but not known to be
// durable), never true, and every later Power write fails before writing.
template <class Bind>
JournalResult<bool> SqliteJournal::change_one_durably(StatementId id, Durability durability, Bind&& bind) {
  if (durability != Durability::Power) return change_one(id, bind);
  trov_core_api::MutexLock lock(mu_);
  if (auto ready = prepare_power_sync(); !ready) return unexpected(Error(std::move(ready).error()));
  auto changed = change_one_locked(id, bind);
  if (!changed || !*changed || power_sync_ != PowerSync::Wal) return changed;
  const uint64_t ticket = group_.ticket();
  lock.unlock();
  if (auto synced = group_.wait(ticket, [this] { return wal_->sync(); }); !synced) {
    return unexpected(Error(std::move(synced).error()));
  }
  return true;
}

sqlite::SqlStatus SqliteJournal::prepare_power_sync() {
  if (auto failed = group_.failure()) {
    return unexpected(SqliteFailure{failed->code, "an earlier sync of the journal failed (" + failed->message +
                                                      "): no write on it is reported durable any more"});
  }
  if (power_sync_ != PowerSync::Unknown) return Ok{};
  const char* file = sqlite3_db_filename(conn_.handle(), "main");
  if (file == nullptr || *file == '\0') {
    power_sync_ = PowerSync::Nothing;
    return Ok{};
  }
  auto mode = journal_mode(conn_);
  if (!mode) return unexpected(std::move(mode).error());
  if (*mode == "wal") {
    auto wal = sqlite::WalFile::open(conn_);
    if (!wal) return unexpected(std::move(wal).error());
    wal_ = std::move(wal).value();
    power_sync_ = PowerSync::Wal;
    return Ok{};
  }
  // Outside WAL mode a commit is durable only when it syncs itself, directory
  // included (a deleted rollback journal must stay deleted). That costs every later
  // commit a sync too; it happens only where the file system refused WAL mode.
  if (auto r = conn_.exec("PRAGMA synchronous = EXTRA"); !r) return r;
  power_sync_ = PowerSync::EachCommit;
  return Ok{};
}

JournalResult<bool> SqliteJournal::record_step_under_lease(const FlowId& flow_id, std::string_view holder,
                                                           uint64_t seq, const StepKey& key,
                                                           const StepOutcome& outcome, Durability durability) {
  auto seq_i64 = to_i64("seq", seq);
  if (!seq_i64) return unexpected(std::move(seq_i64).error());
  const int64_t now = clock_->now_ms();
  return change_one_durably(kRecordStepUnderLease, durability, [&](Statement& s) {
    bind_step(s, flow_id, *seq_i64, key, outcome);
    s.bind(11, holder);
    s.bind(12, now);
  });
}

JournalResult<bool> SqliteJournal::renew_lease(const FlowId& flow_id, std::string_view holder, TtlMs ttl) {
  const int64_t now = clock_->now_ms();
  return change_one(kRenewLease, [&](Statement& s) {
    s.bind(1, flow_id.str());
    s.bind(2, holder);
    s.bind(3, expiry_after(now, ttl));
    s.bind(4, now);
  });
}

JournalResult<bool> SqliteJournal::take_over_lease(const FlowId& flow_id, std::string_view from_holder,
                                                   std::string_view holder, TtlMs ttl) {
  const int64_t now = clock_->now_ms();
  return change_one(kTakeOverLease, [&](Statement& s) {
    s.bind(1, flow_id.str());
    s.bind(2, from_holder);
    s.bind(3, holder);
    s.bind(4, expiry_after(now, ttl));
    s.bind(5, now);
  });
}

JournalResult<bool> SqliteJournal::release_lease(const FlowId& flow_id, std::string_view holder) {
  const int64_t now = clock_->now_ms();
  return change_one(kReleaseLease, [&](Statement& s) {
    s.bind(1, flow_id.str());
    s.bind(2, holder);
    s.bind(3, now);
  });
}

JournalResult<bool> SqliteJournal::complete_flow_under_lease(const FlowId& flow_id, std::string_view holder,
                                                             FlowStatus status, Durability durability) {
  const int64_t now = clock_->now_ms();
  return change_one_durably(kCompleteFlowUnderLease, durability, [&](Statement& s) {
    s.bind(1, flow_id.str());
    s.bind(2, to_db(status));
    s.bind(3, now);
    s.bind(4, holder);
  });
}

JournalResult<std::optional<StepOutcome>> SqliteJournal::lookup_step(const FlowId& flow_id,
                                                                     uint64_t seq,
                                                                     const StepKey& key) {
  auto seq_i64 = to_i64("seq", seq);
  if (!seq_i64) return unexpected(std::move(seq_i64).error());
  trov_core_api::MutexLock lock(mu_);
  auto st = statement(kLookupStep);
  if (!st) return unexpected(Error(std::move(st).error()));
  StatementUse s(**st);
  s->bind(1, flow_id.str());
  s->bind(2, *seq_i64);
  s->bind(3, key.str());
  auto found = s->step();
  if (!found) return unexpected(Error(std::move(found).error()));
  if (!*found) return std::optional<StepOutcome>();
  auto row = step_row(*s);
  if (!row) return unexpected(Error(std::move(row).error()));
  auto step = step_from_row(std::move(row).value());
  if (!step) return unexpected(std::move(step).error());
  return std::optional<StepOutcome>(std::move(step).value());
}

JournalResult<std::optional<KeyedStep>> SqliteJournal::step_at(const FlowId& flow_id,
                                                               uint64_t seq) {
  auto seq_i64 = to_i64("seq", seq);
  if (!seq_i64) return unexpected(std::move(seq_i64).error());
  trov_core_api::MutexLock lock(mu_);
  auto st = statement(kStepAt);
  if (!st) return unexpected(Error(std::move(st).error()));
  StatementUse s(**st);
  s->bind(1, flow_id.str());
  s->bind(2, *seq_i64);
  auto found = s->step();
  if (!found) return unexpected(Error(std::move(found).error()));
  if (!*found) return std::optional<KeyedStep>();
  auto row = keyed_step_row(*s);
  if (!row) return unexpected(Error(std::move(row).error()));
  auto step = step_from_row(std::move(row->second));
  if (!step) return unexpected(std::move(step).error());
  return std::optional<KeyedStep>(KeyedStep{StepKey(std::move(row->first)), std::move(step).value()});
}

JournalResult<std::optional<FlowDescriptor>> SqliteJournal::get_flow(const FlowId& flow_id) {
  trov_core_api::MutexLock lock(mu_);
  auto st = statement(kGetFlow);
  if (!st) return unexpected(Error(std::move(st).error()));
  StatementUse s(**st);
  s->bind(1, flow_id.str());
  auto found = s->step();
  if (!found) return unexpected(Error(std::move(found).error()));
  if (!*found) return std::optional<FlowDescriptor>();
  auto row = flow_row(*s);
  if (!row) return unexpected(Error(std::move(row).error()));
  auto flow = flow_from_row(std::move(row).value());
  if (!flow) return unexpected(std::move(flow).error());
  return std::optional<FlowDescriptor>(std::move(flow).value());
}

JournalStatus SqliteJournal::complete_flow(const FlowId& flow_id, FlowStatus status) {
  int64_t now = clock_->now_ms();
  trov_core_api::MutexLock lock(mu_);
  auto st = statement(kCompleteFlow);
  if (!st) return unexpected(Error(std::move(st).error()));
  StatementUse s(**st);
  s->bind(1, flow_id.str());
  s->bind(2, to_db(status));
  s->bind(3, now);
  if (auto r = s->step(); !r) return unexpected(Error(std::move(r).error()));
  return Ok{};
}

JournalResult<std::vector<FlowDescriptor>> SqliteJournal::incomplete_flows(bool expired) {
  int64_t now = clock_->now_ms();
  trov_core_api::MutexLock lock(mu_);
  auto st = statement(expired ? kIncompleteExpired : kIncompleteAll);
  if (!st) return unexpected(Error(std::move(st).error()));
  StatementUse s(**st);
  if (expired) s->bind(1, now);
  return collect_flows(*s);
}

JournalResult<bool> SqliteJournal::acquire_lease(const FlowId& flow_id, std::string_view holder,
                                                 TtlMs ttl) {
  const int64_t now = clock_->now_ms();
  return change_one(kAcquireLease, [&](Statement& s) {
    s.bind(1, flow_id.str());
    s.bind(2, holder);
    s.bind(3, expiry_after(now, ttl));
    s.bind(4, now);
  });
}

JournalStatus SqliteJournal::put_cache(const CacheKey& key, const Bytes& value, TtlMs ttl) {
  int64_t now = clock_->now_ms();
  trov_core_api::MutexLock lock(mu_);
  auto st = statement(kPutCache);
  if (!st) return unexpected(Error(std::move(st).error()));
  StatementUse s(**st);
  s->bind(1, key.str());
  s->bind(2, std::span<const uint8_t>(value));
  s->bind(3, expiry_after(now, ttl));
  if (auto r = s->step(); !r) return unexpected(Error(std::move(r).error()));
  return Ok{};
}

JournalResult<std::optional<Bytes>> SqliteJournal::get_cache(const CacheKey& key) {
  int64_t now = clock_->now_ms();
  trov_core_api::MutexLock lock(mu_);
  auto st = statement(kGetCache);
  if (!st) return unexpected(Error(std::move(st).error()));
  StatementUse s(**st);
  s->bind(1, key.str());
  s->bind(2, now);
  auto found = s->step();
  if (!found) return unexpected(Error(std::move(found).error()));
  if (!*found) return std::optional<Bytes>();
  auto value = s->blob(0);
  if (!value) return unexpected(Error(std::move(value).error()));
  return std::optional<Bytes>(std::move(value).value());
}

JournalResult<std::vector<FlowDescriptor>> SqliteJournal::flows_by_entrypoint(
    std::string_view entrypoint) {
  trov_core_api::MutexLock lock(mu_);
  auto st = statement(kFlowsByEntrypoint);
  if (!st) return unexpected(Error(std::move(st).error()));
  StatementUse s(**st);
  s->bind(1, entrypoint);
  return collect_flows(*s);
}

JournalResult<std::vector<std::pair<int64_t, KeyedStep>>> SqliteJournal::numbered_steps(const FlowId& flow_id,
                                                                                        int64_t from_seq) {
  trov_core_api::MutexLock lock(mu_);
  auto st = statement(kStepsFrom);
  if (!st) return unexpected(Error(std::move(st).error()));
  StatementUse s(**st);
  s->bind(1, flow_id.str());
  s->bind(2, from_seq);
  std::vector<std::pair<int64_t, std::pair<std::string, StepRowData>>> rows;
  for (;;) {
    auto more = s->step();
    if (!more) return unexpected(Error(std::move(more).error()));
    if (!*more) break;
    auto row = keyed_step_row(*s);
    if (!row) return unexpected(Error(std::move(row).error()));
    auto seq = s->integer(8);
    if (!seq) return unexpected(Error(std::move(seq).error()));
    rows.emplace_back(*seq, std::move(row).value());
  }
  std::vector<std::pair<int64_t, KeyedStep>> out;
  out.reserve(rows.size());
  for (auto& [seq, keyed] : rows) {
    auto step = step_from_row(std::move(keyed.second));
    if (!step) return unexpected(std::move(step).error());
    out.emplace_back(seq, KeyedStep(StepKey(std::move(keyed.first)), std::move(step).value()));
  }
  return out;
}

}  // namespace trov_journal
