#include "trovrun_core/engine/settle.h"

#include "trovrun_core/engine/breaker.h"
#include "trovrun_core/engine/engine.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

void settle(Call& call, CallResult result) {
  Outcome& o = call.outcome;
  const bool ok = result.ok();
  if (ok) {
    o.ok = true;
    o.payload = std::move(result).value();
  } else {
    o.ok = false;
    o.error = std::move(result).error();
  }
  const std::string& target = call.request.target;
  const uint64_t now = call.engine.elapsed_ms();
  std::optional<BreakerTransition> transition;
  call.engine.with_state([&](State& s) {
    TargetMetrics& m = *call.metrics;
    (ok ? m.successes : m.failures) += 1;
    if (call.policy.breaker) {
      if (auto it = s.breakers.find(target); it != s.breakers.end()) {
        transition = it->second.record(*call.policy.breaker, call.admission, ok, now);
      }
    }
    o.breaker = s.breaker_state(target, now);
  });
  if (transition) announce(target, *transition);
}

}  // namespace trovrun_core::engine
