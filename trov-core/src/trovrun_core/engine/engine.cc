#include "trovrun_core/engine/engine.h"

#include "trov_core_api/log.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

namespace {

// The target's entry of a per-target map, created empty on first use.
template <class Map>
typename Map::mapped_type& entry_for(Map& map, std::string_view target) {
  auto it = map.find(target);
  if (it == map.end()) it = map.emplace(std::string(target), typename Map::mapped_type{}).first;
  return it->second;
}

}  // namespace

TargetMetrics& State::metrics_for(std::string_view target) { return entry_for(metrics, target); }
TokenBucket& State::bucket_for(std::string_view target) { return entry_for(buckets, target); }
Breaker& State::breaker_for(std::string_view target) { return entry_for(breakers, target); }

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
  TargetMetrics* metrics = nullptr;
  Outcome begun = begin_call(request.target, &metrics);
  log::Span span(log::Level::Info, log::kEngine, "trov.call");
  span.record("target", request.target);
  span.record("op", request.op);
  span.record("trace_id", begun.trace_id);
  // A call that never reaches its end (its task cancelled, the user's Ctrl-C)
  // closes the span as this frame is destroyed or unwound: say so.
  span.record("result", "abandoned");
  Outcome outcome = co_await run_chain(request, driver, std::move(begun), metrics);
  if (span.active()) {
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
