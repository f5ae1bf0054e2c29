// The journal on a PostgreSQL database, shared by many processes on many machines:
// one flow's lease holds fleet-wide and any process can resume any flow.
//
// Connection model: a pool of up to eight connections (pg_pool.h), used on the
// calling thread. An operation checks a connection out, sends its one statement
// and reads the answer itself, then gives the connection back: a statement costs
// its round trip and no thread hand-off. Up to eight statements run at once per
// journal; a ninth caller waits for a connection to come back. Each statement
// commits before the call returns, so a thread that makes two calls in a row sees
// the first one's effect in the second, whichever connection either used.
//
// Statements: each is prepared on a connection the first time that connection
// sends it and executed by name from then on (pg_conn.h), so the server parses
// and plans it once per session.
//
// Durability: every statement commits synchronously (as the server is configured)
// except a fenced write asked for as Durability::Relaxed, whose statement turns
// synchronous_commit off for its own transaction: the server acknowledges it
// before its WAL is flushed, and a crash of the server or the machine may lose it.
//
// Time: "now" is the database server's clock, read inside the statement, so the
// processes of a fleet agree on lease expiry whatever their own clocks say. No
// Clock is involved.
//
// Schema: the idempotent PostgreSQL script runs at every opening, under a
// session-level advisory lock with one fixed key, so processes that open one new
// database at the same moment all succeed.
//
// A connection found broken (the server restarted) connects again, and prepares
// its statements again, before its next statement. The statement that found it
// broken is sent once more on the new connection when it is idempotent (every
// read, every upsert, every lease write but the completion and the take-over);
// otherwise its failure is reported.
//
// A forked child inherits the journal but not the right to its connections (their
// sockets are the parent's sessions): there every operation fails at once with
// WorkerGone, and releasing the journal closes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "trov_journal/journal.h"

namespace trov_journal {

namespace pg {
class Connection;
class Pool;
struct ConnectParams;
struct Statement;
}  // namespace pg

// The server's wall clock in milliseconds since the epoch, as SQL.
#define TROV_PG_NOW_MS "(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT"

class PostgresJournal final : public Journal {
 public:
  // The most connections (and statements at once) of a journal opened for writing.
  static constexpr size_t kConnections = 8;
  // The advisory lock key of schema set-up: the ASCII bytes "trovjrnl", most
  // significant first. Every process of the system uses it.
  static constexpr int64_t kSchemaLockKey = 0x74726f766a726e6c;

  // Parses the connection string (a postgres:// URL or key=value pairs; 10 seconds
  // of connect time-out unless it names one; TLS as its sslmode says), makes the
  // first connection, sets up the schema on it and sweeps expired cache entries (a
  // failure of the sweep is ignored). Further connections are made as concurrent
  // callers need them. A failure is returned as a Postgres error.
  static JournalResult<std::shared_ptr<PostgresJournal>> open(const std::string& conninfo);

  // The SQLSTATE of open_read_only's failure on a database without the journal's
  // tables (PostgreSQL's undefined_table).
  static constexpr std::string_view kNoJournalState = "42P01";

  // Opens the journal for a reader that must not change the database (the
  // command line): one connection, whose session is read-only (pg::make_read_only),
  // so any write fails on the server; no schema set-up and no cache sweep. A
  // database without the flows and steps tables fails with a Postgres error of
  // SQLSTATE kNoJournalState.
  static JournalResult<std::shared_ptr<PostgresJournal>> open_read_only(const std::string& conninfo);

  PostgresJournal(const PostgresJournal&) = delete;
  PostgresJournal& operator=(const PostgresJournal&) = delete;
  // Closes the connections. No call may be under way (every caller holds the
  // journal while it calls).
  ~PostgresJournal() override;

  // Connections made so far (at most kConnections).
  size_t connections() const;

  // The statement of a fenced step write, and of a fenced completion, for a
  // durability: Relaxed ones turn synchronous_commit off for their transaction.
  static const pg::Statement& fenced_step_statement(Durability durability);
  static const pg::Statement& fenced_completion_statement(Durability durability);

  JournalResult<FlowId> begin_flow(const NewFlow& flow) override;
  JournalStatus record_step(const FlowId& flow_id, uint64_t seq, const StepKey& key,
                            const StepOutcome& outcome) override;
  JournalResult<std::optional<StepOutcome>> lookup_step(const FlowId& flow_id, uint64_t seq,
                                                        const StepKey& key) override;
  JournalResult<std::optional<KeyedStep>> step_at(const FlowId& flow_id, uint64_t seq) override;
  JournalResult<std::optional<FlowDescriptor>> get_flow(const FlowId& flow_id) override;
  JournalStatus complete_flow(const FlowId& flow_id, FlowStatus status) override;
  JournalResult<std::vector<FlowDescriptor>> incomplete_flows(bool expired) override;
  // The addition now + ttl happens on the server: a sum beyond the BIGINT range
  // fails with a Postgres error instead of saturating.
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

 private:
  JournalResult<std::vector<std::pair<int64_t, KeyedStep>>> numbered_steps(const FlowId& flow_id,
                                                                          int64_t from_seq) override;

  PostgresJournal(pg::ConnectParams params, size_t connections);

  // Runs `work(connection)` on a connection checked out of the pool, on this
  // thread; a Postgres error when no connection could be made, WorkerGone in a
  // forked child.
  template <class F>
  auto exec(F work) -> decltype(work(std::declval<pg::Connection&>()));

  std::unique_ptr<pg::Pool> pool_;
  const int owner_pid_;  // the process whose connections these are
};

}  // namespace trov_journal
