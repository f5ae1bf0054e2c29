// The Journal interface: the system's only durable state.
//
// One row per durable flow, one row per journaled step, and the entries of the
// persistent response cache. Every operation is one statement in autocommit mode,
// is safe to call from many threads at once, and blocks until the database
// answers. Not finding a row is never an error: optional results are empty, lists
// are empty, complete_flow succeeds and acquire_lease yields false.
//
// "now" below is read once per operation: from the journal's Clock (SQLite) or
// from the database server (PostgreSQL).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trov_journal/error.h"
#include "trov_journal/types.h"

namespace trov_journal {

class Journal {
 public:
  virtual ~Journal() = default;

  // Inserts the flow as running, unleased, created_at = updated_at = now. An
  // existing row is left exactly as it is (its code hash included). Returns the
  // argument's flow id either way.
  virtual JournalResult<FlowId> begin_flow(const NewFlow& flow) = 0;

  // Inserts the step at (flow_id, seq), or overwrites every column of an existing
  // one except started_at, which keeps its first value. The caller supplies both
  // timestamps. Fails with a storage error when the flow has no row, and with
  // Corrupt ("seq") for a seq above the signed 64-bit range, before any database
  // access.
  virtual JournalStatus record_step(const FlowId& flow_id, uint64_t seq, const StepKey& key,
                                    const StepOutcome& outcome) = 0;

  // The step at (flow_id, seq) when its key equals `key`.
  virtual JournalResult<std::optional<StepOutcome>> lookup_step(const FlowId& flow_id,
                                                                uint64_t seq,
                                                                const StepKey& key) = 0;

  // The step at (flow_id, seq) with its key, whatever the key.
  virtual JournalResult<std::optional<KeyedStep>> step_at(const FlowId& flow_id,
                                                          uint64_t seq) = 0;

  virtual JournalResult<std::optional<FlowDescriptor>> get_flow(const FlowId& flow_id) = 0;

  // Sets the status, updated_at = now, and clears the lease, unless the flow is
  // completed: a completed flow never changes again. Any other status may become
  // any status, running included.
  virtual JournalStatus complete_flow(const FlowId& flow_id, FlowStatus status) = 0;

  // Unfinished flows ordered by flow id: with `expired`, the running and failed
  // ones whose lease is absent or ended before now (free to be resumed); otherwise
  // every flow not completed, whatever its lease (running, failed and dead).
  virtual JournalResult<std::vector<FlowDescriptor>> incomplete_flows(bool expired) = 0;

  // Takes the lease of a running or failed flow for `holder` until now + ttl
  // (saturating) when nobody else holds a live one: it is unleased, has no expiry,
  // its expiry is before now, or it is `holder`'s already (so a resent take is
  // harmless). A failed flow becomes running. True exactly when the row changed.
  virtual JournalResult<bool> acquire_lease(const FlowId& flow_id, std::string_view holder,
                                            TtlMs ttl) = 0;

  // Takes the lease of a running or failed flow from `from_holder`, whatever its
  // expiry, for `holder` until now + ttl: for a holder known to be dead (a process
  // of this machine that no longer exists). True exactly when the row still named
  // `from_holder` and changed.
  virtual JournalResult<bool> take_over_lease(const FlowId& flow_id, std::string_view from_holder,
                                              std::string_view holder, TtlMs ttl) = 0;

  // ---- Writes fenced by a lease ----------------------------------------------
  // Each checks, in the same statement as its write, that `holder` still holds a
  // live lease of the running flow (lease_holder = holder, lease_expires >= now),
  // and writes nothing otherwise: false means the lease is lost, not that the
  // database failed. A write that lands is idempotent, so resending one after a
  // broken connection is safe.

  // Extends `holder`'s own live lease to now + ttl. Never takes over a lapsed
  // lease, even one that names `holder`: a run whose lease lapsed has lost it.
  virtual JournalResult<bool> renew_lease(const FlowId& flow_id, std::string_view holder, TtlMs ttl) = 0;

  // Clears `holder`'s lease (live or lapsed) of a running flow, so that another
  // entry may take the flow at once; the flow stays running.
  virtual JournalResult<bool> release_lease(const FlowId& flow_id, std::string_view holder) = 0;

  // record_step, under `holder`'s live lease, as durable as `durability` asks.
  virtual JournalResult<bool> record_step_under_lease(const FlowId& flow_id, std::string_view holder,
                                                      uint64_t seq, const StepKey& key,
                                                      const StepOutcome& outcome, Durability durability) = 0;

  // complete_flow, under `holder`'s live lease (so never of a completed or dead
  // flow); clears the lease; as durable as `durability` asks.
  virtual JournalResult<bool> complete_flow_under_lease(const FlowId& flow_id, std::string_view holder,
                                                        FlowStatus status, Durability durability) = 0;

  // Stores or replaces the entry, expiring at now + ttl (saturating).
  virtual JournalStatus put_cache(const CacheKey& key, const Bytes& value, TtlMs ttl) = 0;

  // The entry's value when it expires after now. Never deletes: expired entries are
  // swept only when a journal is opened.
  virtual JournalResult<std::optional<Bytes>> get_cache(const CacheKey& key) = 0;

  // Every flow of the entry point, whatever its status, ordered by created_at.
  virtual JournalResult<std::vector<FlowDescriptor>> flows_by_entrypoint(
      std::string_view entrypoint) = 0;

  // Every step of the flow, ordered by seq.
  JournalResult<std::vector<KeyedStep>> steps_for_flow(const FlowId& flow_id);

  // The steps of the flow at `from_seq` and after, with their seqs, ordered by seq:
  // a resumed run reads its history in one statement instead of step by step. A
  // `from_seq` above the signed 64-bit range is Corrupt ("seq"), as in record_step.
  JournalResult<std::vector<NumberedStep>> steps_from(const FlowId& flow_id, uint64_t from_seq);

 protected:
  // The one read behind both lists: the steps at `from_seq` (any stored value) and
  // after, with their seqs, ordered by seq; one bad row fails the whole list.
  virtual JournalResult<std::vector<std::pair<int64_t, KeyedStep>>> numbered_steps(const FlowId& flow_id,
                                                                                  int64_t from_seq) = 0;
};

// The handle through which the engine, flows, heartbeat threads and the Python
// module share one journal; the journal closes when the last holder lets go.
using SharedJournal = std::shared_ptr<Journal>;

}  // namespace trov_journal
