// The resilience kernel: one per handle, shared by every thread and task that calls
// through it. It composes the pieces and runs the layer chain; each layer owns its
// own state.
//
// Locking: the policy store, the table of targets (their counters and the policy
// each last resolved to), the token buckets, the breakers and the journal slot each
// have a lock of their own. A call finds its target's entry once, and through it
// its bucket and breaker without looking them up again. Each lock is held for a short
// synchronous section, never two at once and never across a wait, an effect, an
// event or a log record (a raising effect cannot leave a lock behind, and a slow
// one blocks nobody else). Counters are relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trov_core_api/mutex.h"
#include "trov_core_api/error_code.h"
#include "trov_core_api/json.h"
#include "trov_core_api/policy.h"
#include "trov_core_api/records.h"
#include "trov_core_api/result.h"
#include "trov_journal/journal.h"
#include "trovrun_core/engine/detail/breaker.h"
#include "trovrun_core/engine/detail/call_run.h"
#include "trovrun_core/engine/detail/cache.h"
#include "trovrun_core/engine/clock.h"
#include "trovrun_core/engine/driver.h"
#include "trovrun_core/engine/detail/layer_context.h"
#include "trovrun_core/engine/detail/metrics.h"
#include "trovrun_core/engine/detail/policy_store.h"
#include "trovrun_core/engine/detail/target_table.h"
#include "trovrun_core/engine/task.h"
#include "trovrun_core/engine/detail/throttle.h"
#include "trovrun_core/journal_backend/detail/journal_backend.h"

namespace trovrun_core::engine {

// The journal the engine caches through and flows run over, and the backend a
// policy selected it from (none when the handle attached it at construction, or
// when there is no journal).
struct JournalSlot {
  trov_journal::SharedJournal journal;
  std::optional<journal_backend::JournalBackend> selected_from;
};

class Engine {
 public:
  // `clock` is the handle's clock (real or paused); the engine's own zero is the
  // clock's reading at construction.
  // The live event feed is opened from the environment (see events/sink.h).
  explicit Engine(std::shared_ptr<EngineClock> clock);
  // With `events` as the feed (none: no feed).
  Engine(std::shared_ptr<EngineClock> clock, std::unique_ptr<EventHook> events);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one call through the layer chain. Never fails: every failure of the call is
  // inside the outcome. (A driver may still throw to abandon the call, e.g. when the
  // user interrupts it; the chain is exception-safe.)
  Task<trov_core_api::Outcome> execute(trov_core_api::Request request, Driver& driver);

  // The same chain for a call whose record the caller holds (call_run.h), in two
  // parts. `advance` runs it without any coroutine frame for as long as every step
  // completes at once, and returns true when the call is finished (its outcome in
  // the record), false where something would wait: a throttle wait, a back-off, an
  // attempt the driver answers later, the response cache or polling.
  // `continue_call` then runs it on from that point to its end. Together they give
  // exactly what `execute` gives. Once continue_call has begun, advance is refused.
  bool advance(CallRun& run);
  Task<trov_core_api::Outcome> continue_call(CallRun& run);

  // Whole milliseconds since the engine was created, on the handle's clock.
  uint64_t elapsed_ms() const { return ctx_.now_ms(); }
  const EngineClock& clock() const { return *clock_; }

  // Returns once every event emitted so far is written out (at most a few seconds);
  // at once without a feed.
  void flush_events() {
    if (events_) events_->flush();
  }
  // The feed, or null when it is off.
  const EventHook* events() const { return events_.get(); }

  // Counts the call and builds its working outcome with a fresh trace id.
  // `entry` receives the target's entry, for the call's later updates, and
  // `policy` the target's policy when its entry still holds the current one.
  trov_core_api::Outcome begin_call(std::string_view target, TargetEntry** entry = nullptr,
                                    std::shared_ptr<const trov_core_api::ResolvedPolicy>* policy = nullptr);

  PolicyStore& policies() { return policies_; }
  const PolicyStore& policies() const { return policies_; }
  // Installs a policy document: reads it (TROV-E001 with the field's path), then,
  // when it names a `journal` location, switches to that journal (unless the slot
  // already holds the same one; TROV-E040 when it cannot be opened), then swaps the
  // policy. A failure at any step changes nothing, neither journal nor policy.
  // Opening a journal may take seconds (a PostgreSQL server that does not answer):
  // call it without the interpreter lock.
  trov_core_api::Status<trov_core_api::TrovError> configure(const trov_core_api::Json& document);
  trov_core_api::Json layer(std::string_view target, std::string_view key) const {
    return policies_.layer(target, key);
  }
  std::string resolve_target(std::optional<std::string_view> method, std::string_view host,
                             std::optional<std::string_view> scheme, std::optional<uint16_t> port,
                             std::optional<std::string_view> path) const {
    return policies_.resolve_target(method, host, scheme, port, path);
  }
  static const std::vector<std::pair<std::string, std::string>>& known_llm_hosts() {
    return trov_core_api::Policy::known_llm_hosts();
  }

  // The deterministic report: {clock_ms, targets: {key: counters}, v: 1}, targets in
  // byte-wise key order, breaker states as of now.
  trov_core_api::Json report() const;

  // Makes the journal at `location` the engine's journal, as `configure` does for a
  // document's `journal` key.
  trov_core_api::Status<trov_core_api::TrovError> select_journal(
      const trov_core_api::JournalLocation& location);
  // Makes `journal` the engine's journal, with no policy location remembered, so
  // that a later policy `journal` key always opens a new one.
  void attach_journal(trov_journal::SharedJournal journal);
  // The current journal, if any (shared: a replaced journal stays alive for whoever
  // still holds it).
  trov_journal::SharedJournal current_journal() const;

 private:
  friend class CallRun;

  // The chain's steps (chain.cc), each taking the record from one stage to the next.
  // The version check and the policy; false when the call ends there.
  bool resolve_policy(CallRun& run);
  // The target's policy from the policy store, kept in its entry for the calls
  // after (begin_call finds it there while the policy has not changed).
  std::shared_ptr<const trov_core_api::ResolvedPolicy> policy_of(TargetEntry& entry, std::string_view target);
  // The response cache; true on a hit (the call ends there).
  bool serve_cached(CallRun& run);
  // The rate limit's plan: to ThrottleWait when the call must wait, else Admit.
  void plan_throttle(CallRun& run);
  // The breaker's admission; false when it rejects the call (the call ends there).
  bool admit_call(CallRun& run);
  // Settlement and the cache's store.
  void settle_call(CallRun& run, CallResult&& result);
  // The call's end: its span's fields and its call_end event.
  void finish_call(CallRun& run);

  // Declared first so that it goes last: dropping it writes out the feed.
  std::unique_ptr<EventHook> events_;
  std::shared_ptr<EngineClock> clock_;  // shared with the handle
  LayerContext ctx_;                    // refers to *clock_
  PolicyStore policies_;
  std::atomic<uint64_t> call_counter_{0};
  TargetTable<TargetEntry> targets_;  // in byte-wise key order, as the report lists them
  Throttle throttle_;
  Breakers breakers_;
  MemoryCache cache_;
  mutable trov_core_api::SharedMutex journal_mu_;
  JournalSlot journal_slot_ TROV_GUARDED_BY(journal_mu_);
};

}  // namespace trovrun_core::engine
