// The layer chain, in its fixed order.
#include <utility>

#include "trovrun_core/engine/attempts.h"
#include "trovrun_core/engine/breaker.h"
#include "trovrun_core/engine/cache.h"
#include "trovrun_core/engine/engine.h"
#include "trovrun_core/engine/poll.h"
#include "trovrun_core/engine/settle.h"
#include "trovrun_core/engine/throttle.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

Task<Outcome> Engine::run_chain(const Request& request, Driver& driver, Outcome& outcome,
                                TargetMetrics* metrics) {
  Call call{ctx_, request, driver, outcome, std::nullopt};
  call.metrics = metrics;
  if (EventHook* hook = ctx_.events) {
    const uint64_t seq =
        hook->emit(ctx_.now_ms(), events::Event::call_start(outcome.trace_id, request.target, request.op));
    call.trace = TraceRef{hook->run_id(), seq};
  }

  if (request.v != 1) {
    outcome.error = OutcomeError{ErrorCode::E004, ErrorClass::Other, std::nullopt,
                                 "unsupported envelope version " + std::to_string(request.v),
                                 std::nullopt};
    bump(metrics->failures);
    co_return std::move(outcome);
  }

  call.policy = policies_.resolve(request.target);

  // The response cache is consulted here, before any admission: a hit returns at
  // once, neither throttled nor checked against the breaker. A call whose policy
  // has no cache section pays one test for it.
  CachePlan cache_plan;
  if (call.policy->cache) {
    trov_journal::SharedJournal journal;
    if (call.policy->cache->scope == CacheScope::Persistent) journal = current_journal();
    cache_plan = plan_cache(*call.policy, request, journal != nullptr);
    if (cache_plan.cached()) {
      const bool hit = cache_plan.scope == CachePlan::Scope::Memory
                           ? serve_from_cache(call, cache_, breakers_)
                           : serve_from_persistent(call, cache_plan, journal.get(), breakers_);
      emit_cache(call, cache_plan, hit);
      if (hit) co_return std::move(outcome);
      call.want_json = true;  // the store below needs the JSON form
    }
  }

  if (call.policy->rate) co_await throttle_.delay(call, *call.policy->rate);

  call.admission = breakers_.admit(call);
  if (call.admission == Admission::Rejected) co_return std::move(outcome);

  static const RetryPolicy kDefaultRetry = RetryPolicy::default_policy();
  call.retry = call.policy->retry ? &*call.policy->retry : &kDefaultRetry;

  if (call.policy->poll && poll_applies(request)) {
    call.want_json = true;
    settle(call, co_await run_poll(call, *call.policy->poll), breakers_);
  } else {
    settle(call, co_await run_attempts(call), breakers_);
  }
  if (cache_plan.scope == CachePlan::Scope::Memory) {
    fill_cache(call, cache_plan, cache_);
  } else if (cache_plan.scope == CachePlan::Scope::Persistent) {
    write_persistent(call, cache_plan, current_journal().get());  // the journal attached now
  }
  co_return std::move(outcome);
}

}  // namespace trovrun_core::engine
