/*
 * Keeps one circuit breaker per target. Breakers::admit consults it before a call,
 * Breakers::settle records the call's result afterwards, and state and opens report on it. A
 * breaker is closed while open_until is unset and rejects calls before open_until. After that it
 * admits calls as half-open probes until a result closes or reopens it. BreakerMode::of, applied
 * each time a result is recorded, chooses between counting consecutive failures and a failure rate
 * over a sliding time window. Entries are read and changed through table_'s with_entry and
 * with_existing callbacks.
 */
#include "trovrun_core/engine/detail/breaker.h"

#include "trov_core_api/log.h"
#include "trovrun_core/engine/clock.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

namespace {

void log_transition(std::string_view target, std::string_view transition) {
  // Returns before the field strings are built when debug logging is off.
  if (!log::enabled(log::Level::Debug, log::kEngine)) return;
  log::write(log::Level::Debug, log::kEngine, "breaker transition",
             {{"target", std::string(target)}, {"transition", std::string(transition)}});
}

}  // namespace

// `failures` takes precedence over the rate settings. The rate mode needs both window and
// failure_rate, and min_calls defaults to 10. A policy with neither returns a default BreakerMode.
BreakerMode BreakerMode::of(const BreakerPolicy& p) {
  BreakerMode m;
  if (p.failures) {
    m.threshold = *p.failures;
  } else if (p.window && p.failure_rate) {
    m.rate = true;
    m.window_ms = *p.window;
    m.failure_rate = *p.failure_rate;
    m.min_calls = p.min_calls.value_or(10);
  }
  return m;
}

// Does not change the breaker. Every call admitted after the cooldown reads HalfOpen until a
// recorded result clears or resets open_until.
Admission Breaker::admit(uint64_t now) const {
  if (!open_until) return Admission::Closed;
  return now < *open_until ? Admission::Rejected : Admission::HalfOpen;
}

void Breaker::open(const BreakerPolicy& policy, uint64_t now) {
  // Saturates, so a huge cooldown does not wrap to a time in the past. Counters and window are
  // emptied so that each closed period starts fresh. `opens` is what Breakers::opens reports.
  open_until = saturating_add(now, policy.cooldown);
  opens += 1;
  consecutive_failures = 0;
  window.clear();
  window_failures = 0;
}

// Samples are appended with increasing `now`, so only the front needs checking. With a 1000 ms
// window, a sample at 5000 is dropped at 6000. window_failures is kept equal to the number of
// failing samples left.
void Breaker::prune(uint64_t now, uint64_t window_ms) {
  // A sample exactly `window_ms` old has left the window.
  while (!window.empty()) {
    const uint64_t at = window.front().first;
    // A clock reading earlier than the sample counts as age 0 rather than wrapping.
    const uint64_t age = now > at ? now - at : 0;
    if (age < window_ms) break;
    if (window.front().second) window_failures -= 1;
    window.pop_front();
  }
}

std::optional<BreakerTransition> Breaker::record(const BreakerPolicy& policy, Admission verdict,
                                                 bool success, uint64_t now) {
  const BreakerMode mode = BreakerMode::of(policy);
  if (success) {
    consecutive_failures = 0;
    // A success closes a breaker that was open, whether it came from a probe or
    // from a call admitted before the breaker opened.
    if (std::exchange(open_until, std::nullopt)) {
      window.clear();
      window_failures = 0;
      return BreakerTransition::Closed;
    }
    // The window is kept only in rate mode.
    if (mode.rate) {
      prune(now, mode.window_ms);
      window.emplace_back(now, false);
    }
    return std::nullopt;
  }

  // In either mode, a failed half-open probe reopens the breaker at once.
  if (verdict == Admission::HalfOpen) {
    open(policy, now);  // a failed probe: a fresh cooldown from this moment
    return BreakerTransition::Opened;
  }
  if (!mode.rate) {
    consecutive_failures += 1;
    // With threshold 3, the third failure in a row opens the breaker.
    if (consecutive_failures < mode.threshold) return std::nullopt;
    open(policy, now);
    return BreakerTransition::Opened;
  }
  prune(now, mode.window_ms);
  window.emplace_back(now, true);
  window_failures += 1;
  const auto samples = static_cast<uint64_t>(window.size());
  // The rate is checked only on a failure, so a success never opens the breaker. With min_calls 10
  // and 5 failures among 10 samples, 0.5 is not below a rate of 0.5, so the breaker opens.
  if (samples < mode.min_calls) return std::nullopt;
  if (static_cast<double>(window_failures) / static_cast<double>(samples) < mode.failure_rate) {
    return std::nullopt;
  }
  open(policy, now);
  return BreakerTransition::Opened;
}

Admission Breakers::admit(Call& call) {
  // With no breaker policy, the call is admitted without consulting table_.
  if (!call.policy->breaker) return Admission::Closed;
  const std::string& target = call.request.target;
  const uint64_t now = call.ctx.now_ms();
  Breaker& breaker = table_.entry(target, call.target->breaker);
  const Admission verdict = table_.with_entry(breaker, [&](const Breaker& b) { return b.admit(now); });
  // A rejected call is marked E012 and Open in its outcome and counted as a failure. Its message
  // says it was not attempted.
  if (verdict == Admission::Rejected) {
    bump(call.metrics->failures);
    call.outcome.error = OutcomeError{
        ErrorCode::E012, ErrorClass::Other, std::nullopt,
        with_trace_ref("breaker OPEN for " + target + ": failed fast, call not attempted", call.trace),
        std::nullopt};
    call.outcome.breaker = BreakerState::Open;
    emit(call, [&] { return events::Event::breaker_reject(call.outcome.trace_id, target); });
  } else if (verdict == Admission::HalfOpen) {
    log_transition(target, "half_open");
    emit(call, [&] { return events::Event::breaker_half_open(call.outcome.trace_id, target); });
  }
  return verdict;
}

// Uses call.admission, the verdict admit gave, so a failed probe is recognised as one.
BreakerState Breakers::settle(const Call& call, bool success, uint64_t now) {
  const std::string& target = call.request.target;
  std::optional<BreakerTransition> transition;
  BreakerState state = BreakerState::Closed;
  if (Breaker* breaker = table_.find(target, call.target->breaker)) {
    table_.with_entry(*breaker, [&](Breaker& b) {
      // A result is recorded only under a breaker policy, but the open state is read either way.
      if (call.policy->breaker) transition = b.record(*call.policy->breaker, call.admission, success, now);
      if (b.open_at(now)) state = BreakerState::Open;
    });
  }
  // Logging and events run after the with_entry callback has returned.
  if (transition) {
    const bool opened = *transition == BreakerTransition::Opened;
    log_transition(target, opened ? "opened" : "closed");
    emit(call, [&] {
      return opened ? events::Event::breaker_open(call.outcome.trace_id, target, call.policy->breaker->cooldown)
                    : events::Event::breaker_close(call.outcome.trace_id, target);
    });
  }
  return state;
}

BreakerState Breakers::state(std::string_view target, uint64_t now) const {
  BreakerState state = BreakerState::Closed;
  // A target with no entry reads as Closed.
  table_.with_existing(target, [&](const Breaker& b) {
    if (b.open_at(now)) state = BreakerState::Open;
  });
  return state;
}

uint64_t Breakers::opens(std::string_view target) const {
  uint64_t opens = 0;
  // A target with no entry reports 0 opens.
  table_.with_existing(target, [&](const Breaker& b) { opens = b.opens; });
  return opens;
}

}  // namespace trovrun_core::engine
