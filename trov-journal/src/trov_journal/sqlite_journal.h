// The default journal: one SQLite database file shared through one connection.
//
// All users of one SqliteJournal (engine calls, flow steps, the lease heartbeat,
// the Python module's reads) serialise on its lock, which is held while a
// statement runs and its rows are read and converted. Between processes SQLite's
// file locks apply: the file is in WAL mode, so readers proceed while one writer
// writes, and each statement waits up to 5000 ms for another process's write
// lock before failing.
//
// Durability. Commits run with synchronous = NORMAL: a commit is in the log's
// file (the system's cache) when the statement returns, so it survives a crash of
// the process, not of the machine. A fenced write asked for Durability::Power is
// synced before it returns: it commits like any other, then waits for a sync of
// the log that began after its commit (GroupSync), and the writes of all threads
// that commit while one sync runs share the next one. Relaxed and Process writes
// never sync; they are made durable by the next sync that follows them, as the log
// is synced as a whole. Why a commit is durable once such a sync has ended, even
// though other connections may checkpoint and reuse the log meanwhile, is told at
// change_one_durably.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "trov_core_api/mutex.h"
#include "trov_journal/clock.h"
#include "trov_journal/journal.h"
#include "trov_journal/sqlite_db.h"

namespace trov_journal {

// Applied at every opening, before anything else is read. The schema's CHECK sets
// still hold every other connection to the file; this one writes only the values
// of the record types, and SQLite would otherwise build a temporary table per IN
// list on every step write (about 40% of a live step's write time).
inline constexpr std::string_view kSqliteConnectionSettings =
    "PRAGMA busy_timeout = 5000;\nPRAGMA journal_mode = WAL;\nPRAGMA foreign_keys = ON;\n"
    "PRAGMA synchronous = NORMAL;\nPRAGMA ignore_check_constraints = ON;";

// Read-write, create when missing, URI file names ("file:..."), and no SQLite
// connection mutex: the journal's own lock serialises all use.
int sqlite_open_flags();

// True when the database has a table called `name`.
sqlite::SqlResult<bool> table_exists(sqlite::Connection& conn, std::string_view name);

// Opens a connection to `path`, applies `settings`, and creates the schema when the
// file has no `flows` table, inside BEGIN IMMEDIATE so that of several processes
// opening a new file at once exactly one creates the tables. A failure whose
// primary code is SQLITE_BUSY or SQLITE_LOCKED is retried, up to 8 attempts in
// all, sleeping 5 ms times the attempt number in between; any other failure is
// returned at once. `settings` is the fixed batch except in tests, which shorten
// the busy timeout.
sqlite::SqlResult<sqlite::Connection> open_and_init_with_retry(
    const std::string& path, std::string_view settings = kSqliteConnectionSettings);

class SqliteJournal final : public Journal {
 public:
  // Opens or creates the journal at `path`, used unchanged: relative to the
  // current directory, a "file:" text is a URI, and no directory is created.
  // Sweeps cache entries that expired by now; a failing sweep is ignored. The
  // error is always the Sqlite variant. Without a clock, the system clock is used.
  static JournalResult<std::shared_ptr<SqliteJournal>> open(
      const std::string& path, std::shared_ptr<const Clock> clock = nullptr);

  SqliteJournal(sqlite::Connection conn, std::shared_ptr<const Clock> clock);

