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

#include "trov_core_api/json.h"
#include "trov_core_api/records.h"
#include "trovrun_core/engine/clock.h"
#include "trovrun_core/engine/driver.h"
#include "trovrun_core/engine/metrics.h"
#include "trovrun_core/engine/task.h"

namespace trovrun_core::engine {

struct State {
  uint64_t call_counter = 0;
  // Ordered by byte-wise key comparison: the report lists targets in this order.
  std::map<std::string, TargetMetrics, std::less<>> metrics;

  TargetMetrics& metrics_for(std::string_view target);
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
  trov_core_api::Outcome begin_call(std::string_view target);

  // Runs `fn(State&)` under the state lock.
  template <class F>
  decltype(auto) with_state(F&& fn) {
    std::lock_guard<std::mutex> lock(state_mu_);
    return fn(state_);
  }

 private:
  Task<trov_core_api::Outcome> run_chain(const trov_core_api::Request& request, Driver& driver);

  std::shared_ptr<EngineClock> clock_;
  uint64_t start_ms_;
  mutable std::mutex state_mu_;
  State state_;
};

}  // namespace trovrun_core::engine
