// The layer chain, in its fixed order.
#include "trovrun_core/engine/attempts.h"
#include "trovrun_core/engine/engine.h"
#include "trovrun_core/engine/settle.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

Task<Outcome> Engine::run_chain(const Request& request, Driver& driver) {
  Outcome outcome = begin_call(request.target);
  Call call{*this, request, driver, outcome, std::nullopt};

  if (request.v != 1) {
    outcome.error = OutcomeError{ErrorCode::E004, ErrorClass::Other, std::nullopt,
                                 "unsupported envelope version " + std::to_string(request.v),
                                 std::nullopt};
    with_state([&](State& s) { s.metrics_for(request.target).failures += 1; });
    co_return outcome;
  }

  call.policy = resolve(request.target);

  CallResult result = co_await run_attempts(call);
  settle(call, std::move(result));
  co_return outcome;
}

}  // namespace trovrun_core::engine
