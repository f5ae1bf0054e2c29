#include "trovrun_core/engine/engine.h"

#include "trov_core_api/log.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

TargetMetrics& State::metrics_for(std::string_view target) {
  auto it = metrics.find(target);
  if (it == metrics.end()) it = metrics.emplace(std::string(target), TargetMetrics{}).first;
  return it->second;
}

TokenBucket& State::bucket_for(std::string_view target) {
  auto it = buckets.find(target);
  if (it == buckets.end()) it = buckets.emplace(std::string(target), TokenBucket{}).first;
  return it->second;
}

Breaker& State::breaker_for(std::string_view target) {
  auto it = breakers.find(target);
  if (it == breakers.end()) it = breakers.emplace(std::string(target), Breaker{}).first;
  return it->second;
}

BreakerState State::breaker_state(std::string_view target, uint64_t now) const {
  auto it = breakers.find(target);
  return it != breakers.end() && it->second.open_at(now) ? BreakerState::Open : BreakerState::Closed;
}

Engine::Engine(std::shared_ptr<EngineClock> clock)
    : clock_(std::move(clock)), start_ms_(clock_->now_ms()) {}

uint64_t Engine::elapsed_ms() const {
  uint64_t now = clock_->now_ms();
  return now >= start_ms_ ? now - start_ms_ : 0;
}

Outcome Engine::begin_call(std::string_view target, TargetMetrics** metrics) {
  uint64_t number = with_state([&](State& s) {
    TargetMetrics& m = s.metrics_for(target);
    m.calls += 1;
    if (metrics != nullptr) *metrics = &m;
    return ++s.call_counter;
  });
  Outcome o;
  o.trace_id = format_trace_id(number);
  return o;
}

Task<Outcome> Engine::execute(Request request, Driver& driver) {
  log::Span span(log::Level::Info, log::kEngine, "trov.call");
  span.record("target", request.target);
  span.record("op", request.op);
  Outcome outcome = co_await run_chain(request, driver);
  if (span.active()) {
    span.record("trace_id", outcome.trace_id);
    span.record("result", std::string(outcome.result()));
    if (outcome.error) span.record("error_code", std::string(to_string(outcome.error->code)));
    span.record("attempts", outcome.attempts);
    span.record("from_cache", outcome.from_cache);
    span.record("throttled", outcome.throttled);
    span.record("breaker", std::string(to_string(outcome.breaker)));
  }
  co_return outcome;
}

}  // namespace trovrun_core::engine
