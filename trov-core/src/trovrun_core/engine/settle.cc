#include "trovrun_core/engine/settle.h"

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
  call.engine.with_state([&](State& s) {
    TargetMetrics& m = s.metrics_for(call.request.target);
    (ok ? m.successes : m.failures) += 1;
  });
}

}  // namespace trovrun_core::engine
