/*
 * Writes the attempts' final result into the call's outcome, either the payload or the error. It
 * then counts a success or a failure for the target and lets the breaker settle the call at the
 * current time, recording its answer in the outcome.
 */
#include "trovrun_core/engine/detail/settle.h"


namespace trovrun_core::engine {

using namespace trov_core_api;

void settle(Call& call, CallResult&& result, Breakers& breakers) {
  Outcome& o = call.outcome;
  const bool ok = result.ok();
  if (ok) {
    o.ok = true;
    o.payload = std::move(result).value();
  } else {
    o.ok = false;
    o.error = std::move(result).error();
  }
  bump(ok ? call.metrics->successes : call.metrics->failures);
  o.breaker = breakers.settle(call, ok, call.ctx.now_ms());
}

}  // namespace trovrun_core::engine
