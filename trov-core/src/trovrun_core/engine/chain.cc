// The layer chain, in its fixed order: the policy, the response cache, the rate
// limit, the breaker's admission, the attempts (or the poll loop), settlement.
//
// Each step is a function of the call's record (call_run.h). Engine::advance runs
// them without a frame for as long as nothing waits; Engine::continue_call, a
// coroutine, runs them from wherever the record stands, waiting where it must.
#include <stdexcept>
#include <utility>

#include "trovrun_core/engine/detail/attempts.h"
#include "trovrun_core/engine/detail/breaker.h"
#include "trovrun_core/engine/detail/cache.h"
#include "trovrun_core/engine/detail/call_run.h"
#include "trovrun_core/engine/engine.h"
#include "trovrun_core/engine/detail/poll.h"
#include "trovrun_core/engine/detail/settle.h"
#include "trovrun_core/engine/detail/throttle.h"

namespace trovrun_core::engine {

using namespace trov_core_api;
using Stage = CallRun::Stage;
using Phase = AttemptLoop::Phase;

// begin_call supplies the outcome and fills target_ and known_policy_. The body then copies these
// into call_.
CallRun::CallRun(Engine& engine, Request&& request, Driver& driver)
    : engine_(engine),
      request_(std::move(request)),
      outcome_(engine.begin_call(request_.target, &target_, &known_policy_)),
      span_(log::Level::Info, log::kEngine, "trov.call"),
      abandoned_(engine.events_.get(), engine.ctx_, request_, outcome_),
      call_{engine.ctx_, request_, driver, outcome_, std::nullopt, {}} {
  span_.record("target", request_.target);
  span_.record("op", request_.op);
  span_.record("trace_id", outcome_.trace_id);
  // A call that never reaches its end (its task cancelled, the user's Ctrl-C)
  // closes the span as its record is destroyed or unwound: say so.
  span_.record("result", "abandoned");
  call_.target = target_;
  call_.metrics = &target_->metrics;
  // known_policy_ may be empty, in which case resolve_policy fills call.policy from the policy
  // table.
  call_.policy = std::move(known_policy_);
  if (EventHook* hook = engine.ctx_.events) {
    // The sequence number of the call_start event becomes the call's trace reference. Without an
    // event hook, trace stays nullopt.
    const uint64_t seq =
        hook->emit(engine.ctx_.now_ms(), events::Event::call_start(outcome_.trace_id, request_.target, request_.op));
    call_.trace = TraceRef{hook->run_id(), seq};
  }
}

bool Engine::resolve_policy(CallRun& run) {
  Call& call = run.call_;
  // Any envelope version other than 1 fails the call with E004 before the cache or the breaker
  // sees it, and counts as a target failure. The stage stays at Policy, and both callers then go
  // straight to finish_call.
  if (run.request_.v != 1) {
    run.outcome_.error = OutcomeError{ErrorCode::E004, ErrorClass::Other, std::nullopt,
                                      "unsupported envelope version " + std::to_string(run.request_.v),
                                      std::nullopt};
    bump(call.metrics->failures);
    return false;
  }
  if (!call.policy) call.policy = policy_of(*call.target, run.request_.target);
  run.stage_ = Stage::Cache;
  return true;
}

std::shared_ptr<const ResolvedPolicy> Engine::policy_of(TargetEntry& entry, std::string_view target) {
  uint64_t generation = 0;
  std::shared_ptr<const ResolvedPolicy> policy = policies_.resolve(target, &generation);
  targets_.with_entry(entry, [&](TargetEntry& e) {
    if (generation > e.policy_generation) {  // a slower racing call never puts an older one back
      e.policy_generation = generation;
      e.policy = policy;
    }
  });
  // The call uses the policy it resolved, even when the entry keeps a newer one.
  return policy;
}

bool Engine::serve_cached(CallRun& run) {
  // Consulted before any admission: a hit returns at once, neither throttled nor
  // checked against the breaker. A call whose policy has no cache section pays one
  // test for it.
  Call& call = run.call_;
  // The stage moves on before any early return, so a miss or an uncached plan goes straight to
  // rate limiting.
  run.stage_ = Stage::Throttle;
  if (!call.policy->cache) return false;
  trov_journal::SharedJournal journal;
  // The journal is fetched only for a persistent section. Otherwise it stays null, and plan_cache
  // picks memory.
  if (call.policy->cache->scope == CacheScope::Persistent) journal = current_journal();
  CachePlan& plan = run.cache_plan_;
  // The plan is kept on the run because settle_call reads it again to decide where a miss is
  // stored.
  plan = plan_cache(*call.policy, run.request_, journal != nullptr);
  if (!plan.cached()) return false;
  const bool hit = plan.scope == CachePlan::Scope::Memory ? serve_from_cache(call, cache_, breakers_)
                                                          : serve_from_persistent(call, plan, journal.get(), breakers_);
  emit_cache(call, plan, hit);
  if (!hit) call.want_json = true;  // the store after settlement needs the JSON form
  return hit;
}

void Engine::plan_throttle(CallRun& run) {
  const Call& call = run.call_;
  // A wait of zero means the call goes on at once. Any other value parks the call in ThrottleWait,
  // with reservation_ holding what that wait will keep.
  run.throttle_wait_ = call.policy->rate ? throttle_.plan(call, *call.policy->rate, run.reservation_) : 0;
  run.stage_ = run.throttle_wait_ != 0 ? Stage::ThrottleWait : Stage::Admit;
}

bool Engine::admit_call(CallRun& run) {
  Call& call = run.call_;
  call.admission = breakers_.admit(call);
  // On a rejection the breaker layer has already filled the outcome's error, and the caller
  // finishes the call.
  if (call.admission == Admission::Rejected) return false;
  // A function-local static is built once and shared by every call whose policy has no retry
  // section. call.retry can therefore point at it for the whole life of the call.
  static const RetryPolicy kDefaultRetry = RetryPolicy::default_policy();
  call.retry = call.policy->retry ? &*call.policy->retry : &kDefaultRetry;
  run.attempts_.restart(call);
  run.stage_ = Stage::Attempts;
  return true;
}

void Engine::settle_call(CallRun& run, CallResult&& result) {
  Call& call = run.call_;
  settle(call, std::move(result), breakers_);
  const CachePlan& plan = run.cache_plan_;
  // A None plan stores nothing. A hit never reaches settlement, so it stores nothing either.
  if (plan.scope == CachePlan::Scope::Memory) {
    fill_cache(call, plan, cache_);
  } else if (plan.scope == CachePlan::Scope::Persistent) {
    write_persistent(call, plan, current_journal().get());  // the journal attached now
  }
}

void Engine::finish_call(CallRun& run) {
  // ended() comes first, so the guard no longer reports this call as abandoned. The span's
  // "abandoned" result is overwritten only while the span is active.
  run.abandoned_.ended();
  const Outcome& outcome = run.outcome_;
  log::Span& span = run.span_;
  if (span.active()) {
    span.record("result", std::string(outcome.result()));
    if (outcome.error) span.record("error_code", std::string(to_string(outcome.error->code)));
    span.record("attempts", outcome.attempts);
    span.record("from_cache", outcome.from_cache);
    span.record("throttled", outcome.throttled);
    span.record("breaker", std::string(to_string(outcome.breaker)));
  }
  if (events_) {
    std::optional<std::string_view> code;
    if (outcome.error) code = to_string(outcome.error->code);
    events_->emit(ctx_.now_ms(), events::Event::call_end(outcome.trace_id, run.request_.target, outcome.result(),
                                                         code, outcome.attempts));
  }
  // Done makes any later advance return true at once.
  run.stage_ = Stage::Done;
}

bool Engine::advance(CallRun& run) {
  // Once continue_call has set continued_, the coroutine owns the record. Advancing the record as
  // well would run the same steps twice.
  if (run.continued_) throw std::logic_error("trov_core: a call advanced after its coroutine took it over");
  Call& call = run.call_;
  AttemptLoop& attempts = run.attempts_;
  switch (run.stage_) {
    case Stage::Policy:
      if (!resolve_policy(run)) break;
      // The response cache and polling are the coroutine's.
      if (call.policy->cache || (call.policy->poll && poll_applies(run.request_))) return false;
      // This overrides the Cache stage that resolve_policy set, because this policy has no cache
      // section.
      run.stage_ = Stage::Throttle;
      [[fallthrough]];
    case Stage::Throttle:
      plan_throttle(run);
      // A throttle wait needs a sleep, so the call is left in ThrottleWait for the coroutine.
      if (run.stage_ == Stage::ThrottleWait) return false;
      [[fallthrough]];
    case Stage::Admit:
      if (!admit_call(run)) break;
      [[fallthrough]];
    case Stage::Attempts:
      if (attempts.phase == Phase::Start) {
        begin_attempt(call, attempts);
        // attempt_ready reports whether the driver answered at once. If it did not, the attempt is
        // already counted and the Waiting phase leaves the rest to the coroutine.
        if (!call.driver.attempt_ready(attempts.n, attempts.timeout_ms, attempts.out)) {
          attempts.phase = Phase::Waiting;
          return false;
        }
        attempts.phase = Phase::Answered;
      }
      // Entering in phase Waiting or Backoff leaves nothing to do without a frame.
      if (attempts.phase != Phase::Answered) return false;
      if (std::optional<CallResult> result = judge_attempt(call, attempts)) {
        settle_call(run, std::move(*result));
        break;
      }
      return false;  // a back-off wait
    // These stages involve a cache read or a sleep, so only continue_call runs them.
    case Stage::Cache:
    case Stage::ThrottleWait:
      return false;
    case Stage::Done:
      return true;
  }
  // Every break arrives here: a failed version check, a breaker rejection, or a settled attempt
  // loop.
  finish_call(run);
  return true;
}

// Picks up from whatever stage advance left. Each stage is tested in chain order, so each step
// runs at most once, and every ending path calls finish_call before taking the outcome.
Task<Outcome> Engine::continue_call(CallRun& run) {
  run.continued_ = true;
  Call& call = run.call_;
  if (run.stage_ == Stage::Policy && !resolve_policy(run)) {
    finish_call(run);
    co_return run.take_outcome();
  }
  if (run.stage_ == Stage::Cache && serve_cached(run)) {
    finish_call(run);
    co_return run.take_outcome();
  }
  if (run.stage_ == Stage::Throttle) plan_throttle(run);
  if (run.stage_ == Stage::ThrottleWait) {
    Throttle::note_wait(call, run.throttle_wait_);
    co_await sleep(call.driver, run.throttle_wait_);
    // The reservation is marked kept only after the sleep has finished.
    run.reservation_->kept();
    run.stage_ = Stage::Admit;
  }
  if (run.stage_ == Stage::Admit) {
    if (!admit_call(run)) {
      finish_call(run);
      co_return run.take_outcome();
    }
    // Polling is decided only after admission and takes the place of the attempt loop. Its result
    // is settled the same way.
    if (call.policy->poll && poll_applies(run.request_)) {
      call.want_json = true;
      settle_call(run, co_await run_poll(call, *call.policy->poll));
      finish_call(run);
      co_return run.take_outcome();
    }
  }
  if (run.stage_ == Stage::Attempts) {
    settle_call(run, co_await run_attempts(call, run.attempts_));
    finish_call(run);
  }
  // A run that advance already finished (Done) passes every test above and only hands over its
  // outcome.
  co_return run.take_outcome();
}

}  // namespace trovrun_core::engine
