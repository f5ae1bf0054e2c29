// The circuit breaker: fails calls fast while a target is considered down, lets
// probes through after a cooldown, and opens or closes on the results it sees.
//
// Two modes. Count mode opens after `failures` consecutive failures. Rate mode opens
// when, over the samples of the last `window` milliseconds, at least `min_calls`
// (10 when unset) were seen and the failed share reached `failure_rate`. A section
// that picks neither is count mode with a threshold of 5.
//
// Times are engine milliseconds (LayerContext::now_ms), so a paused handle runs
// cooldowns and windows in virtual time.
//
// States of one target's breaker, held in `open_until` (the clock only moves it
// from open to half-open):
//
//            record(failure past the threshold or rate)
//   closed ─────────────────────────────────────────────> open   (open_until set, now < it)
//     ^                                                     │
//     │ record(success): any call, probe or not            │ now reaches open_until
//     │                                                     v
//     └───────────────────────────────────────────── half-open (open_until set, now >= it)
//                                                           │
//              record(failure of a probe): a fresh cooldown │──> open
//
// `admit` reads the state (Closed, Rejected while open, HalfOpen: every call then
// is a probe) and never changes it; `record` (with `open`) performs every
// transition, and returns the one it made.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "trov_core_api/policy.h"
#include "trovrun_core/engine/detail/call.h"
#include "trovrun_core/engine/detail/target_table.h"

namespace trovrun_core::engine {

struct BreakerMode {
  bool rate = false;
  uint64_t threshold = 5;  // count mode: consecutive failures that open it
  uint64_t window_ms = 0;  // rate mode
  double failure_rate = 1.0;
  uint32_t min_calls = 10;

  static BreakerMode of(const trov_core_api::BreakerPolicy& policy);
};

enum class BreakerTransition : uint8_t { Opened, Closed };

struct Breaker {
  // Rate-mode samples (instant, failed), oldest first, and how many of them failed.
  std::deque<std::pair<uint64_t, bool>> window;
  uint64_t window_failures = 0;
  uint64_t consecutive_failures = 0;
  // Set while open, and still set through the half-open period after it has passed,
  // until the next settlement.
  std::optional<uint64_t> open_until;
  uint64_t opens = 0;

  bool open_at(uint64_t now) const { return open_until && now < *open_until; }

  // What a call arriving at `now` may do. Does not change the breaker: every call
  // that arrives after the cooldown and before the next settlement is a probe.
  Admission admit(uint64_t now) const;

  // Takes a settled call's result into account; returns the transition it caused.
  std::optional<BreakerTransition> record(const trov_core_api::BreakerPolicy& policy,
                                          Admission verdict, bool success, uint64_t now);

 private:
  void open(const trov_core_api::BreakerPolicy& policy, uint64_t now);
  void prune(uint64_t now, uint64_t window_ms);
};

// The breaker layer: owns the breakers, one per target that has used one.
class Breakers {
 public:
  // Admission for a call whose policy has a breaker (Closed otherwise). A
  // rejection fills the outcome's error (TROV-E012) and `breaker`, and counts the
  // call as a failure of its target; nothing else of the breaker changes.
  Admission admit(Call& call);

  // Settlement's part: takes the settled call's result into account (when its
  // policy has a breaker and the target has one) and returns the target's state
  // at `now`, as the outcome reports it. A transition is logged after the table's
  // lock has been released.
  trov_core_api::BreakerState settle(const Call& call, bool success, uint64_t now);

  // "open" while the target's breaker is inside its cooldown at `now`, else
  // "closed" (also for a target without a breaker, and during half-open).
  trov_core_api::BreakerState state(std::string_view target, uint64_t now) const;
  // How many times the target's breaker has opened.
  uint64_t opens(std::string_view target) const;

 private:
  TargetTable<Breaker> table_;
};

}  // namespace trovrun_core::engine
