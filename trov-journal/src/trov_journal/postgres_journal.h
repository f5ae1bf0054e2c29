// The journal on a PostgreSQL database, shared by many processes on many machines:
// one flow's lease holds fleet-wide and any process can resume any flow.
//
// Connection model: eight workers (pg_worker.h), each a thread with its own
// connection. An operation copies its arguments into a job, hands it to the next
// worker in strict rotation (not by load), and blocks until the job's reply comes
// back; a slow statement delays only the jobs queued behind it on its worker. Each
// statement commits before its reply is sent, so a thread that makes two calls in
// a row sees the first one's effect in the second.
//
// Time: "now" is the database server's clock, read inside the statement, so the
// processes of a fleet agree on lease expiry whatever their own clocks say. No
// Clock is involved.
//
// Schema: the idempotent PostgreSQL script runs at every opening, under a
// session-level advisory lock with one fixed key, so processes that open one new
// database at the same moment all succeed.
//
// A worker whose connection breaks (the server restarted) connects again. The
// statement that found it broken is sent once more on the new connection when it
// is idempotent (every read, every upsert, every lease write but the completion);
// otherwise its failure is reported.
//
// A forked child inherits the journal but none of its threads: there every
// operation fails at once with WorkerGone (instead of waiting for a thread that does
// not exist), and releasing the journal joins nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "trov_journal/journal.h"

namespace trov_journal {

namespace pg {
class Connection;
class Worker;
}  // namespace pg

// The server's wall clock in milliseconds since the epoch, as SQL.
#define TROV_PG_NOW_MS "(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT"

class PostgresJournal final : public Journal {
 public:
  static constexpr size_t kWorkers = 8;
  // The advisory lock key of schema set-up: the ASCII bytes "trovjrnl", most
  // significant first. Every process of the system uses it.
  static constexpr int64_t kSchemaLockKey = 0x74726f766a726e6c;

  // Parses the connection string (a postgres:// URL or key=value pairs; 10 seconds
  // of connect time-out unless it names one; TLS as its sslmode says), starts the workers one
  // after the other, each connecting before the next starts, sets up the schema
  // (on the first worker) and sweeps expired cache entries (on the second; a
  // failure is ignored). Any other failure shuts the started workers down and is
  // returned: a Postgres error, WorkerSpawn or WorkerGone.
  static JournalResult<std::shared_ptr<PostgresJournal>> open(const std::string& conninfo);

  // The SQLSTATE of open_read_only's failure on a database without the journal's
  // tables (PostgreSQL's undefined_table).
  static constexpr std::string_view kNoJournalState = "42P01";

  // Opens the journal for a reader that must not change the database (the
  // command line): one worker, whose session is read-only (pg::make_read_only),
  // so any write fails on the server; no schema set-up and no cache sweep. A
  // database without the flows and steps tables fails with a Postgres error of
  // SQLSTATE kNoJournalState.
  static JournalResult<std::shared_ptr<PostgresJournal>> open_read_only(const std::string& conninfo);

  PostgresJournal(const PostgresJournal&) = delete;
  PostgresJournal& operator=(const PostgresJournal&) = delete;
  // Closes every worker's queue, then waits for each thread, which finishes the
  // jobs already queued first. Needs nothing but the database connections.
  ~PostgresJournal() override;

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

  PostgresJournal();

  // Runs `work(connection)` as a job on the next worker and waits for its result;
  // WorkerGone when the worker no longer takes jobs or ends before replying.
  template <class T, class F>
  JournalResult<T> exec(F work);

  std::vector<std::unique_ptr<pg::Worker>> workers_;  // fixed once open returns
  std::atomic<uint64_t> next_{0};                     // the rotation
  const int owner_pid_;                               // the process whose threads these are
};

}  // namespace trov_journal