  JournalResult<FlowId> begin_flow(const NewFlow& flow) override;
  JournalStatus record_step(const FlowId& flow_id, uint64_t seq, const StepKey& key,
                            const StepOutcome& outcome) override;
  JournalResult<std::optional<StepOutcome>> lookup_step(const FlowId& flow_id, uint64_t seq,
                                                        const StepKey& key) override;
  JournalResult<std::optional<KeyedStep>> step_at(const FlowId& flow_id, uint64_t seq) override;
  JournalResult<std::optional<FlowDescriptor>> get_flow(const FlowId& flow_id) override;
  JournalStatus complete_flow(const FlowId& flow_id, FlowStatus status) override;
  JournalResult<std::vector<FlowDescriptor>> incomplete_flows(bool expired) override;
  JournalResult<bool> acquire_lease(const FlowId& flow_id, std::string_view holder,
                                    TtlMs ttl) override;
  JournalResult<bool> renew_lease(const FlowId& flow_id, std::string_view holder, TtlMs ttl) override;
  JournalResult<bool> release_lease(const FlowId& flow_id, std::string_view holder) override;
  JournalResult<bool> take_over_lease(const FlowId& flow_id, std::string_view from_holder,
                                      std::string_view holder, TtlMs ttl) override;
  JournalResult<bool> record_step_under_lease(const FlowId& flow_id, std::string_view holder, uint64_t seq,
                                              const StepKey& key, const StepOutcome& outcome,
                                              Durability durability) override;
  JournalResult<bool> complete_flow_under_lease(const FlowId& flow_id, std::string_view holder,
                                                FlowStatus status, Durability durability) override;
  JournalStatus put_cache(const CacheKey& key, const Bytes& value, TtlMs ttl) override;
  JournalResult<std::optional<Bytes>> get_cache(const CacheKey& key) override;
  JournalResult<std::vector<FlowDescriptor>> flows_by_entrypoint(
      std::string_view entrypoint) override;

  const Clock& clock() const { return *clock_; }

 public:
  enum StatementId : size_t {
    kBeginFlow,
    kRecordStep,
    kLookupStep,
    kStepAt,
    kGetFlow,
    kCompleteFlow,
    kIncompleteExpired,
    kIncompleteAll,
    kAcquireLease,
    kPutCache,
    kGetCache,
    kFlowsByEntrypoint,
    kStepsFrom,
    kRenewLease,
    kReleaseLease,
    kRecordStepUnderLease,
    kTakeOverLease,
    kCompleteFlowUnderLease,
    kStatementCount,
  };

 private:
  JournalResult<std::vector<std::pair<int64_t, KeyedStep>>> numbered_steps(const FlowId& flow_id,
                                                                          int64_t from_seq) override;

  // Runs statement `id` with `bind(statement)` under the lock: whether it changed
  // exactly one row (the answer of every conditional write).
  template <class Bind>
  JournalResult<bool> change_one(StatementId id, Bind&& bind);
  // change_one with mu_ held by the caller.
  template <class Bind>
  JournalResult<bool> change_one_locked(StatementId id, Bind&& bind) TROV_REQUIRES(mu_);
  // change_one, returning only once the change is as durable as `durability` asks.
  template <class Bind>
  JournalResult<bool> change_one_durably(StatementId id, Durability durability, Bind&& bind);

  // How a write that must survive a power cut is made durable on this file.
  enum class PowerSync : uint8_t {
    Unknown,     // not looked at yet
    Wal,         // the file is in WAL mode: the log is synced after the commit
    EachCommit,  // another journal mode (WAL refused): every commit syncs (synchronous = EXTRA)
    Nothing,     // an in-memory or temporary database: nothing of it survives anyway
  };
  // Finds out the above at the first such write, and refuses once a sync failed.
  sqlite::SqlStatus prepare_power_sync() TROV_REQUIRES(mu_);

  // The cached statement, prepared on first use.
  sqlite::SqlResult<sqlite::Statement*> statement(StatementId id) TROV_REQUIRES(mu_);

  // Held while a statement runs and its rows are read: the connection, its cached
  // statements and the connection's change count belong to whoever holds it.
  trov_core_api::Mutex mu_;
  sqlite::Connection conn_ TROV_GUARDED_BY(mu_);
  // Declared after the connection so they are finalized first.
  std::array<std::optional<sqlite::Statement>, kStatementCount> statements_ TROV_GUARDED_BY(mu_);
  std::shared_ptr<const Clock> clock_;

  PowerSync power_sync_ TROV_GUARDED_BY(mu_) = PowerSync::Unknown;
  // Set under mu_ before the first ticket is taken, then never changed: every
  // thread that syncs it holds a ticket taken under mu_ after it was set.
  std::unique_ptr<sqlite::WalFile> wal_;
  sqlite::GroupSync group_;
};

}  // namespace trov_journal
