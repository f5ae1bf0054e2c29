// The resilience kernel: one per handle, shared by every thread and task that calls
// through it.
//
// Locking: all mutable per-target state sits behind one plain mutex, the policy and
// the raw document behind read-write locks, the journal in its own slot. Each is held
// for a short synchronous section and never two at once on the call path; none is
// held across a wait, an effect or a log record (a raising effect cannot leave a lock
// behind, and a slow one blocks nobody else).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "trov_core_api/error_code.h"
#include "trov_core_api/json.h"
#include "trov_core_api/policy.h"
#include "trov_core_api/records.h"
#include "trov_core_api/result.h"
#include "trovrun_core/engine/breaker.h"
#include "trov_journal/journal.h"
#include "trovrun_core/engine/clock.h"
#include "trovrun_core/engine/driver.h"
#include "trovrun_core/engine/metrics.h"
#include "trovrun_core/engine/task.h"
#include "trovrun_core/engine/throttle.h"

namespace trovrun_core::engine {

// Hashes std::string and std::string_view alike, so lookups by a view need no copy.
struct TargetHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TargetMap = std::unordered_map<std::string, V, TargetHash, std::equal_to<>>;

// Everything that changes from call to call. Entries are created on a target's first
// use and never removed; configuring does not reset them.
struct State {
  TargetMap<TokenBucket> buckets;
  TargetMap<Breaker> breakers;
  uint64_t call_counter = 0;
  // Ordered by byte-wise key comparison: the report lists targets in this order.
  std::map<std::string, TargetMetrics, std::less<>> metrics;

  TargetMetrics& metrics_for(std::string_view target);
  TokenBucket& bucket_for(std::string_view target);
  Breaker& breaker_for(std::string_view target);
  // "open" while the target's breaker is inside its cooldown at `now`, else
  // "closed" (also for a target without a breaker, and during half-open).
  trov_core_api::BreakerState breaker_state(std::string_view target, uint64_t now) const;
};

// The journal the engine caches through and flows run over, and the policy
// location it was selected from (none when the handle attached it at construction).
struct JournalSlot {
  trov_journal::SharedJournal journal;
  std::optional<std::string> selected_from;
};

class Engine {
 public:
  // `clock` is the handle's clock (real or paused); the engine's own zero is the
  // clock's reading at construction.
  explicit Engine(std::shared_ptr<EngineClock> clock);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one call through the layer chain. Never fails: every failure of the call is
  // inside the outcome. (A driver may still throw to abandon the call, e.g. when the
  // user interrupts it; the chain is exception-safe.)
  Task<trov_core_api::Outcome> execute(trov_core_api::Request request, Driver& driver);

  // Whole milliseconds since the engine was created, on the handle's clock.
  uint64_t elapsed_ms() const;
  const EngineClock& clock() const { return *clock_; }

  // Counts the call and builds its working outcome with a fresh trace id.
  // `metrics` receives the target's counters, for the call's later updates.
  trov_core_api::Outcome begin_call(std::string_view target, TargetMetrics** metrics = nullptr);

  // Installs a policy document: reads it, then swaps the typed policy and the raw
  // document. A document that does not fit changes nothing.
  trov_core_api::Status<trov_core_api::TrovError> configure(const trov_core_api::Json& document);

  // The call's layers, resolved once per call under the policy read lock.
  trov_core_api::ResolvedPolicy resolve(std::string_view target) const;

  // The raw layer reader: `key` of the first section (target entry, then
  // defaults.llm for "llm:" targets, then defaults.outbound) that has it, exactly as
  // written (even null); null when none has it.
  trov_core_api::Json layer(std::string_view target, std::string_view key) const;

  std::string resolve_target(std::optional<std::string_view> method, std::string_view host,
                             std::optional<std::string_view> scheme, std::optional<uint16_t> port,
                             std::optional<std::string_view> path) const;
  static const std::vector<std::pair<std::string, std::string>>& known_llm_hosts() {
    return trov_core_api::Policy::known_llm_hosts();
  }
  std::optional<std::string> telemetry_otlp_endpoint() const;

  // The deterministic report: {clock_ms, targets: {key: counters}, v: 1}, targets in
  // byte-wise key order, breaker states as of now.
  trov_core_api::Json report();
  trov_core_api::NondeterminismResponse nondeterminism_response() const;

  // Makes `journal` the engine's journal, with no policy location remembered, so
  // that a later policy `journal` key always opens a new one.
  void attach_journal(trov_journal::SharedJournal journal);
  // The current journal, if any (shared: a replaced journal stays alive for whoever
  // still holds it).
  trov_journal::SharedJournal current_journal() const;

  // Runs `fn(State&)` under the state lock.
  template <class F>
  decltype(auto) with_state(F&& fn) {
    std::lock_guard<std::mutex> lock(state_mu_);
    return fn(state_);
  }

 private:
  // The layers, for a call already counted by `begin_call`.
  Task<trov_core_api::Outcome> run_chain(const trov_core_api::Request& request, Driver& driver,
                                         trov_core_api::Outcome outcome, TargetMetrics* metrics);

  std::shared_ptr<EngineClock> clock_;
  uint64_t start_ms_;
  mutable std::shared_mutex policy_mu_;
  trov_core_api::Policy policy_;
  mutable std::shared_mutex raw_mu_;
  trov_core_api::Json raw_policy_;  // null until the first configure
  mutable std::shared_mutex journal_mu_;
  JournalSlot journal_slot_;
  mutable std::mutex state_mu_;
  State state_;
};

}  // namespace trovrun_core::engine
