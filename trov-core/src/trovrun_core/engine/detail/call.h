// The working record of one call as it moves through the layers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "trov_core_api/json.h"
#include "trov_core_api/policy.h"
#include "trov_core_api/records.h"
#include "trov_core_api/result.h"
#include "trovrun_core/engine/driver.h"
#include "trovrun_core/engine/detail/layer_context.h"
#include "trovrun_core/engine/detail/metrics.h"
#include "trovrun_core/engine/detail/target.h"

namespace trovrun_core::engine {

// The breaker's answer to a call about to run.
enum class Admission : uint8_t {
  Closed,     // no breaker, or the breaker is not open: run normally
  HalfOpen,   // the cooldown has passed: run as a probe
  Rejected,   // open: fail fast without an attempt
};

// One call's working record. Owned by the chain's frame and touched only by the
// coroutines of that chain, one step at a time, so it needs no lock of its own.
struct Call {
  const LayerContext& ctx;
  const trov_core_api::Request& request;
  Driver& driver;
  trov_core_api::Outcome& outcome;
  std::optional<trov_core_api::TraceRef> trace;
  // Resolved at the start of the call (never null after that); the call keeps it to
  // its end even if the policy changes.
  std::shared_ptr<const trov_core_api::ResolvedPolicy> policy;
  // The resolved retry section, or the default retry policy when the target has none.
  const trov_core_api::RetryPolicy* retry = nullptr;
  // The target's entry (its table never drops one, so the address is stable): its
  // counters (relaxed atomics) and where its layer state lives.
  TargetEntry* target = nullptr;
  TargetMetrics* metrics = nullptr;  // &target->metrics
  // The breaker's verdict at admission; settlement needs to know whether this call
  // was a half-open probe.
  Admission admission = Admission::Closed;
  // Whether a layer needs the success payload as JSON (see AttemptOutput).
  bool want_json = false;
};

// Hands the event that `make` builds to the live feed, stamped with the engine's
// time. Without a feed nothing is built.
template <class Make>
void emit(const Call& call, Make&& make) {
  if (EventHook* hook = call.ctx.events) hook->emit(call.ctx.now_ms(), make());
}

// What the attempt (or poll) loop ends with: the success payload or the terminal
// error of the call.
using CallResult = trov_core_api::Result<trov_core_api::Payload, trov_core_api::OutcomeError>;

}  // namespace trovrun_core::engine
